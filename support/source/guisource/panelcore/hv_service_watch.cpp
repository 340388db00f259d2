// hv_service_watch.cpp - the service poll of the frame loop.
#include "guisource/panelcore/hv_service_watch.h"

#define HV_WATCH_IDLE_GAP  10  // seconds that must pass, exclusive, between idle polls
#define HV_WATCH_MAX_POLLS 5   // polls a pending action may wait for its result

void StartServiceWatch(ServiceWatch* watch, int64_t now, ServiceRunningProbe probe)
{
    *watch = ServiceWatch{};
    watch->running = probe() ? 1 : 0;
    watch->lastPoll = now;
}

int PollServiceWatch(ServiceWatch* watch, int64_t now, ServiceRunningProbe probe)
{
    if (now < watch->lastPoll) return 0;
    const bool due = watch->pendingAction ? now > watch->lastPoll : now > watch->lastPoll + HV_WATCH_IDLE_GAP;
    if (!due) return 0;
    watch->running = probe() ? 1 : 0;
    watch->lastPoll = now;
    if (!watch->pendingAction) return 1;
    watch->polls++;
    const bool reached = watch->pendingAction == 1 ? watch->running : !watch->running;
    if (watch->polls <= HV_WATCH_MAX_POLLS) {
        if (reached) {
            watch->pendingAction = 0;
            watch->polls = 0;
        }
        return 1;
    }
    if (!reached) watch->failure = watch->pendingAction == 1 ? 1 : 2;
    watch->pendingAction = 0;
    watch->polls = 0;
    return 1;
}
