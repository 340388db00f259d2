// hv_child_process.h - runs a helper program with a fixed argument vector
// (execv, never a shell): waited for, with its output captured, or detached.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>

// Runs program with argv (argv[0] first, NULL-terminated) and waits. Returns
// its exit status 0-255, or -1 when it could not be started or ended by a
// signal.
int RunProgramAndWait(const char* program, const char* const argv[]);

// Runs program with argv and waits, collecting its standard output (at most
// maxBytes; the rest is read and dropped) into output; standard error is
// discarded and standard input is /dev/null. Returns the exit status as
// RunProgramAndWait does.
int RunProgramCaptured(const char* program, const char* const argv[], std::string* output, size_t maxBytes = 64 * 1024,
                       bool withErrors = false);
// With withErrors, standard error goes into output too (for a tool whose
// messages are the only output worth keeping).

// How a watched program ended.
enum WatchedProgramEnd {
    kProgramExited = 0,      // code: its exit status
    kProgramSignalled = 1,   // signal: the signal that ended it
    kProgramNotStarted = 2,  // error: the errno of the fork or of the exec
    kProgramTimedOut = 3,    // ended, with its process group, at the time limit
    kProgramStopped = 4,     // ended, with its process group, because the stop test said so
};

struct WatchedProgramResult {
    int end = kProgramNotStarted;
    int code = 0;
    int signal = 0;
    int error = 0;
};

// Asked while a watched program runs: non-zero to end it now.
typedef int (*ProgramStopTest)(void);

// Runs program with argv in a process group of its own, collecting its output
// as RunProgramCaptured does, for at most limitMs (0: no limit), asking
// stopTest (when given) about ten times a second. At the limit or at a stop
// the whole group is killed (anything it started included) and waited for.
// The program inherits no descriptor but its standard ones, and is killed
// when the calling thread ends (with its process, however that ends).
// Unlike RunProgramCaptured, a failed exec is told apart from the program's
// own exit code 127.
WatchedProgramResult RunProgramWatched(const char* program, const char* const argv[], std::string* output,
                                       size_t maxBytes, bool withErrors, uint64_t limitMs, ProgramStopTest stopTest);

// Starts program with argv in folder (none: the current one), detached: in a
// new session, grandchild of this process (so no zombie remains and it
// outlives us), standard descriptors on /dev/null, every other descriptor
// closed. 0 when the program was executed; otherwise the errno of the step
// that failed (the exec's included).
int StartDetachedProgram(const char* program, const char* const argv[], const char* folder);
