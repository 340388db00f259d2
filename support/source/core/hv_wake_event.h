// hv_wake_event.h - AutoResetEvent, an event that wakes one waiting thread
// and resets itself when the wait takes it.  Setting it while nobody waits is
// kept until the next wait, so a wake between two waits is never lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct AutoResetEvent {
    std::mutex lock;
    std::condition_variable changed;
    bool signalled = false;

    void Set()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            signalled = true;
        }
        changed.notify_one();
    }
    // true when the event was set (and is now reset), false after the timeout.
    bool WaitFor(int32_t milliseconds)
    {
        std::unique_lock<std::mutex> guard(lock);
        bool woken = changed.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return signalled; });
        signalled = false;
        return woken;
    }
    // Reads and resets without waiting.
    bool TakeIfSet()
    {
        std::lock_guard<std::mutex> guard(lock);
        bool was = signalled;
        signalled = false;
        return was;
    }
};
