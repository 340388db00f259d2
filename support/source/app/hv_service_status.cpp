// hv_service_status.cpp - the service's status record, its transitions and the
// stop request (see hv_service_status.h). Status goes to systemd as sd_notify
// datagrams while a service run reports.
#include "app/hv_service_status.h"

#include <signal.h>
#include <stdio.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/hv_sd_notify.h"
#include "platform/hv_wakeup.h"

// ---- service state ----------------------------------------------------------

struct ServiceState {
    // Taken before statusCopyLock wherever both are needed; the opposite order could deadlock. It
    // is still held while the report is sent, so systemd gets reports in the order of the
    // transitions.
    std::mutex statusChangeLock;    // held for a whole transition
    std::mutex statusCopyLock;      // held while the shared record is copied
    std::atomic<int> stopEvent{0};  // set by the control and console handlers
    std::atomic<int> reporting{0};  // 1 in a service run: reports go to systemd
    ServiceStatusRecord shared{};
};

// The first call creates the state; C++ makes that initialization safe when several threads arrive
// at once.
static ServiceState& GetServiceStateObject()
{
    static ServiceState* state = new ServiceState;  // never destroyed: handlers may run late
    return *state;
}

// Has no guard: it applies from any state and clears exit codes left in the record.
int TransitionStartPending(ServiceStatusRecord* r, const ServiceTransitionData*)
{
    r->serviceType = 16;
    r->currentState = kServiceStartPending;
    r->controlsAccepted = 5;
    r->win32ExitCode = 0;
    r->serviceSpecificExitCode = 0;
    r->checkPoint = 1;
    r->waitHint = 7000;
    return 0;
}

// Declines once stopping or stopped, so a repeated request can't set the step count back: at
// checkPoint 4 a second one leaves 4.
int TransitionStopPendingOnControl(ServiceStatusRecord* r, const ServiceTransitionData*)
{
    if (r->currentState == kServiceStopped || r->currentState == kServiceStopPending) return 1;
    r->currentState = kServiceStopPending;
    r->checkPoint = 1;
    r->waitHint = 7000;
    return 0;
}

// Accepts without a change, which makes UpdateServiceStatus send the current record again.
int TransitionInterrogate(ServiceStatusRecord*, const ServiceTransitionData*)
{
    return 0;
}

int TransitionRunning(ServiceStatusRecord* r, const ServiceTransitionData*)
{
    // ServiceControlStop sets the flag before it changes the record; this check refuses a running
    // report that falls between the two.
    if (GetServiceStateObject().stopEvent.load()) return 1;
    if (r->currentState == kServiceStopped || r->currentState == kServiceStopPending) return 1;
    r->currentState = kServiceRunning;
    r->checkPoint = 0;
    r->waitHint = 0;
    return 0;
}

int TransitionPending(ServiceStatusRecord* r, const ServiceTransitionData* d)
{
    if (!d) return 1;
    if (d->state != kServiceStartPending && d->state != kServiceStopPending) return 1;
    if (r->currentState == kServiceStopped) return 1;
    if (d->state == kServiceStartPending &&
        (GetServiceStateObject().stopEvent.load() || r->currentState == kServiceStopPending))
        return 1;
    // Must compare before currentState is overwritten. Start pending at 1 followed by stop pending
    // gives 1 again; the next stop pending gives 2.
    r->checkPoint = (d->state == r->currentState) ? r->checkPoint + 1 : 1;
    r->currentState = d->state;
    r->waitHint = d->waitHint;
    return 0;
}

// Applies from any state. Without set flags the exit codes stay as they were, so a later plain
// stopped report keeps codes stored earlier.
int TransitionStopped(ServiceStatusRecord* r, const ServiceTransitionData* d)
{
    r->currentState = kServiceStopped;
    if (d && d->setWin32ExitCode) r->win32ExitCode = d->win32ExitCode;
    if (d && d->setServiceSpecificExitCode) r->serviceSpecificExitCode = d->serviceSpecificExitCode;
    r->checkPoint = 0;
    r->waitHint = 0;
    return 0;
}

// The sd_notify text for a status record.
static std::string NotifyText(const ServiceStatusRecord& r)
{
    char text[256];
    switch (r.currentState) {
    case kServiceStartPending:
        // waitHint is in milliseconds and systemd wants microseconds: 7000 becomes 7000000. The
        // cast widens before multiplying, so large hints don't wrap at 32 bits.
        snprintf(text, sizeof text, "STATUS=Starting (step %u)\nEXTEND_TIMEOUT_USEC=%llu", r.checkPoint,
                 (unsigned long long)r.waitHint * 1000ull);
        break;
    case kServiceRunning: snprintf(text, sizeof text, "READY=1\nSTATUS=Running"); break;
    case kServiceStopPending:
        snprintf(text, sizeof text, "STOPPING=1\nSTATUS=Stopping (step %u)\nEXTEND_TIMEOUT_USEC=%llu", r.checkPoint,
                 (unsigned long long)r.waitHint * 1000ull);
        break;
    default:
        snprintf(text, sizeof text, "STATUS=Stopped (exit code %u, service exit code %u)", r.win32ExitCode,
                 r.serviceSpecificExitCode);
        break;
    }
    return text;
}

// The transition works on a local copy, so one that declines leaves the shared record untouched,
// and readers wait only for the short copies. A transition must not call this function itself:
// statusChangeLock is not recursive.
int UpdateServiceStatus(ServiceTransition transition, const ServiceTransitionData* data, int* refused)
{
    ServiceState& state = GetServiceStateObject();
    if (refused) *refused = 0;
    std::lock_guard<std::mutex> change(state.statusChangeLock);
    ServiceStatusRecord local;
    {
        std::lock_guard<std::mutex> copy(state.statusCopyLock);
        local = state.shared;
    }
    if (transition(&local, data) != 0) {
        if (refused) *refused = 1;
        return 1;
    }
    {
        std::lock_guard<std::mutex> copy(state.statusCopyLock);
        state.shared = local;
    }
    // The record has already changed here; this 1 only means that nothing was sent.
    if (!state.reporting.load()) return 1;
    return SdNotify(NotifyText(local).c_str());
}

ServiceStatusRecord GetServiceStatus(void)
{
    ServiceState& state = GetServiceStateObject();
    std::lock_guard<std::mutex> copy(state.statusCopyLock);
    return state.shared;
}

int ServiceStopRequested(void)
{
    return GetServiceStateObject().stopEvent.load();
}

void BeginServiceStatusReports(void)
{
    GetServiceStateObject().reporting.store(1);
}

void ResetServiceStateForTest(void)
{
    ServiceState& state = GetServiceStateObject();
    std::lock_guard<std::mutex> change(state.statusChangeLock);
    std::lock_guard<std::mutex> copy(state.statusCopyLock);
    state.shared = ServiceStatusRecord{};
    state.stopEvent.store(0);
    state.reporting.store(0);
}

int ReportServiceRunning(void)
{
    return UpdateServiceStatus(TransitionRunning, nullptr, nullptr);
}

// Each call that is accepted while already stopping raises checkPoint by one and asks for 10 more
// seconds.
int ReportStopPending(void)
{
    ServiceTransitionData data{};
    data.state = kServiceStopPending;
    data.waitHint = 10000;
    return UpdateServiceStatus(TransitionPending, &data, nullptr);
}

int ReportServiceStopped(void)
{
    return UpdateServiceStatus(TransitionStopped, nullptr, nullptr);
}

// Sets both flags, so a code of 0 is stored too. The shell reads win32ExitCode after the run and
// turns a result of 0 into 1 when it is non-zero.
int ReportServiceStoppedWithExitCodes(uint32_t win32ExitCode, uint32_t serviceSpecificExitCode)
{
    ServiceTransitionData data{};
    data.setWin32ExitCode = 1;
    data.win32ExitCode = win32ExitCode;
    data.setServiceSpecificExitCode = 1;
    data.serviceSpecificExitCode = serviceSpecificExitCode;
    return UpdateServiceStatus(TransitionStopped, &data, nullptr);
}

// ---- control requests -------------------------------------------------------

void ServiceControlStop(void)
{
    // The flag comes first and the wake-up last, so the woken main thread already finds the stop
    // requested.
    GetServiceStateObject().stopEvent.store(1);
    UpdateServiceStatus(TransitionStopPendingOnControl, nullptr, nullptr);
    QueueWakeup();
}

int ConsoleCtrlHandler(int signalNumber)
{
    int handled = signalNumber == SIGINT || signalNumber == SIGTERM;
    if (!handled) return -1;
    // exchange sets the flag and returns the old value in one step, so only the first request sees
    // 0. A repeated SIGTERM just queues another wake-up.
    int wasSet = GetServiceStateObject().stopEvent.exchange(1);
    // A second Ctrl-C ends a stop that hangs.
    if (wasSet && signalNumber == SIGINT) return -1;
    // If no wake-up can be queued, the default action ends the process, as the main thread might
    // otherwise not notice the stop.
    if (QueueWakeup() != 0) return -1;
    return 0;
}
