// hv_service_control.h - how the control panel tests, starts and stops the
// support service and switches its automatic start. None of them waits for
// the service to reach a state; callers poll IsSupportServiceRunning.
//
// With systemd they work on the unit through systemctl. Without it the
// service runs as "helvnd -console": it runs while it holds its named stop
// event, stopping sets that event, starting runs helvnd from the panel's own
// folder detached from the panel, and the automatic start is the registry
// stand-in's RunServices value (nothing starts it at boot on its own).
#pragma once
#include <stddef.h>
#include <stdint.h>

// The error of the last failed step of this thread's last operation: 0 none,
// 1060 when the service is not installed, an errno when a system call or
// systemctl could not be run, else systemctl's exit status.
#define HV_ERROR_SERVICE_DOES_NOT_EXIST 1060
int32_t LastServiceError(void);

struct ServiceState {
    int exists;     // the unit is known to systemd (always 1 without systemd)
    int running;    // the service runs
    int autoStart;  // it starts at boot (the unit is enabled / the value is there)
};
// Fills state; 0, or 1 with LastServiceError set.
int QueryServiceState(ServiceState* state);

// The service's state as the service manager words it: 1 stopped, 2 start
// pending, 3 stop pending, 4 running, or -1 when it cannot be read. exists
// (may be null) is 1 when the service is known, 0 when it is not installed,
// -1 when that could not be told. Without systemd: 4 while the stop event
// exists, else 1.
#define HV_SERVICE_STOPPED       1
#define HV_SERVICE_START_PENDING 2
#define HV_SERVICE_STOP_PENDING  3
#define HV_SERVICE_RUNNING       4
int QueryServiceState(int* exists);
// 1 when the service runs, else 0 (also on every failure).
int IsSupportServiceRunning(void);
// 0 when the start or stop was requested, 1 on failure.
int StartSupportService(void);
int StopSupportService(void);
// 0 when the service now starts automatically / on demand (changed or
// already so), 1 on failure.
int EnableServiceAutoStart(void);
int DisableServiceAutoStart(void);
// The names the panel's dialogs call them by.
inline int SetServiceAutoStart(void)
{
    return EnableServiceAutoStart();
}
inline int SetServiceManualStart(void)
{
    return DisableServiceAutoStart();
}

// The folder helvnd is started from without systemd: the panel program's own
// folder unless a test names another (none restores that).
void SetPanelProgramFolderForTest(const char* folder);
// The helvnd that is started without systemd (in that folder) into out; 0,
// or 1 when its path cannot be told or does not fit (out empty).
int ConsoleServiceProgramPath(char* out, size_t size);
