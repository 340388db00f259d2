// hv_service_status.h - the service's status record and its transitions, the
// reports the run sequence makes (running, stop pending, stopped) and the stop
// request of a control or the console. The service shell runs the service;
// this is the state both it and the run sequence share.
#pragma once
#include <stdint.h>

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
// From now on status changes are reported to systemd (a service run).
void BeginServiceStatusReports(void);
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
