// hv_event.cpp - thread events over eventfd and the one wait over events and
// descriptors. A manual-reset event is an eventfd that waiters never read, so
// it stays readable; an auto-reset event is read (and so cleared) by the
// waiter that takes it. Every timed wait registers with the process clock and
// polls one more descriptor of its thread, which the clock writes when it is
// moved past the deadline.
#include "platform/hv_event.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <new>

#include "platform/hv_clock.h"

struct ThreadEvent {
    int fd;
    int manualReset;
};

namespace {

const int kMaxWaitItems = 16;

// The wake descriptor of the calling thread's timed waits, made on first use.
struct ThreadWakeFd {
    int fd = -1;
    ~ThreadWakeFd()
    {
        if (fd >= 0) close(fd);
    }
    int Get()
    {
        if (fd < 0) fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        return fd;
    }
};
thread_local ThreadWakeFd t_wake;

void Drain(int fd)
{
    uint64_t value;
    while (read(fd, &value, sizeof value) == (ssize_t)sizeof value) {}
}

// An auto-reset event is taken by reading its count; another waiter may have
// taken it first.
bool Take(ThreadEvent* event)
{
    if (event->manualReset) return true;
    uint64_t value;
    return read(event->fd, &value, sizeof value) == (ssize_t)sizeof value;
}

// Poll time-out for the deadline: -1 without one; under an installed clock
// real time does not count, so the wait blocks until the clock wakes it.
int PollTimeout(uint64_t deadlineMs, uint64_t now, bool systemClock)
{
    if (deadlineMs == HV_NO_DEADLINE) return -1;
    if (now >= deadlineMs) return 0;
    if (!systemClock) return -1;
    uint64_t left = deadlineMs - now;
    return left > 0x7FFFFFFFu ? 0x7FFFFFFF : (int)left;
}

// Keeps a timed wait on the clock's list for as long as it waits.
struct WaitRegistration {
    ClockWaiter waiter{};
    bool added = false;
    ~WaitRegistration()
    {
        if (added) RemoveClockWaiter(&waiter);
    }
};

}  // namespace

ThreadEvent* CreateThreadEvent(int manualReset, int initiallySet)
{
    int fd = eventfd(initiallySet ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return nullptr;
    ThreadEvent* event = new (std::nothrow) ThreadEvent;
    if (!event) {
        close(fd);
        return nullptr;
    }
    event->fd = fd;
    event->manualReset = manualReset ? 1 : 0;
    return event;
}

void CloseThreadEvent(ThreadEvent* event)
{
    if (!event) return;
    close(event->fd);
    delete event;
}

int SetThreadEvent(ThreadEvent* event)
{
    if (!event) return -1;
    uint64_t one = 1;
    if (write(event->fd, &one, sizeof one) == (ssize_t)sizeof one) return 0;
    // A counter at its limit is set already.
    return errno == EAGAIN ? 0 : -1;
}

int ResetThreadEvent(ThreadEvent* event)
{
    if (!event) return -1;
    Drain(event->fd);
    return 0;
}

int WaitForThreadEventsUntil(ThreadEvent* const* events, int eventCount, const int* fds, int fdCount,
                             uint64_t deadlineMs)
{
    if (eventCount < 0 || fdCount < 0 || eventCount + fdCount + 1 > kMaxWaitItems) return kEventWaitFailed;
    struct pollfd items[kMaxWaitItems];
    int n = 0;
    for (int i = 0; i < eventCount; i++) items[n++] = {events[i] ? events[i]->fd : -1, POLLIN, 0};
    for (int i = 0; i < fdCount; i++) items[n++] = {fds[i], POLLIN, 0};
    WaitRegistration registration;
    // A deadline already past is a test without blocking: nothing to register.
    if (deadlineMs != HV_NO_DEADLINE && MillisecondClock() < deadlineMs) {
        int wake = t_wake.Get();
        if (wake < 0) return kEventWaitFailed;
        registration.waiter.deadlineMs = deadlineMs;
        registration.waiter.wakeFd = wake;
        Drain(wake);
        AddClockWaiter(&registration.waiter);
        registration.added = true;
        items[n++] = {wake, POLLIN, 0};
    }
    for (;;) {
        // The clock is read after registering, so a move between the two
        // still wakes this wait.
        uint64_t now = MillisecondClock();
        int timeout = PollTimeout(deadlineMs, now, !ClockSourceInstalled());
        int rc = poll(items, (nfds_t)n, timeout);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return kEventWaitFailed;
        }
        for (int i = 0; i < eventCount; i++)
            if (items[i].fd >= 0 && (items[i].revents & POLLIN) && Take(events[i])) return i;
        for (int i = 0; i < fdCount; i++)
            if (items[eventCount + i].revents & (POLLIN | POLLHUP | POLLERR)) return eventCount + i;
        if (registration.added && (items[n - 1].revents & POLLIN)) Drain(items[n - 1].fd);
        if (deadlineMs != HV_NO_DEADLINE && MillisecondClock() >= deadlineMs) return kEventWaitTimeout;
    }
}

int WaitForThreadEvents(ThreadEvent* const* events, int eventCount, const int* fds, int fdCount, uint32_t timeoutMs)
{
    uint64_t deadline = timeoutMs == HV_WAIT_FOREVER ? HV_NO_DEADLINE : MillisecondClock() + timeoutMs;
    return WaitForThreadEventsUntil(events, eventCount, fds, fdCount, deadline);
}

int WaitThreadEvent(ThreadEvent* event, uint32_t timeoutMs)
{
    return WaitForThreadEvents(&event, 1, nullptr, 0, timeoutMs);
}
