// Transactions of a CDBU on SQLite files and MariaDB: rolled back rows are
// gone, committed ones stay, nothing is seen from outside before the commit,
// misuse is refused, a connection lost inside fails the rest instead of
// reopening into autocommit, and a transaction belongs to the thread that
// began it.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <type_traits>

#include "db/hv_support_store.h"
#include "tests/store/hv_ticket_test_input.h"

namespace {

using hvtest::FaultAction;
using hvtest::FaultKind;
using hvtest::MakeRule;

template <class B> class DbuTransaction : public hvtest::FaultStoreTest<B> {
protected:
    int Insert(CDBU* db, int64_t adddate)
    {
        ScopedParamList params;
        ParamListAppendNumber(params.get(), ParamKindInt64, adddate);
        int64_t id = 0;
        return db->Insert("INSERT INTO helvn_s_slarunstate (adddate, lastqeid) VALUES (?, 0);", 0, params.get(), &id);
    }
    std::string Dates()
    {
        std::string out;
        for (auto& row : this->Db().Query("SELECT adddate FROM helvn_s_slarunstate ORDER BY adddate"))
            out += (out.empty() ? "" : ",") + row[0];
        return out;
    }
};
TYPED_TEST_SUITE(DbuTransaction, hvtest::StoreBackends, hvtest::StoreBackendNames);

TYPED_TEST(DbuTransaction, CommitKeepsRollbackDrops)
{
    CDBU* db = this->Connection();
    ASSERT_EQ(0, db->BeginTransaction());
    EXPECT_EQ(-1, db->BeginTransaction());  // one at a time
    ASSERT_EQ(1, this->Insert(db, 11));
    ASSERT_EQ(1, this->Insert(db, 12));
    EXPECT_EQ(0, db->RollbackTransaction());
    EXPECT_EQ("", this->Dates());

    ASSERT_EQ(0, db->BeginTransaction());
    ASSERT_EQ(1, this->Insert(db, 21));
    // Another connection does not see it before the commit.
    EXPECT_EQ("", this->Dates());
    EXPECT_EQ(0, db->CommitTransaction());
    EXPECT_EQ("21", this->Dates());

    EXPECT_EQ(-1, db->CommitTransaction());
    EXPECT_EQ(-1, db->RollbackTransaction());
    EXPECT_EQ(0, db->InTransaction());
}

TYPED_TEST(DbuTransaction, LostConnectionInsideFailsTheRest)
{
    CDBU* db = this->Connection();
    ASSERT_EQ(0, db->BeginTransaction());
    ASSERT_EQ(1, this->Insert(db, 31));
    this->Faults().Add(MakeRule(FaultKind::Insert, "INSERT INTO helvn_s_slarunstate", FaultAction::LoseUnrun));
    EXPECT_EQ(-1, this->Insert(db, 32));
    this->Faults().Clear();
    // No reopen inside: the next statement and the commit fail.
    EXPECT_EQ(-1, this->Insert(db, 33));
    EXPECT_EQ(-1, db->CommitTransaction());
    EXPECT_EQ(0, db->RollbackTransaction());
    // After the rollback the connection works again, outside a transaction.
    EXPECT_EQ(1, this->Insert(db, 34));
    EXPECT_EQ(0, db->InTransaction());
    EXPECT_EQ("34", this->Dates());
}

// A failure after which the database rolled the whole transaction back (a
// full SQLite file; a deadlock, injected on MariaDB) leaves the connection in
// autocommit: the rest of the unit must fail, not commit piecemeal.
TYPED_TEST(DbuTransaction, RollbackByTheDatabaseFailsTheRest)
{
    const bool sqlite = std::is_same<TypeParam, hvtest::SqliteBackend>::value;
    CDBU* db = this->Connection();
    ASSERT_EQ(0, db->BeginTransaction());
    ASSERT_EQ(1, this->Insert(db, 41));
    ScopedParamList params;
    const std::string block(1 << 20, 'b');
    ParamListAppendBytes(params.get(), ParamKindBinary, block.data(), static_cast<int32_t>(block.size()));
    int64_t id = 0;
    if (sqlite) {
        long long pages = std::stoll(this->Db().Value("PRAGMA page_count"));
        ASSERT_GE(
            db->Update(("PRAGMA max_page_count = " + std::to_string(pages + 8) + ";").c_str(), 0, nullptr, nullptr), 0);
    } else {
        this->Faults().Add(
            MakeRule(FaultKind::Insert, "INSERT INTO helvn_s_attachmentblock", FaultAction::DriverCode, 1, 1213));
    }
    EXPECT_EQ(-1, db->Insert("INSERT INTO helvn_s_attachmentblock (attachid, sequence, attachblock) VALUES (1, 0, ?);",
                             0, params.get(), &id));
    if (sqlite) {
        EXPECT_EQ(13, db->LastFailureDriverCode());
    }
    this->Faults().Clear();
    EXPECT_EQ(-1, this->Insert(db, 42));
    EXPECT_EQ(-1, db->CommitTransaction());
    EXPECT_EQ(0, db->RollbackTransaction());
    EXPECT_EQ("", this->Dates());
    if (sqlite) ASSERT_GE(db->Update("PRAGMA max_page_count = 1073741823;", 0, nullptr, nullptr), 0);
    EXPECT_EQ(1, this->Insert(db, 43));
    EXPECT_EQ("43", this->Dates());
}

// Whether a thread of this process is asleep in a futex wait (a mutex).
bool WaitsOnALock(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return in >> number && number == SYS_futex;
}

// Another thread's transaction is none of this thread's: it reads as none
// here, and this thread's statement and transaction wait until it ends, then
// run outside it (the first thread's rollback leaves them in place).
TYPED_TEST(DbuTransaction, ATransactionBelongsToTheThreadThatBeganIt)
{
    CDBU* db = this->Connection();
    for (int begins = 0; begins < 2; begins++) {
        SCOPED_TRACE(begins ? "a transaction of the other thread" : "a statement of the other thread");
        ASSERT_EQ(0, db->BeginTransaction());
        EXPECT_EQ(1, db->InTransaction());
        ASSERT_EQ(1, this->Insert(db, 51));
        std::atomic<pid_t> tid{0};
        std::atomic<int> seenThere{-1}, inserted{-1}, committed{-1};
        std::thread other([&] {
            seenThere = db->InTransaction();
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            if (begins) {
                if (db->BeginTransaction() != 0) return;
                inserted = this->Insert(db, 52);
                committed = db->CommitTransaction();
            } else {
                inserted = this->Insert(db, 52);
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while ((tid == 0 || !WaitsOnALock(tid)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_TRUE(WaitsOnALock(tid));
        EXPECT_EQ(-1, inserted.load());  // still waiting
        EXPECT_EQ(0, db->RollbackTransaction());
        other.join();
        EXPECT_EQ(0, seenThere.load());
        EXPECT_EQ(1, inserted.load());
        if (begins) {
            EXPECT_EQ(0, committed.load());
        }
        EXPECT_EQ(0, db->InTransaction());
        EXPECT_EQ("52", this->Dates());
        ASSERT_TRUE(this->Db().Exec("DELETE FROM helvn_s_slarunstate"));
    }
}

}  // namespace
