// hv_wakeup.cpp - the wake-up call as an eventfd counter: the signal
// handler adds to it, a wait takes it.
#include "platform/hv_wakeup.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/hv_named_objects.h"

// Carries a wake-up from a signal handler to a waiting thread through one process-wide eventfd.
// InitWakeup publishes the descriptor, QueueWakeup adds 1 to its counter, and AlertableWait drains
// that counter before it looks at the event. The descriptor is atomic so that the handler can read
// it without the mutex, which only keeps two threads from creating it twice.
static std::atomic<int> g_wakeFd{-1};
static std::mutex g_initLock;

int InitWakeup(void)
{
    std::lock_guard<std::mutex> guard(g_initLock);
    if (g_wakeFd.load() >= 0) return 0;
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return -1;
    g_wakeFd.store(fd);
    return 0;
}

int QueueWakeup(void)
{
    int fd = g_wakeFd.load();
    if (fd < 0) return -1;
    uint64_t one = 1;
    // The interrupted code may be about to read errno, so the handler must leave it as it was.
    int saved = errno;
    ssize_t n = write(fd, &one, sizeof one);
    errno = saved;
    return n == (ssize_t)sizeof one ? 0 : -1;
}

// Takes a queued wake-up call; 1 when there was one.
static int TakeWakeup(int fd)
{
    uint64_t value = 0;
    // The read resets the counter to 0, so several queued calls end one wait together. On an empty
    // counter the non-blocking read fails instead of hanging.
    return (fd >= 0 && read(fd, &value, sizeof value) == (ssize_t)sizeof value && value) ? 1 : 0;
}

static uint64_t NowMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

int AlertableWait(NamedEvent* event, uint32_t timeoutMs)
{
    InitWakeup();
    int wakeFd = g_wakeFd.load();
    uint64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        // Both tests come before the deadline, so a time-out of 0 still reports what is already
        // pending.
        if (TakeWakeup(wakeFd)) return kWaitWokenUp;
        if (event && IsNamedEventSet(event)) return kWaitEventSet;
        uint64_t now = NowMs();
        if (now >= deadline) return kWaitTimeout;
        struct pollfd fds[2];
        int count = 0;
        if (wakeFd >= 0) fds[count++] = {wakeFd, POLLIN, 0};
        int eventFd = event ? NamedEventWaitFd(event) : -1;
        if (eventFd >= 0) fds[count++] = {eventFd, POLLIN, 0};
        // Without a change notification the event is polled now and then.
        uint64_t left = deadline - now;
        // With 250 ms left and no event descriptor the slices are about 100, 100 and 50 ms. The
        // 60000 cap keeps the value within an int.
        int slice = (event && eventFd < 0 && left > 100) ? 100 : (int)(left > 60000 ? 60000 : left);
        int rc = poll(fds, count, slice);
        if (rc < 0 && errno != EINTR) return kWaitTimeout;
        if (event) DrainNamedEventWaitFd(event);
    }
}

int WaitForStopRequest(NamedEvent* event, uint32_t timeoutMs)
{
    return AlertableWait(event, timeoutMs) != kWaitTimeout ? 1 : 0;
}
