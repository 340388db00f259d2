// hv_readers_writers_lock.h - the lock around each search index: searches share
// it, writers hold it alone, and waiting threads are served in arrival order.
// A reader that arrives while anyone waits queues behind them, so a stream of
// searches cannot starve the indexer; std::shared_mutex promises no order.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

class ReadersWritersLock {
public:
    void LockRead();
    void LockWrite();
    // Succeed only when the lock can be taken at once with nobody waiting.
    bool TryLockRead();
    bool TryLockWrite();
    void UnlockRead();
    void UnlockWrite();
    // Threads waiting now (for diagnostics and tests).
    int Waiting();

private:
    struct Waiter {
        explicit Waiter(bool isWriter) : writer(isWriter) {}
        bool writer;
        bool granted = false;
        std::condition_variable wake;
    };
    // Grants the lock to the front of the queue: one writer, or every reader
    // up to the next writer.
    void GrantWaiters();

    std::mutex mutex_;
    int readers_ = 0;
    bool writer_ = false;
    std::deque<Waiter*> queue_;
};

// Holds one side of the lock for a scope.
class ReadLockHold {
public:
    explicit ReadLockHold(ReadersWritersLock& lock) : lock_(lock) { lock_.LockRead(); }
    ~ReadLockHold() { lock_.UnlockRead(); }
    ReadLockHold(const ReadLockHold&) = delete;
    ReadLockHold& operator=(const ReadLockHold&) = delete;

private:
    ReadersWritersLock& lock_;
};

class WriteLockHold {
public:
    explicit WriteLockHold(ReadersWritersLock& lock) : lock_(lock) { lock_.LockWrite(); }
    ~WriteLockHold() { lock_.UnlockWrite(); }
    WriteLockHold(const WriteLockHold&) = delete;
    WriteLockHold& operator=(const WriteLockHold&) = delete;

private:
    ReadersWritersLock& lock_;
};
