// hv_piped_run.h - runs a program with its input fed from memory and its
// output read back under one time limit: argv through posix_spawnp (no
// shell), the child holding only its two pipes (standard output and error
// share one), in its own process group, which is killed at the limit and
// again once the program ended, so nothing it left behind keeps running.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Receives each piece read from the program; returns false once no more is
// wanted (the pipe is then no longer read: a program that keeps writing
// blocks and ends at the time limit).
typedef bool (*PipedOutputFn)(void* user, const char* data, size_t n);

struct PipedRunOutcome {
    int exitCode = 1;       // the program's exit code; 1 when it did not exit normally
    bool timedOut = false;  // killed at the limit
    bool inputCut = false;  // the program stopped reading before the input ended
};

enum PipedRunResult {
    kPipedRunDone = 0,
    kPipedRunNoPipes = 1,
    kPipedRunNotStarted = 2,
};

// Writes and reads interleaved (non-blocking), so a program that answers
// before it has read everything, or never reads, cannot hold the caller past
// limitMs. Returns a PipedRunResult; outcome is filled when kPipedRunDone.
int RunPipedProgram(const char* const argv[], const void* input, size_t inputLength, int32_t limitMs,
                    PipedOutputFn onOutput, void* user, PipedRunOutcome* outcome);
