// hv_child_process.h - runs a helper program with a fixed argument vector
// (execv, never a shell) and waits for it.
#pragma once

// Runs program with argv (argv[0] first, NULL-terminated) and waits. Returns
// its exit status 0-255, or -1 when it could not be started or ended by a
// signal.
int RunProgramAndWait(const char* program, const char* const argv[]);
