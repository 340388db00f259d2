// hv_service_watch.h - the frame loop's view of the support service: it polls
// the service at most once a second while a start or stop is pending and at
// most every 11 seconds otherwise, and turns a start or stop that did not take
// effect within six polls into a failure the main window shows.
#pragma once

#include <stdint.h>

struct ServiceWatch {
    int running = 0;        // the last poll found the service running
    int64_t lastPoll = 0;   // seconds since 1970 of the last poll
    int pendingAction = 0;  // 0 none, 1 start requested, 2 stop requested
    int failure = 0;        // 0 none, 1 the last start failed, 2 the last stop failed
    int polls = 0;          // polls since the pending action was set
};

// Answers whether the service runs now (IsSupportServiceRunning in the panel).
typedef int (*ServiceRunningProbe)(void);

// The first poll, taken at start: running from probe, lastPoll = now.
void StartServiceWatch(ServiceWatch* watch, int64_t now, ServiceRunningProbe probe);
// One frame's poll at time now (seconds): 1 when the service was polled, 0
// when the cached running flag stands. A clock set back polls only once it
// has passed the last poll again.
int PollServiceWatch(ServiceWatch* watch, int64_t now, ServiceRunningProbe probe);
