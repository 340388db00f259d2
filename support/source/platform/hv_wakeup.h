// hv_wakeup.h - the wake-up call that ends the main thread's waits. Signal
// handlers (SIGINT, SIGTERM) queue it; it stays queued until a wait takes it,
// so a call queued while the main thread is busy ends its next wait at once.
#pragma once
#include <stdint.h>

struct NamedEvent;

// Prepares the wake-up channel; call once before signal handlers are set.
// 0 on success, -1 when the channel cannot be created.
int InitWakeup(void);
// Queues a wake-up call. Async-signal-safe. 0 queued, -1 failed.
int QueueWakeup(void);

enum AlertableWaitResult {
    kWaitTimeout = 0,
    kWaitEventSet = 1,
    kWaitWokenUp = 2,
};

// Waits up to timeoutMs for the event (when given) to be set or for a
// wake-up call. With no event it is an alertable sleep.
int AlertableWait(NamedEvent* event, uint32_t timeoutMs);

// The run's test for a stop request: 1 when the wait ended for any reason
// other than its time-out, 0 after the time-out.
int WaitForStopRequest(NamedEvent* event, uint32_t timeoutMs);
