// hv_clock.h - the process's one source of time: the wall clock (seconds since
// 1970, the "now" of every sweep and every due, retry and stored time) and the
// monotonic millisecond clock (every duration, back-off and tick count; its low
// 32 bits serve where a 32-bit tick is kept).
//
// Both come from one process-wide source behind an atomic pointer: by default
// CLOCK_REALTIME and CLOCK_MONOTONIC; a test installs its own so that nothing
// waits out real minutes. Timed waits (hv_event.h) register here while they
// wait, so that moving an installed clock past their deadline wakes them.
#pragma once

#include <stdint.h>

struct ClockSource {
    int64_t (*wallSeconds)(void* context);
    uint64_t (*milliseconds)(void* context);
    void* context;
};

// Seconds since 1970-01-01 UTC.
int64_t WallClockNow(void);
// Monotonic milliseconds (an arbitrary origin; never goes back).
uint64_t MillisecondClock(void);

// Installs a source (it must outlive its use); none restores the system
// clocks. Every registered waiter is woken to look at the new source.
void SetClockSource(const ClockSource* source);
// 1 while a source other than the system clocks is installed.
int ClockSourceInstalled(void);

// A timed wait in progress: deadline on MillisecondClock and the descriptor
// that wakes it (written with an eventfd count of 1).
struct ClockWaiter {
    uint64_t deadlineMs;
    int wakeFd;
    ClockWaiter* previous;
    ClockWaiter* next;
};
void AddClockWaiter(ClockWaiter* waiter);
void RemoveClockWaiter(ClockWaiter* waiter);
// Wakes every registered waiter whose deadline has come; an installed source
// calls it after moving its time.
void WakeDueClockWaiters(void);
// Number of registered waiters with exactly this deadline: lets a test see
// that a thread has reached the wait it expects before moving the clock.
int CountClockWaitersAt(uint64_t deadlineMs);
