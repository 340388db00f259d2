// hv_store_race.h - races for the store suites: a second store connected to
// the suite's database (its own connection), and two calls started together
// by a barrier so that both reach the database at the same moment.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "db/hv_support_store.h"
#include "tests/store/hv_ticket_test_input.h"

namespace hvtest {

class StartBarrier {
public:
    explicit StartBarrier(int parties) : parties_(parties) {}
    void Wait()
    {
        std::unique_lock<std::mutex> hold(lock_);
        if (++arrived_ >= parties_) {
            open_.notify_all();
            return;
        }
        open_.wait(hold, [this] { return arrived_ >= parties_; });
    }

private:
    std::mutex lock_;
    std::condition_variable open_;
    int parties_;
    int arrived_ = 0;
};

// A store of its own on the suite's database, closed with the object.
class SecondStore {
public:
    template <class Db> SecondStore(Db* db, int32_t backEnd)
    {
        store_.Open(backEnd);
        ok_ = ConnectLikeTestDb(db, store_.connection);
    }
    ~SecondStore() { store_.Close(); }
    bool Ok() const { return ok_; }
    SupportStore* get() { return &store_; }

private:
    SupportStore store_;
    bool ok_ = false;
};

// Runs both calls on their own threads, released together.
inline void RunTogether(const std::function<void()>& first, const std::function<void()>& second)
{
    StartBarrier barrier(2);
    std::thread a([&] {
        barrier.Wait();
        first();
    });
    std::thread b([&] {
        barrier.Wait();
        second();
    });
    a.join();
    b.join();
}

// Runs work(store, 0) on the suite's store and work(other, 1) on a second
// store of the same database, both released together.  False when the second
// store could not connect or load its configuration.
template <class Db> bool RaceTwoStores(Db* db, int32_t backEnd, const std::function<void(SupportStore*, int)>& work)
{
    SecondStore other(db, backEnd);
    // The second store carries the same cached configuration as the first.
    if (!other.Ok() || other.get()->LoadConfiguration() != 0) return false;
    RunTogether([&] { work(db->Store(), 0); }, [&] { work(other.get(), 1); });
    return true;
}

}  // namespace hvtest
