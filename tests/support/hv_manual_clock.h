// hv_manual_clock.h - the test clock: installed as the process's clock source
// for its lifetime, it moves only when the test says so. Set and Advance move
// the wall clock and the millisecond clock together, and Advance wakes every
// timed wait whose deadline it passes, so no test sleeps out a back-off.
//
//   hvtest::ManualClock clock;           // installed
//   clock.WaitForWaiterAt(clock.Ms() + 30000);  // a thread is in its 30 s wait
//   clock.Advance(30000);                // ... and now it ends
//
// Header-only; install it before the threads that read the clock start.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/hv_clock.h"

namespace hvtest {

class ManualClock {
public:
    explicit ManualClock(int64_t wallSeconds = 1767225600, uint64_t ms = 1000000)  // 2026-01-01 00:00 UTC
    {
        Set(wallSeconds, ms);
        source_.wallSeconds = [](void* c) { return static_cast<ManualClock*>(c)->wallMs_.load() / 1000; };
        source_.milliseconds = [](void* c) { return static_cast<ManualClock*>(c)->ms_.load(); };
        source_.context = this;
        SetClockSource(&source_);
    }
    ~ManualClock() { SetClockSource(nullptr); }
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    void Set(int64_t wallSeconds, uint64_t ms)
    {
        wallMs_.store(wallSeconds * 1000);
        ms_.store(ms);
        WakeDueClockWaiters();
    }
    void Advance(uint64_t ms)
    {
        wallMs_.fetch_add((int64_t)ms);
        ms_.fetch_add(ms);
        WakeDueClockWaiters();
    }
    uint64_t Ms() const { return ms_.load(); }
    int64_t Wall() const { return wallMs_.load() / 1000; }

    // Waits (real time, up to 20 s) until some thread waits with exactly this
    // deadline; false when none came.
    bool WaitForWaiterAt(uint64_t deadlineMs, int count = 1) const
    {
        for (int i = 0; i < 20000; i++) {
            if (CountClockWaitersAt(deadlineMs) >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

private:
    ClockSource source_{};
    std::atomic<int64_t> wallMs_{0};
    std::atomic<uint64_t> ms_{0};
};

}  // namespace hvtest
