// hv_wake_event.h - AutoResetEvent, an event that wakes one waiting thread
// and resets itself when the wait takes it.  Setting it while nobody waits is
// kept until the next wait, so a wake between two waits is never lost.  It is
// the platform's auto-reset event, so a waiter can take it in one wait with
// other events and descriptors (Handle()).
#pragma once

#include <cstdint>

#include "platform/hv_event.h"

struct AutoResetEvent {
    ThreadEvent* event = CreateThreadEvent(0, 0);

    AutoResetEvent() = default;
    ~AutoResetEvent() { CloseThreadEvent(event); }
    AutoResetEvent(const AutoResetEvent&) = delete;
    AutoResetEvent& operator=(const AutoResetEvent&) = delete;

    ThreadEvent* Handle() const { return event; }
    void Set() { SetThreadEvent(event); }
    // true when the event was set (and is now reset), false after the timeout.
    bool WaitFor(int32_t milliseconds)
    {
        return WaitThreadEvent(event, milliseconds < 0 ? 0u : (uint32_t)milliseconds) == 0;
    }
    // Reads and resets without waiting.
    bool TakeIfSet() { return WaitThreadEvent(event, 0) == 0; }
};
