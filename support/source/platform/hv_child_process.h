// hv_child_process.h - runs a helper program with a fixed argument vector
// (execv, never a shell): waited for, with its output captured, or detached.
#pragma once
#include <stddef.h>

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

// Starts program with argv in folder (none: the current one), detached: in a
// new session, grandchild of this process (so no zombie remains and it
// outlives us), standard descriptors on /dev/null, every other descriptor
// closed. 0 when the program was executed; otherwise the errno of the step
// that failed (the exec's included).
int StartDetachedProgram(const char* program, const char* const argv[], const char* folder);
