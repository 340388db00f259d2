// hv_service_shell.h - runs the run sequence as a systemd service or as a
// console program, installs and removes the service, turns SIGINT/SIGTERM
// into one stop request, and reports the service state to systemd.
//
// Without systemd (containers, CI) the program runs as a console program,
// installing means a registry stand-in value, and removing stops a console
// run through the named stop event.
#pragma once
#include <stdint.h>

#define HV_SERVICE_NAME         "HelvaneSupportService"
#define HV_SERVICE_DISPLAY_NAME "Helvane Support Service"
#define HV_SERVICE_UNIT_FILE    "HelvaneSupportService.service"
#define HV_DEFAULT_UNIT_DIR     "/etc/systemd/system"
#define HV_DEFAULT_SYSTEMCTL    "/usr/bin/systemctl"

// Service states (the values the control panel knows).
enum ServiceStateValue {
    kServiceStopped = 1,
    kServiceStartPending = 2,
    kServiceStopPending = 3,
    kServiceRunning = 4,
};

// The service status record: seven unsigned 32-bit values.
struct ServiceStatusRecord {
    uint32_t serviceType;
    uint32_t currentState;
    uint32_t controlsAccepted;
    uint32_t win32ExitCode;
    uint32_t serviceSpecificExitCode;
    uint32_t checkPoint;
    uint32_t waitHint;
};

// Transition data: the pending transition uses state and waitHint; the
// stopped transition uses the exit-code fields and their set flags.
struct ServiceTransitionData {
    uint32_t state;
    uint32_t waitHint;
    int setWin32ExitCode;
    uint32_t win32ExitCode;
    int setServiceSpecificExitCode;
    uint32_t serviceSpecificExitCode;
};

// A transition returns 0 when it applied, 1 when it declines.
typedef int (*ServiceTransition)(ServiceStatusRecord* record, const ServiceTransitionData* data);
int TransitionStartPending(ServiceStatusRecord* record, const ServiceTransitionData* data);
int TransitionStopPendingOnControl(ServiceStatusRecord* record, const ServiceTransitionData* data);
int TransitionInterrogate(ServiceStatusRecord* record, const ServiceTransitionData* data);
int TransitionRunning(ServiceStatusRecord* record, const ServiceTransitionData* data);
int TransitionPending(ServiceStatusRecord* record, const ServiceTransitionData* data);
int TransitionStopped(ServiceStatusRecord* record, const ServiceTransitionData* data);

// 0 when the new status was reported to systemd, 1 otherwise (also in a
// console run, and when the transition declined: *refused is then 1).
int UpdateServiceStatus(ServiceTransition transition, const ServiceTransitionData* data, int* refused);
// A copy of the shared status record.
ServiceStatusRecord GetServiceStatus(void);
// 1 once a stop was requested (signal or control).
int ServiceStopRequested(void);
// Resets the process's service state (tests run several shells in one process).
void ResetServiceStateForTest(void);

// What the run sequence reports.
int ReportServiceRunning(void);
int ReportStopPending(void);
int ReportServiceStopped(void);
int ReportServiceStoppedWithExitCodes(uint32_t win32ExitCode, uint32_t serviceSpecificExitCode);

// The stop request of a control (SIGTERM under systemd) or the console
// (SIGINT/SIGTERM). Called by the signal handlers; async-signal-safe.
void ServiceControlStop(void);
// Console handler: returns 0 when the request is handled, -1 when the
// default action must end the process (a second SIGINT during a stop).
int ConsoleCtrlHandler(int signalNumber);

// 1 when systemd manages services here. HELVN_SERVICE_MANAGER=systemd or
// =none overrides the detection (tests).
int ServiceManagerPresent(void);

// Console path when consoleFlag is set or there is no service manager;
// service path otherwise. 0 after an orderly stop; in console mode 1 when
// the run sequence returned non-zero; in service mode the run sequence's
// result (1 = restart wanted, 2 = no restart), or 1 when the process was not
// started by systemd.
int RunServiceOrConsole(int consoleFlag);
// 1 automatic start, 0 manual; 0 on success (or already installed), 1 on failure.
int InstallService(int automaticFlag);
// 0 on success, 1 on failure.
int RemoveService(void);
