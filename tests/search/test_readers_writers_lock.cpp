// The index lock: shared reads, exclusive writes, arrival order, no barging.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "search/hv_readers_writers_lock.h"

namespace {

void WaitForWaiters(ReadersWritersLock& lock, int count)
{
    while (lock.Waiting() < count) std::this_thread::yield();
}

}  // namespace

TEST(ReadersWritersLock, SharedReadsExclusiveWrite)
{
    ReadersWritersLock lock;
    ASSERT_TRUE(lock.TryLockRead());
    ASSERT_TRUE(lock.TryLockRead());
    EXPECT_FALSE(lock.TryLockWrite());
    lock.UnlockRead();
    lock.UnlockRead();
    ASSERT_TRUE(lock.TryLockWrite());
    EXPECT_FALSE(lock.TryLockRead());
    EXPECT_FALSE(lock.TryLockWrite());
    lock.UnlockWrite();
    EXPECT_TRUE(lock.TryLockWrite());
    lock.UnlockWrite();
}

TEST(ReadersWritersLock, WaitingWriterStopsNewReadersAndOrderIsArrival)
{
    ReadersWritersLock lock;
    lock.LockRead();  // held by this thread while the others queue

    std::mutex orderMutex;
    std::vector<std::string> order;
    auto take = [&](bool write, const char* who) {
        return std::thread([&, write, who] {
            write ? lock.LockWrite() : lock.LockRead();
            {
                std::lock_guard<std::mutex> hold(orderMutex);
                order.push_back(who);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            write ? lock.UnlockWrite() : lock.UnlockRead();
        });
    };

    std::thread w1 = take(true, "w1");
    WaitForWaiters(lock, 1);
    // A writer waits: a new reader's try fails although only readers hold the lock.
    EXPECT_FALSE(lock.TryLockRead());
    EXPECT_FALSE(lock.TryLockWrite());
    std::thread r1 = take(false, "r1");
    WaitForWaiters(lock, 2);
    std::thread r2 = take(false, "r2");
    WaitForWaiters(lock, 3);
    std::thread w2 = take(true, "w2");
    WaitForWaiters(lock, 4);
    std::thread r3 = take(false, "r3");
    WaitForWaiters(lock, 5);

    lock.UnlockRead();
    for (std::thread* t : {&w1, &r1, &r2, &w2, &r3}) t->join();
    ASSERT_EQ(5u, order.size());
    EXPECT_EQ("w1", order[0]);
    // The two readers queued together behind w1 are woken together.
    EXPECT_TRUE((order[1] == "r1" && order[2] == "r2") || (order[1] == "r2" && order[2] == "r1"));
    EXPECT_EQ("w2", order[3]);
    EXPECT_EQ("r3", order[4]);
    EXPECT_EQ(0, lock.Waiting());
}
