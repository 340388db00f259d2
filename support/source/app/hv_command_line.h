// hv_command_line.h - the command line of helvnd: only the first argument is
// a switch ("-" or "/" and a whole word, any case); it picks one action and
// its result is the exit code.
#pragma once

// Crash-reporting mode for the first argument: 0 none, 2 "debug", else 1.
int ChooseCrashReportingMode(int argc, char** argv);
// Runs the chosen action and returns its exit code.
int DispatchCommandLine(int argc, char** argv);
// The crash self-test's mode from its text: none gives 1, else the leading
// run of decimal digits (0 without one; a run too long for 32 bits is large).
unsigned long ParseCrashTestMode(const char* modeText);
// The process entry: crash reporting, dispatch, removal; the exit code.
int ProgramMain(int argc, char** argv);
