// The SLA worker's sweeps on SQLite files and MariaDB with the test clock:
// event sequences folded into clocks and their breaches (one event, one
// delivery per subscribing webhook and one notification each), two workers on
// one database, an event failing five sweeps, a late-committing event, and a
// process killed between the breach stamp and its event.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "db/hv_support_store.h"
#include "tests/store/hv_ticket_test_input.h"
#include "tests/support/hv_manual_clock.h"
#include "tests/support/hv_stdout_capture.h"
#include "workers/hv_sla_calendar.h"
#include "workers/hv_sla_worker.h"

namespace {

using hvtest::FaultAction;
using hvtest::FaultKind;
using hvtest::FaultRule;
using hvtest::MakeRule;

constexpr int64_t kT0 = 1767225600;  // 2026-01-01 00:00 UTC, the clock's start
// The agent the tickets belong to; as an event's solver it marks a reply by that agent.
constexpr uint64_t kAgent = 5;

// Runs each case on a real store of backend B. The cases write event rows by hand with times
// relative to kT0, move the test clock, and read the results back from the SLA, delivery and
// notification tables.
template <class B> class SlaWorker : public hvtest::TicketStoreTest<B> {
protected:
    void SetUp() override
    {
        hvtest::TicketStoreTest<B>::SetUp();
        // A skip or fatal failure in the base SetUp merely returns to here, so it has to be
        // checked before the database is used.
        if (this->IsSkipped() || this->HasFatalFailure()) return;
        // Policy 1 for the tickets' priority: first response 1 h, resolution
        // 4 h, next response 30 min, status update 2 h, in elapsed time.
        uint64_t probe = this->CreateSimple();
        std::string prio = this->TicketColumn(probe, "priorityid");
        // Policy rows are matched by priority weight, not by priority id. The probe ticket shows
        // which priority CreateSimple gives, and it is deleted again below.
        weight_ = SlaPriorityWeight(this->Store(), static_cast<uint32_t>(std::stoul(prio)));
        ASSERT_TRUE(this->Db().Exec("DELETE FROM helvn_s_query"));
        ASSERT_TRUE(this->Db().Exec("DELETE FROM helvn_s_slacond"));
        ASSERT_TRUE(this->Db().Exec("DELETE FROM helvn_s_slasched"));
        // Each target is given in seconds and as a display value with its unit, and the two must
        // agree: 14400 seconds are 4 hours, 1800 are 30 minutes.
        ASSERT_TRUE(this->Db().Exec(
            "INSERT INTO helvn_s_slacond (adddate, slalotid, priority, firstrespsecs, firstrespdispval, "
            "firstrespdispunit, solvrespsecs, solvrespdispval, solvrespdispunit, nextrespsecs, nextrespdispval, "
            "nextrespdispunit, statrespsecs, statrespdispval, statrespdispunit) VALUES (0, 1, " +
            std::to_string(weight_) + ", 3600, 60, 25, 14400, 4, 35, 1800, 30, 25, 7200, 2, 35)"));
        ASSERT_TRUE(this->Db().Exec("INSERT INTO helvn_s_webhook (adddate, isnotactive, name, url, secret, eventmask, "
                                    "deptid) VALUES (0, 0, 'all', 'http://127.0.0.1:9/h', '', 4294967295, 0)"));
        // The policy and webhook rows were written behind the store's back; its cached lists see
        // them after this load.
        ASSERT_EQ(0, this->Store()->LoadConfiguration());
        this->ClearEvents();
    }

    // A ticket under policy 1 created at kT0, assigned to agent 5; its own
    // creation events removed (the cases give theirs).
    uint64_t Ticket(uint64_t sid = kAgent)
    {
        uint64_t qid = this->CreateSimple();
        // Created at kT0, so a due time's offset equals its target: the first response is due at
        // 3600, the resolution at 14400.
        EXPECT_TRUE(this->Db().Exec("UPDATE helvn_s_query SET adddate = " + std::to_string(kT0) +
                                    ", slalotid = 1, sid = " + std::to_string(sid) + ", statusid = " +
                                    std::to_string(this->StatusOfCode(100)) + " WHERE qid = " + std::to_string(qid)));
        EXPECT_TRUE(this->Db().Exec("DELETE FROM helvn_s_queryevent WHERE qid = " + std::to_string(qid)));
        // Clears the whole table, not just this ticket's rows, so make the tickets before the
        // sweep whose notifications are counted.
        EXPECT_TRUE(this->Db().Exec("DELETE FROM helvn_s_agentnotify"));
        return qid;
    }
    // One row in parentheses, so that several can be joined with commas behind a single
    // EventInsert. Its values must stay in the column order given there.
    static std::string EventValues(uint64_t qid, int code, int64_t at, uint32_t status, uint64_t solver)
    {
        return "(" + std::to_string(qid) + ", " + std::to_string(kT0 + at) + ", " + std::to_string(code) + ", " +
               std::to_string(status) + ", 0, 0, 0, 3, " + std::to_string(solver) + ", '', '', '', 0, '', '', '')";
    }
    static std::string EventInsert()
    {
        return "INSERT INTO helvn_s_queryevent (qid, adddate, eventcode, status, priority, escalationlevel, rating, "
               "deptid, solverid, sfirstname, slastname, semail, askerid, afirstname, alastname, aemail) VALUES ";
    }
    // Adds the event row alone. The ticket's own status column stays as it is, so what the fold
    // learns about a status change comes from the event.
    void Event(uint64_t qid, int code, int64_t at, int statusCode = 100, uint64_t solver = 0)
    {
        ASSERT_TRUE(
            this->Db().Exec(EventInsert() + EventValues(qid, code, at, this->StatusOfCode(statusCode), solver)));
    }
    // A reply stored as a message without its event, which is how a reply looks before the fold
    // has reached it.
    void AgentMessage(uint64_t qid, int64_t at)
    {
        ASSERT_TRUE(this->Db().Exec(
            "INSERT INTO helvn_s_message (qid, adddate, msgtype, authorid, firstname, lastname, email, chtype, chid, "
            "langid, subject, format, content, textcontent, attachcount, overflowmid) VALUES (" +
            std::to_string(qid) + ", " + std::to_string(kT0 + at) +
            ", 200, 5, '', '', '', 1, 0, 0, '', 1, '', '', "
            "0, 0)"));
    }
    // One worker sweep at kT0 + at: the fold, then the scan when it caught up.
    // The number of breaches raised.
    int32_t Sweep(int64_t at, SlaWorkerState* state = nullptr, SupportStore* store = nullptr)
    {
        // Sets the wall time to the wanted offset and moves the millisecond clock on by one
        // second, so that one advances even when two sweeps use the same offset.
        clock_.Set(kT0 + at, clock_.Ms() + 1000);
        // Starts as "behind", so a fold that returns without setting it leads to no scan.
        int32_t behind = 1;
        if (!state) state = &state_;
        if (!store) store = this->Store();
        FoldSlaEvents(nullptr, store, state, &behind);
        // -1 means that no scan was made, which a test can tell apart from a scan that raised 0
        // breaches.
        return behind == 0 ? ScanSlaBreaches(nullptr, store, state) : -1;
    }
    // The ticket's breach events among all its events: 800 first response, 810 next response, 820
    // resolution, 850 status update.
    std::vector<int> Breaches(uint64_t qid)
    {
        std::vector<int> codes;
        for (int code : this->Events(qid))
            if (code == 800 || code == 810 || code == 820 || code == 850) codes.push_back(code);
        return codes;
    }
    long long Rows(const std::string& table, const std::string& where)
    {
        // The leading "0" turns an empty result into 0, where stoll would throw; "012" still reads
        // as 12.
        return std::stoll("0" + this->Db().Value("SELECT COUNT(*) FROM " + table + " WHERE " + where));
    }
    // "column=offset" for each column (offsets from kT0, 0 stays 0).
    std::string State(uint64_t qid, const std::vector<std::string>& columns)
    {
        std::string out;
        for (const std::string& c : columns) {
            std::string v = this->Column("helvn_s_slastate", c, "qid = " + std::to_string(qid));
            // A ticket without a state row shows -1, which cannot be mistaken for a clock that is
            // not set.
            long long n = v.empty() ? -1 : std::stoll(v);
            // A stored 1767229200 prints as 3600.
            out += (out.empty() ? "" : " ") + c + "=" + (n > 0 ? std::to_string(n - kT0) : std::to_string(n));
        }
        return out;
    }
    // The plain error of each database: 1 is SQLite's generic error, 1064 MariaDB's syntax error.
    // Neither reports a busy database or a deadlock, which a retry might cure.
    int32_t OtherFailureCode() const { return B::kDialect == SqlDialectSqlite ? 1 : 1064; }

    hvtest::ManualClock clock_{kT0};
    // Kept from one sweep to the next, as the running worker would; a test that needs a fresh
    // worker uses its own or resets this one.
    SlaWorkerState state_;
    int32_t weight_ = 0;
};
TYPED_TEST_SUITE(SlaWorker, hvtest::StoreBackends, hvtest::StoreBackendNames);

// One step of an event sequence: 'E' event (code, at, status code, solver),
// 'M' agent reply message at, 'S' sweep at, 'G' the ticket merged into another.
struct Step {
    // Steps that are not events leave code at 0, and fields left out of a step are zero too. For
    // an event, status 0 is read as status code 100.
    char op;
    int code;
    int64_t at;
    int status;
    uint64_t solver;
};
struct SequenceCase {
    const char* name;
    std::vector<Step> steps;
    // In the order in which the ticket's events list them.
    std::vector<int> breaches;
    std::string state;  // columns as "name=offset" (see State)
};

TYPED_TEST(SlaWorker, EventSequences)
{
    // The states are compared as one string, so this order must match the expected texts in the
    // cases.
    const std::vector<std::string> kColumns = {"firstrespat", "firstrespbreach", "resolvedat",    "resolvestart",
                                               "resolvedue",  "nextresparmed",   "nextrespdue",   "statresparmed",
                                               "statrespdue", "resolvebreach",   "nextrespbreach"};
    // In the first case the due time is 3600: the sweep at 3590 is quiet and the one at 3605
    // raises 800. The stamp holds the due time, not the sweep's, and keeps the later sweeps from
    // raising it again. A merged ticket gets the same stamp but no event, so it is not looked at
    // anew. In the third case the customer message at 60 comes before the first reply and arms
    // nothing; the one at 300 arms the clock, due at 300 + 1800 = 2100, and the one at 600 leaves
    // it there.
    const SequenceCase cases[] = {
        {"first response overdue: one 800 about an hour after creation, none after",
         {{'E', 100, 0}, {'S', 0, 10}, {'S', 0, 3590}, {'S', 0, 3605}, {'S', 0, 3700}, {'S', 0, 7000}},
         {800},
         "firstrespat=0 firstrespbreach=3600 resolvedat=0 resolvestart=0 resolvedue=14400 nextresparmed=0 "
         "nextrespdue=0 statresparmed=0 statrespdue=0 resolvebreach=0 nextrespbreach=0"},
        {"a reply made in time but not folded yet: no breach, the reply's time recorded",
         {{'E', 100, 0}, {'S', 0, 10}, {'M', 0, 1800}, {'S', 0, 3700}},
         {},
         "firstrespat=1800 firstrespbreach=0 resolvedat=0 resolvestart=0 resolvedue=14400 nextresparmed=0 "
         "nextrespdue=0 statresparmed=0 statrespdue=0 resolvebreach=0 nextrespbreach=0"},
        {"next response armed only after the first response, and kept at its first arming",
         {{'E', 100, 0}, {'E', 200, 60}, {'E', 300, 120, 100, kAgent}, {'E', 200, 300}, {'E', 200, 600}, {'S', 0, 700}},
         {},
         "firstrespat=120 firstrespbreach=0 resolvedat=0 resolvestart=0 resolvedue=14400 nextresparmed=300 "
         "nextrespdue=2100 statresparmed=120 statrespdue=7320 resolvebreach=0 nextrespbreach=0"},
        {"a reopen restarts the resolution clock",
         {{'E', 100, 0}, {'E', 400, 100, 600}, {'E', 400, 200, 900}, {'S', 0, 300}},
         {},
         "firstrespat=0 firstrespbreach=0 resolvedat=0 resolvestart=200 resolvedue=14600 nextresparmed=0 "
         "nextrespdue=0 statresparmed=0 statrespdue=0 resolvebreach=0 nextrespbreach=0"},
        {"merged: the stamp only",
         {{'E', 100, 0}, {'S', 0, 10}, {'G', 0, 20}, {'S', 0, 3700}},
         {},
         "firstrespat=0 firstrespbreach=3600 resolvedat=0 resolvestart=0 resolvedue=14400 nextresparmed=0 "
         "nextrespdue=0 statresparmed=0 statrespdue=0 resolvebreach=0 nextrespbreach=0"},
        {"next response, resolution and status update overdue",
         {{'E', 100, 0}, {'E', 300, 60, 100, kAgent}, {'E', 200, 120}, {'S', 0, 2000}, {'S', 0, 14500}},
         {810, 850, 820},
         "firstrespat=60 firstrespbreach=0 resolvedat=0 resolvestart=0 resolvedue=14400 nextresparmed=120 "
         "nextrespdue=1920 statresparmed=60 statrespdue=7260 resolvebreach=14400 nextrespbreach=1920"},
        {"a finished ticket: resolved time set, the other clocks disarmed, nothing raised",
         {{'E', 100, 0}, {'E', 300, 60, 100, kAgent}, {'E', 200, 120}, {'E', 400, 180, 600}, {'S', 0, 20000}},
         {},
         "firstrespat=60 firstrespbreach=0 resolvedat=180 resolvestart=0 resolvedue=14400 nextresparmed=0 "
         "nextrespdue=0 statresparmed=0 statrespdue=0 resolvebreach=0 nextrespbreach=0"},
    };
    // The reopen case counts the resolution from the change back at 200, so it is due at 200 +
    // 14400 = 14600. In the overdue case the sweep at 2000 finds just the next response, due at
    // 120 + 1800 = 1920; the sweep at 14500 finds the status update, due at 7260, and the
    // resolution.
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The worker's memory and its stored position are reset together, since the cases share
        // one database and the old position would refer to deleted events.
        this->state_ = SlaWorkerState();
        for (const char* table : {"helvn_s_slarunstate", "helvn_s_slastate", "helvn_s_queryevent", "helvn_s_message",
                                  "helvn_s_webhookdelivery", "helvn_s_agentnotify"})
            ASSERT_TRUE(this->Db().Exec(std::string("DELETE FROM ") + table));
        uint64_t qid = this->Ticket();
        // Drops the lines logged while the ticket was made, because the AUDIT lines are counted
        // below.
        this->ClearLines();
        for (const Step& s : c.steps) {
            if (s.op == 'E') this->Event(qid, s.code, s.at, s.status ? s.status : 100, s.solver);
            if (s.op == 'M') this->AgentMessage(qid, s.at);
            if (s.op == 'S') this->Sweep(s.at);
            // Changes the ticket row without adding an event, so the scan has to notice the merge
            // from the ticket itself.
            if (s.op == 'G')
                ASSERT_TRUE(
                    this->Db().Exec("UPDATE helvn_s_query SET mergedto = 999 WHERE qid = " + std::to_string(qid)));
        }
        EXPECT_EQ(c.breaches, this->Breaches(qid));
        EXPECT_EQ(c.state, this->State(qid, kColumns));
        // Each breach: one delivery to the one webhook, one notification to the agent.
        std::string breachRows = "qid = " + std::to_string(qid) + " AND eventcode >= 800";
        // This holds for cases without a breach as well: the expected counts are then 0, so a
        // stray delivery or notification fails the test.
        EXPECT_EQ((long long)c.breaches.size(), this->Rows("helvn_s_webhookdelivery", breachRows));
        EXPECT_EQ((long long)c.breaches.size(), this->Rows("helvn_s_agentnotify", breachRows + " AND sid = 5"));
        // Each breach also writes one AUDIT line for its ticket.
        EXPECT_EQ((long long)c.breaches.size(), (long long)this->LinesStarting("AUDIT ticket").size());
        this->ClearLines();
    }
}

TYPED_TEST(SlaWorker, FreshEventsWait)
{
    uint64_t qid = this->Ticket();
    this->Event(qid, 100, 1000);
    this->Sweep(1002);  // 2 s old: left for the next sweep
    EXPECT_EQ(0, this->Rows("helvn_s_slastate", "qid = " + std::to_string(qid)));
    // At three seconds the event is old enough and is folded. The wait gives events with lower ids
    // time to be committed first.
    this->Sweep(1003);
    EXPECT_EQ(1, this->Rows("helvn_s_slastate", "qid = " + std::to_string(qid)));
}

TYPED_TEST(SlaWorker, ManyEventsTakeSeveralSweepsAndTheScanWaits)
{
    uint64_t qid = this->Ticket();
    this->Event(qid, 100, 0);
    // 4,100 events the fold reads but ignores.
    for (int batch = 0; batch < 41; batch++) {
        // 41 inserts of 100 rows, which with the creation event makes 4,101 events to read.
        std::string sql = TestFixture::EventInsert();
        for (int i = 0; i < 100; i++)
            sql += (i ? ", " : "") + TestFixture::EventValues(qid, 999, 10, this->StatusOfCode(100), 0);
        ASSERT_TRUE(this->Db().Exec(sql));
    }
    // The first response has been overdue since 3600, yet nothing may be raised while 101 events
    // are unread: one of them could hold the reply or the end of the ticket.
    EXPECT_EQ(-1, this->Sweep(4000));  // 4,000 folded, behind: no scan
    EXPECT_EQ(std::vector<int>{}, this->Breaches(qid));
    // The distance from the lowest id is the number of events passed, as the ids were given out
    // without gaps.
    EXPECT_EQ("4000", this->Db().Value("SELECT lastqeid - (SELECT MIN(qeid) - 1 FROM helvn_s_queryevent) FROM "
                                       "helvn_s_slarunstate"));
    // The clock stands at the same offset, so the breach comes from having caught up and not from
    // more time passing.
    EXPECT_EQ(1, this->Sweep(4000));  // the rest, caught up, then the scan
    EXPECT_EQ(std::vector<int>{800}, this->Breaches(qid));
}

TYPED_TEST(SlaWorker, TwoWorkersRaiseEachBreachOnce)
{
    std::vector<uint64_t> tickets;
    for (int i = 0; i < 12; i++) {
        tickets.push_back(this->Ticket());
        this->Event(tickets.back(), 100, 0);
    }
    // Folds the creation events once, so that both workers start from finished state rows and have
    // just the scan to do.
    this->Sweep(10);
    // The second worker needs a store of its own, with its own connection and its own loaded
    // configuration.
    SupportStore other;
    other.Open(TestFixture::kBackEnd);
    ASSERT_TRUE(hvtest::ConnectLikeTestDb(&this->Db(), other.connection));
    ASSERT_EQ(0, other.LoadConfiguration());
    // Set before the second thread starts, and not through Sweep, which would move the clock while
    // the other worker reads it.
    this->clock_.Set(kT0 + 3700, this->clock_.Ms() + 1000);
    SlaWorkerState a, b;
    int32_t raisedA = 0, raisedB = 0;
    // Two sweeps each: a breach one of them could not take at once (a busy
    // database) is taken by a later sweep, never twice.
    std::thread second([&] {
        for (int i = 0; i < 2; i++) raisedB += ScanSlaBreaches(nullptr, &other, &b);
    });
    // Each thread adds to its own counter; raisedB is read after the join.
    for (int i = 0; i < 2; i++) raisedA += ScanSlaBreaches(nullptr, this->Store(), &a);
    second.join();
    // How the twelve are shared out depends on timing, so the sum is what is checked, and below it
    // the events and deliveries themselves.
    EXPECT_EQ(12, raisedA + raisedB);
    for (uint64_t qid : tickets) EXPECT_EQ(std::vector<int>{800}, this->Breaches(qid));
    EXPECT_EQ(12, this->Rows("helvn_s_webhookdelivery", "eventcode = 800"));
    other.Close();
}

TYPED_TEST(SlaWorker, EventFailingFiveSweepsIsSkipped)
{
    uint64_t qid = this->Ticket();
    this->Event(qid, 100, 0);
    this->Sweep(10);
    this->Event(qid, 400, 100, 600);          // its resolved stamp fails every time
    this->Event(qid, 300, 200, 100, kAgent);  // folded once the first is skipped
    // Hits the statement that stores the resolved time, so the same event fails in each sweep
    // while the rest of the fold works.
    FaultRule rule = MakeRule(FaultKind::Update, "UPDATE helvn_s_slastate SET resolvedat", FaultAction::DriverCode, 1,
                              this->OtherFailureCode());
    // 0 sets no limit on how often the rule fires; the test needs five failures in a row.
    rule.times = 0;
    this->Faults().Add(rule);
    for (int sweep = 0; sweep < 4; sweep++) this->Sweep(300 + sweep);
    // After four failures the reply behind the failing event is still not folded: events are taken
    // in order, and a later one does not overtake.
    EXPECT_EQ("firstrespat=0", this->State(qid, {"firstrespat"}));
    EXPECT_EQ(0u, this->LinesStarting("AUDIT SLA fold").size());
    // The fifth failure reaches the limit: the event is skipped with one AUDIT line, and the same
    // sweep goes on to the next event.
    this->Sweep(310);
    auto audit = this->LinesStarting("AUDIT SLA fold");
    ASSERT_EQ(1u, audit.size());
    EXPECT_NE(std::string::npos, audit[0].find("code 400) failed 5 sweeps in a row - skipped; this ticket's SLA state "
                                               "may be incomplete"));
    // The reply at 200 is now recorded, while the skipped event's resolved time stays missing,
    // which is what the AUDIT line warns of.
    EXPECT_EQ("firstrespat=200 resolvedat=0", this->State(qid, {"firstrespat", "resolvedat"}));
}

TYPED_TEST(SlaWorker, LateCommittedEventIsRefoldedOnce)
{
    if (TestFixture::kBackEnd == DBBackEndSQLite) GTEST_SKIP() << "SQLite has one writer: no commit comes late";
    uint64_t qid = this->Ticket();
    this->Event(qid, 100, 0);
    this->Sweep(10);
    // A second connection holds its event (the lower qeid) uncommitted.
    SupportStore late;
    late.Open(TestFixture::kBackEnd);
    ASSERT_TRUE(hvtest::ConnectLikeTestDb(&this->Db(), late.connection));
    // The id is taken at the insert, but other connections see the row after the commit. The event
    // added below therefore has the higher id and is visible first.
    ASSERT_EQ(0, late.connection->BeginTransaction());
    std::string held =
        TestFixture::EventInsert() + TestFixture::EventValues(qid, 300, 50, this->StatusOfCode(100), kAgent);
    int64_t id = 0;
    ASSERT_EQ(1, late.connection->Insert(held.c_str(), 0, nullptr, &id));
    this->Event(qid, 200, 60);
    // It commits between the page read and the re-check of the range.
    FaultRule commit = MakeRule(FaultKind::Select, "SELECT qeid", FaultAction::CallbackFirst, 2);
    // The page read has seen the second event alone. The commit then lets the re-check of the same
    // ids find one more row, which tells the worker to fold the range again.
    commit.callback = [&] { late.connection->CommitTransaction(); };
    this->Faults().Add(commit);
    // The message goes to standard output, so the capture has to start before the sweep.
    hvtest::StdoutCapture out;
    this->Sweep(100);
    EXPECT_EQ(
        1u, out.LinesWith("SLA handler: 1 late-committing event(s) surfaced in a processed range; re-folding").size());
    // Without the second pass the reply at 50 would be lost, because the stored position had moved
    // beyond its id.
    EXPECT_EQ("firstrespat=50 statresparmed=50", this->State(qid, {"firstrespat", "statresparmed"}));
    // The position ends on the later event, id + 1, so the range was finished and is not read
    // again.
    EXPECT_EQ(std::to_string(id + 1), this->Db().Value("SELECT lastqeid FROM helvn_s_slarunstate"));
    late.Close();
}

// The process ends between the breach stamp and the event: nothing of the
// breach was committed, and the restarted worker raises it exactly once.
TYPED_TEST(SlaWorker, KilledBetweenStampAndEventRaisesOnceAfterRestart)
{
    uint64_t qid = this->Ticket();
    this->Event(qid, 100, 0);
    this->Sweep(10);
    // Set before the fork, so the child's copy of the clock already shows the breach as overdue.
    this->clock_.Set(kT0 + 3700, this->clock_.Ms() + 1000);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child opens its own connection; using the parent's from two processes would mix up
        // their traffic.
        SupportStore store;
        store.Open(TestFixture::kBackEnd);
        if (!hvtest::ConnectLikeTestDb(&this->Db(), store.connection) || store.LoadConfiguration() != 0) _exit(3);
        // _exit ends the child at once, without destructors or a commit, as a kill would. The exit
        // codes tell the outcomes apart: 3 the setup failed, 4 the hook was not reached, 9 the
        // wanted end.
        SetSlaBreachHook([] { _exit(9); });
        SlaWorkerState state;
        ScanSlaBreaches(nullptr, &store, &state);
        _exit(4);  // the hook was not reached
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(9, WEXITSTATUS(status));
    EXPECT_EQ(std::vector<int>{}, this->Breaches(qid));
    // The stamp was written in the same transaction as the event, so it is gone as well. Had it
    // stayed, no later sweep would raise this breach.
    EXPECT_EQ("firstrespbreach=0", this->State(qid, {"firstrespbreach"}));
    // The parent takes the part of the restarted worker: the first sweep raises the breach, the
    // next finds it stamped.
    EXPECT_EQ(1, this->Sweep(3800));
    EXPECT_EQ(0, this->Sweep(3900));
    EXPECT_EQ(std::vector<int>{800}, this->Breaches(qid));
    EXPECT_EQ(1, this->Rows("helvn_s_agentnotify", "eventcode = 800"));
}

// A breach event that cannot be stored is tried in five sweeps, then given up
// with its AUDIT line; nothing half-stored is left behind.
TYPED_TEST(SlaWorker, BreachEventFailingFiveSweepsIsNeverSent)
{
    uint64_t qid = this->Ticket();
    this->Event(qid, 100, 0);
    this->Sweep(10);
    // Fails the notification row, so the event and delivery stored for the same breach have to be
    // undone with it.
    FaultRule rule = MakeRule(FaultKind::Insert, "INSERT INTO helvn_s_agentnotify", FaultAction::DriverCode, 1,
                              this->OtherFailureCode());
    rule.times = 0;
    this->Faults().Add(rule);
    for (int sweep = 0; sweep < 4; sweep++) {
        EXPECT_EQ(0, this->Sweep(3700 + sweep));
        // The stamp is rolled back each time, which is what makes the next sweep find the breach
        // and try again.
        EXPECT_EQ("firstrespbreach=0", this->State(qid, {"firstrespbreach"}));
    }
    EXPECT_EQ(std::vector<int>{}, this->Breaches(qid));
    EXPECT_EQ(0, this->Rows("helvn_s_webhookdelivery", "eventcode = 800"));
    // The fifth failure gives up. It still returns 0, since nothing was raised.
    EXPECT_EQ(0, this->Sweep(3710));
    EXPECT_EQ(1, this->LinesEqual("AUDIT SLA scan: breach event 800 for ticket " + std::to_string(qid) +
                                  " could not be stored 5 sweeps in a row - skipped; it is not sent"));
    this->Faults().Clear();
    // With the fault gone the insert would work, but the breach is not taken up again.
    EXPECT_EQ(0, this->Sweep(3720));
    EXPECT_EQ(std::vector<int>{}, this->Breaches(qid));
    // Giving up leaves the stamp in place without an event, and the stamp is what keeps later
    // sweeps from retrying.
    EXPECT_EQ("firstrespbreach=3600", this->State(qid, {"firstrespbreach"}));
}

}  // namespace
