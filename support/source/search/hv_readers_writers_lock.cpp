// hv_readers_writers_lock.cpp - an arrival queue of waiters, each with its own
// condition, so exactly the threads granted are woken.
#include "search/hv_readers_writers_lock.h"

// Grants the lock at once when nothing stands in the way; otherwise the thread queues a Waiter
// from its own stack and sleeps on it. Each unlock runs GrantWaiters, which updates readers_ or
// writer_ for the sleeper before waking it, so a woken thread already holds the lock and no
// newcomer can slip in between. mutex_ guards this bookkeeping only.
void ReadersWritersLock::LockRead()
{
    std::unique_lock<std::mutex> hold(mutex_);
    if (!writer_ && queue_.empty()) {
        readers_++;
        return;
    }
    Waiter me(false);
    queue_.push_back(&me);
    me.wake.wait(hold, [&] { return me.granted; });
}

void ReadersWritersLock::LockWrite()
{
    std::unique_lock<std::mutex> hold(mutex_);
    if (!writer_ && readers_ == 0 && queue_.empty()) {
        writer_ = true;
        return;
    }
    Waiter me(true);
    queue_.push_back(&me);
    me.wake.wait(hold, [&] { return me.granted; });
}

bool ReadersWritersLock::TryLockRead()
{
    std::lock_guard<std::mutex> hold(mutex_);
    if (writer_ || !queue_.empty()) return false;
    readers_++;
    return true;
}

bool ReadersWritersLock::TryLockWrite()
{
    std::lock_guard<std::mutex> hold(mutex_);
    if (writer_ || readers_ || !queue_.empty()) return false;
    writer_ = true;
    return true;
}

void ReadersWritersLock::UnlockRead()
{
    std::lock_guard<std::mutex> hold(mutex_);
    readers_--;
    GrantWaiters();
}

void ReadersWritersLock::UnlockWrite()
{
    std::lock_guard<std::mutex> hold(mutex_);
    writer_ = false;
    GrantWaiters();
}

void ReadersWritersLock::GrantWaiters()
{
    while (!queue_.empty() && !writer_) {
        Waiter* next = queue_.front();
        if (next->writer) {
            // The writer keeps its place until the last reader leaves, holding back those behind
            // it.
            if (readers_) return;
            writer_ = true;
        } else {
            readers_++;
        }
        // Removed before the wake-up, because the Waiter ends when its thread returns.
        queue_.pop_front();
        next->granted = true;
        next->wake.notify_one();
    }
}

int ReadersWritersLock::Waiting()
{
    std::lock_guard<std::mutex> hold(mutex_);
    return (int)queue_.size();
}
