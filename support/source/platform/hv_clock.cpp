// hv_clock.cpp - the process-wide clock source and the list of timed waiters
// that an installed source wakes when it moves.
#include "platform/hv_clock.h"

#include <stdint.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

// Hands out the time and wakes timed waits when the time source changes or moves. Readers load one
// atomic pointer without a lock and use the system clocks while it is null. Waiters form a doubly
// linked list under g_waitersLock, built from the callers' own nodes, so a node must stay alive
// until it is removed.
std::atomic<const ClockSource*> g_source{nullptr};

std::mutex g_waitersLock;
ClockWaiter* g_waiters = nullptr;

void WakeWaiter(const ClockWaiter* waiter)
{
    uint64_t one = 1;
    ssize_t n = write(waiter->wakeFd, &one, sizeof one);
    (void)n;  // a full counter is already a wake-up
}

}  // namespace

int64_t WallClockNow(void)
{
    const ClockSource* source = g_source.load(std::memory_order_acquire);
    if (source) return source->wallSeconds(source->context);
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec;
}

uint64_t MillisecondClock(void)
{
    const ClockSource* source = g_source.load(std::memory_order_acquire);
    if (source) return source->milliseconds(source->context);
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 12 s and 345678901 ns give 12000 + 345 = 12345.
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

void SetClockSource(const ClockSource* source)
{
    // Stored before the walk, so a woken waiter that reads the clock again finds the new source.
    g_source.store(source, std::memory_order_release);
    std::lock_guard<std::mutex> guard(g_waitersLock);
    for (ClockWaiter* w = g_waiters; w; w = w->next) WakeWaiter(w);
}

int ClockSourceInstalled(void)
{
    return g_source.load(std::memory_order_acquire) ? 1 : 0;
}

void AddClockWaiter(ClockWaiter* waiter)
{
    std::lock_guard<std::mutex> guard(g_waitersLock);
    waiter->previous = nullptr;
    waiter->next = g_waiters;
    if (g_waiters) g_waiters->previous = waiter;
    g_waiters = waiter;
}

void RemoveClockWaiter(ClockWaiter* waiter)
{
    std::lock_guard<std::mutex> guard(g_waitersLock);
    // A node without a predecessor moves the head only if it is the head, so removing a node a
    // second time changes nothing.
    if (waiter->previous)
        waiter->previous->next = waiter->next;
    else if (g_waiters == waiter)
        g_waiters = waiter->next;
    if (waiter->next) waiter->next->previous = waiter->previous;
    waiter->previous = waiter->next = nullptr;
}

void WakeDueClockWaiters(void)
{
    // Read before locking, so the source's callback does not run under g_waitersLock. A deadline
    // equal to now is due.
    uint64_t now = MillisecondClock();
    std::lock_guard<std::mutex> guard(g_waitersLock);
    for (ClockWaiter* w = g_waiters; w; w = w->next)
        if (w->deadlineMs <= now) WakeWaiter(w);
}

int CountClockWaitersAt(uint64_t deadlineMs)
{
    std::lock_guard<std::mutex> guard(g_waitersLock);
    int count = 0;
    for (ClockWaiter* w = g_waiters; w; w = w->next)
        if (w->deadlineMs == deadlineMs) count++;
    return count;
}
