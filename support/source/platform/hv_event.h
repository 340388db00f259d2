// hv_event.h - events between threads of the process, over eventfd: manual
// reset (stays set until reset: the workers' stop event) and auto reset (one
// waiter takes it: a wake-up), and one wait over several events plus extra
// descriptors (inotify, sockets) with a deadline on MillisecondClock.
//
// Timed waits follow the process clock (hv_clock.h): under an installed test
// clock a wait ends when the clock is moved past its deadline, whatever the
// real time.
#pragma once

#include <stdint.h>

struct ThreadEvent;

#define HV_WAIT_FOREVER 0xFFFFFFFFu  // time-out of a wait without a limit
#define HV_NO_DEADLINE  0xFFFFFFFFFFFFFFFFull

enum ThreadEventWaitResult {
    kEventWaitTimeout = -1,
    kEventWaitFailed = -2,
};

// A new event, set or clear; none when no descriptor could be had.
ThreadEvent* CreateThreadEvent(int manualReset, int initiallySet);
// Closes the event; none is ignored. No thread may still wait on it.
void CloseThreadEvent(ThreadEvent* event);
// 0 done, -1 failed.
int SetThreadEvent(ThreadEvent* event);
int ResetThreadEvent(ThreadEvent* event);

// Waits until one of the events is set or one of the descriptors is readable,
// or until the deadline (MillisecondClock) has come. Returns the index of the
// first set event (an auto-reset event is taken), else eventCount + the index
// of the first readable descriptor (left unread), else kEventWaitTimeout or
// kEventWaitFailed. Null events never come. A deadline already past tests
// without blocking.
int WaitForThreadEventsUntil(ThreadEvent* const* events, int eventCount, const int* fds, int fdCount,
                             uint64_t deadlineMs);
// The same with a time-out in milliseconds from now (HV_WAIT_FOREVER: none).
int WaitForThreadEvents(ThreadEvent* const* events, int eventCount, const int* fds, int fdCount, uint32_t timeoutMs);
// One event: 0 set (taken when auto reset), kEventWaitTimeout, kEventWaitFailed.
int WaitThreadEvent(ThreadEvent* event, uint32_t timeoutMs);
