// hv_command_line.cpp - placeholder bodies while the command line is written.
#include "hv_command_line.h"

int ChooseCrashReportingMode(int, char**) { return 0; }
int DispatchCommandLine(int, char**) { return 1; }
int RunCrashTest(const char*) { return 1; }
void* CrashTestThread(void*) { return nullptr; }
int ProgramMain(int argc, char** argv) { return DispatchCommandLine(argc, argv); }
