// hv_store_race.h - two stores on two connections to the suite's database,
// each on its own thread, released at the same moment so that their
// statements meet in the database.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "db/hv_support_store.h"
#include "tests/store/hv_ticket_test_input.h"

namespace hvtest {

// Runs work(store, 0) on the suite's store and work(other, 1) on a second
// store of the same database, both starting together.  False when the second
// store could not connect or load its configuration.
template <class Db> bool RaceTwoStores(Db* db, int32_t backEnd, const std::function<void(SupportStore*, int)>& work)
{
    std::unique_ptr<SupportStore> other(new SupportStore());
    other->Open(backEnd);
    // The second store carries the same cached configuration as the first.
    if (!ConnectLikeTestDb(db, other->connection) || other->LoadConfiguration() != 0) {
        other->Close();
        return false;
    }
    std::atomic<int> ready{0};
    auto run = [&](SupportStore* store, int index) {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        work(store, index);
    };
    std::thread first(run, db->Store(), 0);
    std::thread second(run, other.get(), 1);
    first.join();
    second.join();
    other->Close();
    return true;
}

}  // namespace hvtest
