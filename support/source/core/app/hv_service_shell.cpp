// hv_service_shell.cpp - placeholder bodies while the shell is written.
#include "hv_service_shell.h"

#include "hv_run_sequence.h"

// Gives fixed answers for the shell's functions: no transition changes a record, no stop is ever
// requested and no report is sent, while RunServiceOrConsole alone hands control on, to
// RunService.
static ServiceStatusRecord g_status;
int TransitionStartPending(ServiceStatusRecord*, const ServiceTransitionData*) { return 0; }
int TransitionStopPendingOnControl(ServiceStatusRecord*, const ServiceTransitionData*) { return 0; }
int TransitionInterrogate(ServiceStatusRecord*, const ServiceTransitionData*) { return 0; }
int TransitionRunning(ServiceStatusRecord*, const ServiceTransitionData*) { return 0; }
int TransitionPending(ServiceStatusRecord*, const ServiceTransitionData*) { return 0; }
int TransitionStopped(ServiceStatusRecord*, const ServiceTransitionData*) { return 0; }
// Doesn't call the transition; 1 tells the caller nothing was reported, and refused is cleared
// because nothing declined.
int UpdateServiceStatus(ServiceTransition, const ServiceTransitionData*, int* refused) { if (refused) *refused = 0; return 1; }
// Static storage starts at zero and nothing here writes it, so each copy is all zeros.
ServiceStatusRecord GetServiceStatus(void) { return g_status; }
int ServiceStopRequested(void) { return 0; }
void ResetServiceStateForTest(void) {}
int ReportServiceRunning(void) { return 1; }
int ReportStopPending(void) { return 1; }
int ReportServiceStopped(void) { return 1; }
int ReportServiceStoppedWithExitCodes(uint32_t, uint32_t) { return 1; }
void ServiceControlStop(void) {}
int ConsoleCtrlHandler(int) { return 0; }
int ServiceManagerPresent(void) { return 0; }
// Ignores the flag and runs as console; 2 from RunService becomes 1.
int RunServiceOrConsole(int) { return RunService(kRunConsole, nullptr) ? 1 : 0; }
int InstallService(int) { return 1; }
int RemoveService(void) { return 1; }
