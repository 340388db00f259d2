// Thread events and the process clock: manual and auto reset, one wait over
// events and descriptors, and timed waits that follow an installed test clock
// (they end when the clock passes their deadline, never by real time).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/hv_clock.h"
#include "platform/hv_event.h"
#include "tests/support/hv_manual_clock.h"

namespace {

TEST(ThreadEvent, ManualResetStaysSetAutoResetIsTakenOnce)
{
    ThreadEvent* manual = CreateThreadEvent(1, 0);
    ThreadEvent* autoReset = CreateThreadEvent(0, 1);
    ASSERT_NE(manual, nullptr);
    ASSERT_NE(autoReset, nullptr);
    EXPECT_EQ(kEventWaitTimeout, WaitThreadEvent(manual, 0));
    ASSERT_EQ(0, SetThreadEvent(manual));
    ASSERT_EQ(0, SetThreadEvent(manual));
    EXPECT_EQ(0, WaitThreadEvent(manual, 0));
    EXPECT_EQ(0, WaitThreadEvent(manual, 0));  // still set
    ResetThreadEvent(manual);
    EXPECT_EQ(kEventWaitTimeout, WaitThreadEvent(manual, 0));

    ASSERT_EQ(0, SetThreadEvent(autoReset));  // set twice is still one wake-up
    EXPECT_EQ(0, WaitThreadEvent(autoReset, 0));
    EXPECT_EQ(kEventWaitTimeout, WaitThreadEvent(autoReset, 0));
    CloseThreadEvent(manual);
    CloseThreadEvent(autoReset);
    CloseThreadEvent(nullptr);
}

TEST(ThreadEvent, OneWaitOverEventsAndDescriptors)
{
    ThreadEvent* stop = CreateThreadEvent(1, 0);
    ThreadEvent* wake = CreateThreadEvent(0, 0);
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    ThreadEvent* events[] = {stop, wake, nullptr};
    EXPECT_EQ(kEventWaitTimeout, WaitForThreadEvents(events, 3, &pipeFds[0], 1, 0));

    ASSERT_EQ(1, write(pipeFds[1], "x", 1));
    EXPECT_EQ(3, WaitForThreadEvents(events, 3, &pipeFds[0], 1, 0));  // readable, left unread
    SetThreadEvent(wake);
    EXPECT_EQ(1, WaitForThreadEvents(events, 3, &pipeFds[0], 1, 0));
    SetThreadEvent(wake);
    SetThreadEvent(stop);
    EXPECT_EQ(0, WaitForThreadEvents(events, 3, &pipeFds[0], 1, 0));  // the first set event wins
    EXPECT_EQ(0, WaitThreadEvent(wake, 0));                           // and the later one is not taken

    // A wait without a limit ends when another thread sets the event.
    ThreadEvent* late = CreateThreadEvent(1, 0);
    std::thread setter([&] { SetThreadEvent(late); });
    EXPECT_EQ(0, WaitThreadEvent(late, HV_WAIT_FOREVER));
    setter.join();
    close(pipeFds[0]);
    close(pipeFds[1]);
    CloseThreadEvent(stop);
    CloseThreadEvent(wake);
    CloseThreadEvent(late);
}

TEST(ThreadEvent, TimedWaitsFollowTheManualClock)
{
    hvtest::ManualClock clock(1767225600, 5000);
    EXPECT_EQ(1767225600, WallClockNow());
    EXPECT_EQ(5000u, MillisecondClock());
    clock.Advance(2500);
    EXPECT_EQ(1767225602, WallClockNow());  // both clocks move together
    EXPECT_EQ(7500u, MillisecondClock());

    ThreadEvent* stop = CreateThreadEvent(1, 0);
    std::atomic<int> result{1};
    std::atomic<uint64_t> endedAt{0};
    std::thread waiter([&] {
        result = WaitThreadEvent(stop, 30000);
        endedAt = MillisecondClock();
    });
    ASSERT_TRUE(clock.WaitForWaiterAt(37500));
    clock.Advance(29999);  // not yet due: the waiter is not even woken
    EXPECT_EQ(1, CountClockWaitersAt(37500));
    EXPECT_EQ(1, result.load());
    clock.Advance(1);
    waiter.join();
    EXPECT_EQ(kEventWaitTimeout, result.load());
    EXPECT_EQ(37500u, endedAt.load());

    // An event set during a timed wait ends it with the clock standing still.
    std::thread second([&] { result = WaitThreadEvent(stop, 30000); });
    ASSERT_TRUE(clock.WaitForWaiterAt(clock.Ms() + 30000));
    SetThreadEvent(stop);
    second.join();
    EXPECT_EQ(0, result.load());
    CloseThreadEvent(stop);
}

TEST(ThreadEvent, RemovingTheTestClockWakesItsWaiters)
{
    ThreadEvent* never = CreateThreadEvent(1, 0);
    std::atomic<int> result{1};
    std::thread waiter;
    {
        hvtest::ManualClock clock(1767225600, 1000);
        waiter = std::thread([&] { result = WaitThreadEvent(never, 50); });
        ASSERT_TRUE(clock.WaitForWaiterAt(1050));
    }
    // Back on the system clock the 50 ms wait counts from the real clock.
    waiter.join();
    EXPECT_EQ(kEventWaitTimeout, result.load());
    CloseThreadEvent(never);
}

}  // namespace
