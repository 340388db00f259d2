// hv_command_line.h - the command line of helvnd: only the first argument is
// a switch ("-" or "/" and a whole word, any case); it picks one action and
// its result is the exit code.
#pragma once

// Crash-reporting mode for the first argument: 0 none, 2 "debug", else 1.
int ChooseCrashReportingMode(int argc, char** argv);
// Runs the chosen action and returns its exit code.
int DispatchCommandLine(int argc, char** argv);
// The crash self-test with its mode text (none = mode 1); returns 1.
int RunCrashTest(const char* modeText);
// Body of the crash self-test's thread (mode 2).
void* CrashTestThread(void* parameter);
// The process entry: crash reporting, dispatch, removal; the exit code.
int ProgramMain(int argc, char** argv);
