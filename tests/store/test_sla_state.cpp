// SLA state rows on SQLite files and MariaDB: one row per ticket also when two
// stores insert at once, the guarded first-set, arm and breach stamp with
// their read-back after a lost connection, the overdue scan, the stamp's
// compare-and-set, and the event and first-reply reads of the workers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/hv_support_store.h"
#include "store/hv_sla_state.h"
#include "tests/store/hv_ticket_test_input.h"

namespace {

using hvtest::FaultAction;
using hvtest::FaultKind;
using hvtest::MakeRule;

// Runs the SLA state calls of the store against each back end of the typed suite and checks both
// the answers and the columns left in helvn_s_slastate. Helpers create a ticket's row through the
// store, then change or read it with plain SQL, and fault rules make a chosen statement fail or
// lose its connection before or after it ran. The guarded writes share one scale: 1 when the write
// took effect, 0 when the guard or the row did not fit, -1 when the outcome is unknown or the
// arguments are refused. The first test needs no database and compares statement text per dialect.
TEST(SlaStatements, SqlServerTakesTop)
{
    ScopedTextBuffer sql;
    BuildEventsAfterIdSelect(sql.get(), DBBackEndMSSQL, 400);
    EXPECT_STREQ("SELECT TOP 400 qeid, qid, adddate, eventcode, status, priority, escalationlevel, rating, deptid, "
                 "solverid, sfirstname, slastname, semail, askerid, afirstname, alastname, aemail FROM "
                 "helvn_s_queryevent WHERE qeid > ? ORDER BY qeid ASC;",
                 sql.CStr());
    // The same buffer is used again without clearing it, so the builder has to replace the old
    // text; appending would break this comparison.
    BuildEventsAfterIdSelect(sql.get(), DBBackEndSQLite, 400);
    EXPECT_STREQ("SELECT qeid, qid, adddate, eventcode, status, priority, escalationlevel, rating, deptid, solverid, "
                 "sfirstname, slastname, semail, askerid, afirstname, alastname, aemail FROM helvn_s_queryevent WHERE "
                 "qeid > ? ORDER BY qeid ASC LIMIT 400;",
                 sql.CStr());
    // The order by adddate and then mid settles which row a limit of one returns when two replies
    // share a second: the one with the lower mid.
    BuildFirstAgentReplySelect(sql.get(), DBBackEndMSSQL);
    EXPECT_STREQ("SELECT TOP 1 mid, qid, adddate, msgtype, authorid, firstname, lastname, email, chtype, chid, langid, "
                 "subject, format, content, textcontent, attachcount, overflowmid FROM helvn_s_message WHERE qid = ? "
                 "AND msgtype = 200 AND authorid <> 0 AND adddate >= ? ORDER BY adddate ASC, mid ASC;",
                 sql.CStr());
    BuildFirstAgentReplySelect(sql.get(), DBBackEndMySQL);
    EXPECT_STREQ("SELECT mid, qid, adddate, msgtype, authorid, firstname, lastname, email, chtype, chid, langid, "
                 "subject, format, content, textcontent, attachcount, overflowmid FROM helvn_s_message WHERE qid = ? "
                 "AND msgtype = 200 AND authorid <> 0 AND adddate >= ? ORDER BY adddate ASC, mid ASC LIMIT 1;",
                 sql.CStr());
}

// The fixture is built once per back end B. Its base depends on B, so inherited members have to be
// reached through this->.
template <class B> class SlaState : public hvtest::TicketStoreTest<B> {
protected:
    // A row for the ticket with every clock given; the new id.
    uint64_t Create(uint64_t qid, int64_t firstrespdue = 0, int64_t resolvedue = 0)
    {
        SLAStateRow row;
        ClearSLAStateRow(&row);
        row.adddate = 50;
        row.qid = qid;
        row.slalotid = 2;
        row.prioweight = 3;
        row.firstrespdue = firstrespdue;
        row.resolvedue = resolvedue;
        // Differs from the 60 that the guarded writes below bind for lastcalc, so a column reading
        // 60 proves that the write went through.
        row.lastcalc = 50;
        return this->Store()->CreateSlaState(&row);
    }
    // Reads the columns with plain SQL, past the store's own row reader, and joins them with a
    // bar: "firstrespat, lastcalc" gives "100|60". A missing row gives an empty string.
    std::string Col(uint64_t id, const std::string& columns)
    {
        auto rows =
            this->Db().Query("SELECT " + columns + " FROM helvn_s_slastate WHERE slastateid = " + std::to_string(id));
        std::string out;
        for (auto& v : rows.empty() ? std::vector<std::string>{} : rows[0]) out += (out.empty() ? "" : "|") + v;
        return out;
    }
    // ASSERT_TRUE needs a function returning void and leaves just this helper when it fails; the
    // calling test runs on with the row unchanged.
    void Set(uint64_t id, const std::string& assignments)
    {
        ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_slastate SET " + assignments +
                                    " WHERE slastateid = " + std::to_string(id)));
    }
    // Keeps the ids in the order of the scan, because callers compare the whole vector. They are
    // copied out before the list is freed.
    std::vector<uint64_t> Overdue(int64_t t)
    {
        SLAStateRowList rows = {};
        this->Store()->ListOverdueSlaStates(&rows, t);
        std::vector<uint64_t> ids;
        for (SLAStateRowNode* n = rows.first; n; n = n->next) ids.push_back(n->slastateid);
        FreeSLAStateRowList(&rows);
        return ids;
    }
    int32_t FirstSet(uint64_t id, int64_t time)
    {
        // The list follows the placeholders of the statement: the new time, lastcalc, then the row
        // id. The id and time are passed once more beside it, since after a lost connection the
        // row is read back and compared with what was to be written.
        ScopedParamList params;
        // The casts are needed: a braced list in a range-for must have elements of one type, and a
        // plain 60 or an unsigned id would not compile.
        for (int64_t v : {time, int64_t(60), static_cast<int64_t>(id)})
            ParamListAppendNumber(params.get(), ParamKindUInt64, v);
        return UpdateSlaFirstResponseAtIfUnset(this->Connection(), params.get(), id, time);
    }
    // Binds the arming value, the due time, lastcalc 60 and the row id, in that order. The guard
    // lets the write through while nextresparmed is 0, so a second arming gets 0 and leaves the
    // first pair in place.
    int32_t Arm(uint64_t id, int64_t armed, int64_t due)
    {
        ScopedParamList params;
        for (int64_t v : {armed, due, int64_t(60), static_cast<int64_t>(id)})
            ParamListAppendNumber(params.get(), ParamKindUInt64, v);
        return ArmSlaNextResponseIfDisarmed(this->Connection(), params.get(), id, armed, due);
    }
    // A driver code that does not mean a lost connection: SQLite's general error 1, or the MariaDB
    // syntax error 1064. It leads to the path that gives up at once instead of reading back.
    int32_t OtherFailureCode() const { return B::kDialect == SqlDialectSqlite ? 1 : 1064; }
};
TYPED_TEST_SUITE(SlaState, hvtest::StoreBackends, hvtest::StoreBackendNames);

TYPED_TEST(SlaState, OneRowPerTicket)
{
    const uint64_t first = this->Create(77, 100, 200);
    ASSERT_NE(0u, first);
    // A second row for the ticket is refused with id 0, and the different due times show in the
    // next check that the first row was not overwritten.
    EXPECT_EQ(0u, this->Create(77, 999, 999));
    EXPECT_EQ("77|100|200|2|3", this->Col(first, "qid, firstrespdue, resolvedue, slalotid, prioweight"));
    EXPECT_EQ(1, this->Db().Count("helvn_s_slastate"));

    SLAStateRow row;
    ClearSLAStateRow(&row);
    EXPECT_EQ(1, this->Store()->HasSlaState(77, &row));
    EXPECT_EQ(first, row.slastateid);
    EXPECT_EQ(0, this->Store()->HasSlaState(78, &row));
    EXPECT_EQ(1, this->Store()->ReadSlaStateById(nullptr, first, &row));
    EXPECT_EQ(0, this->Store()->ReadSlaStateById(nullptr, first + 1, &row));

    // Two stores insert for one ticket at once: one row, the other refused by
    // the unique ticket key.
    std::vector<std::unique_ptr<SupportStore>> stores;
    for (int i = 0; i < 2; i++) {
        stores.emplace_back(new SupportStore());
        stores.back()->Open(this->kBackEnd);
        // Each thread gets a store with a connection of its own, so the two inserts meet in the
        // database and not inside a shared object.
        ASSERT_TRUE(hvtest::ConnectLikeTestDb(&this->Db(), stores.back()->connection));
    }
    // Each thread writes just the slot of its own index, and the slots are read after both joins,
    // so no lock is needed.
    uint64_t ids[2] = {0, 0};
    int32_t codes[2] = {0, 0};
    std::vector<std::thread> threads;
    // The index is captured by value because the loop changes i while the threads are already
    // running.
    for (int i = 0; i < 2; i++)
        threads.emplace_back([&, i] {
            SLAStateRow r;
            ClearSLAStateRow(&r);
            r.qid = 88;
            r.firstrespdue = 10 + i;
            ids[i] = stores[i]->CreateSlaState(&r);
            // Read straight after the insert, while the failure is still the last one on this
            // connection and before the store is closed.
            codes[i] = stores[i]->connection->LastFailureDriverCode();
        });
    for (auto& t : threads) t.join();
    for (auto& s : stores) s->Close();
    // Compares two booleans: they differ exactly when one insert got an id and the other got 0.
    // Two winners or two losers both fail here.
    EXPECT_NE(ids[0] == 0, ids[1] == 0);
    // Picks the code of the store that got no id: 19 is SQLite's constraint failure and 1062 is
    // MariaDB's duplicate key. This proves that the unique key refused the row and not, for
    // instance, a busy database.
    EXPECT_EQ(this->kBackEnd == DBBackEndSQLite ? 19 : 1062, ids[0] == 0 ? codes[0] : codes[1]);
    EXPECT_EQ("1", this->Db().Value("SELECT COUNT(*) FROM helvn_s_slastate WHERE qid = 88"));

    SLAStateRowList all = {};
    // Counts tickets 77 and 88; the refused inserts left nothing behind.
    EXPECT_EQ(2, this->Store()->ListSlaStates(&all));
    FreeSLAStateRowList(&all);
}

TYPED_TEST(SlaState, CreateLostAfterItWasStoredIsNotRepeated)
{
    // The insert takes effect and the connection is lost afterwards, so the store cannot learn the
    // id from the reply. It has to find the row it wrote and return that row's id.
    this->Faults().Add(MakeRule(FaultKind::Insert, "INSERT INTO helvn_s_slastate", FaultAction::RunThenLose));
    const uint64_t id = this->Create(5, 100);
    EXPECT_NE(0u, id);
    EXPECT_EQ(std::to_string(id), this->Db().Value("SELECT slastateid FROM helvn_s_slastate WHERE qid = 5"));
    EXPECT_EQ(1, this->LinesEqual(
                     "DB insert: the row was already stored before the connection was lost - not inserted again"));
}

TYPED_TEST(SlaState, FirstSetAndArmWinOnce)
{
    const uint64_t id = this->Create(1);
    ASSERT_NE(0u, id);
    EXPECT_EQ(1, this->FirstSet(id, 100));
    EXPECT_EQ(0, this->FirstSet(id, 200));
    EXPECT_EQ("100|60", this->Col(id, "firstrespat, lastcalc"));
    EXPECT_EQ(1, this->Arm(id, 7, 900));
    EXPECT_EQ(0, this->Arm(id, 8, 950));
    EXPECT_EQ("7|900", this->Col(id, "nextresparmed, nextrespdue"));
    // The store's own call obeys the same guard: firstrespat already holds 100, so 300 is turned
    // away with 0.
    EXPECT_EQ(0, this->Store()->SetSlaFirstResponseAt(id, 300));
    EXPECT_EQ(0, this->FirstSet(id + 100, 100));  // no row

    // Resolved once, and cleared again by a restart of the clock.
    ScopedParamList resolved;
    // Bound in the order time, lastcalc, row id, as in FirstSet. The list can serve both calls
    // below because running the statement does not use it up.
    for (int64_t v : {int64_t(400), int64_t(60), static_cast<int64_t>(id)})
        ParamListAppendNumber(resolved.get(), ParamKindUInt64, v);
    EXPECT_EQ(1, UpdateSlaResolvedAtIfUnset(this->Connection(), resolved.get(), id, 400));
    EXPECT_EQ(0, UpdateSlaResolvedAtIfUnset(this->Connection(), resolved.get(), id, 400));
    // The restart writes the new due time 5000 and the start 450 and sets resolvedat back to 0,
    // which opens the guard for a later resolution.
    EXPECT_EQ(1, this->Store()->RestartSlaResolution(id, 5000, 450));
    EXPECT_EQ("0|5000|450", this->Col(id, "resolvedat, resolvedue, resolvestart"));
    EXPECT_EQ(1, this->Store()->DisarmSlaNextResponse(id));
    EXPECT_EQ("0|0", this->Col(id, "nextresparmed, nextrespdue"));
    EXPECT_EQ(0, this->Store()->DisarmSlaNextResponse(id + 100));
}

TYPED_TEST(SlaState, GuardedWritesAfterALostConnection)
{
    const std::string firstSet = "UPDATE helvn_s_slastate SET firstrespat";
    const std::string arm = "UPDATE helvn_s_slastate SET nextresparmed";
    const std::string stamp = "UPDATE helvn_s_slastate SET firstrespbreach";
    struct Case {
        // Start of the statement a rule applies to; the same text selects the call to make and the
        // statements to count.
        std::string prefix;
        FaultAction action;
        // With RunThenLose the read-back finds the wanted value, so one statement is enough for a
        // 1. With LoseUnrun it finds the column still unset, so the statement is sent a second
        // time and the count is 2.
        int32_t result;
        int statements;  // guarded statements that reached the server
        std::string columns, stored;
    } cases[] = {
        {firstSet, FaultAction::RunThenLose, 1, 1, "firstrespat", "123"},  // applied: the row says so
        {firstSet, FaultAction::LoseUnrun, 1, 2, "firstrespat", "123"},    // not applied: once more
        {arm, FaultAction::RunThenLose, 1, 1, "nextresparmed, nextrespdue", "9|900"},
        {arm, FaultAction::LoseUnrun, 1, 2, "nextresparmed, nextrespdue", "9|900"},
        {stamp, FaultAction::RunThenLose, 1, 1, "firstrespbreach, lastcalc", "100|70"},
        {stamp, FaultAction::LoseUnrun, 1, 2, "firstrespbreach, lastcalc", "100|70"},
    };
    uint64_t qid = 10;
    for (const Case& c : cases) {
        // A new ticket per case, so no value left by the case before can close the guard.
        const uint64_t id = this->Create(qid++, 100);
        // Resets the counts along with the rules. Without it the second firstSet case would count
        // three statements instead of two.
        this->Faults().Clear();
        this->Faults().Add(MakeRule(FaultKind::Update, c.prefix, c.action));
        int32_t result = c.prefix == firstSet ? this->FirstSet(id, 123)
                         : c.prefix == arm    ? this->Arm(id, 9, 900)
                                              : this->Store()->RecordFirstResponseBreach(id, 100, 70);
        EXPECT_EQ(c.result, result) << c.prefix << static_cast<int>(c.action);
        EXPECT_EQ(c.statements, this->Faults().Count(FaultKind::Update, c.prefix)) << c.prefix;
        EXPECT_EQ(c.stored, this->Col(id, c.columns)) << c.prefix;
    }

    // Lost twice with the row still unset: unknown, -1.
    const uint64_t id = this->Create(qid++);
    this->Faults().Clear();
    hvtest::FaultRule twice = MakeRule(FaultKind::Update, firstSet, FaultAction::LoseUnrun);
    // Covers the first try and its one repeat. FirstSet is lost, reads 0, tries again and is lost
    // again; it then stops with -1 and makes no third try.
    twice.times = 2;
    this->Faults().Add(twice);
    EXPECT_EQ(-1, this->FirstSet(id, 123));
    EXPECT_EQ("0", this->Col(id, "firstrespat"));

    // Lost, and another writer's value is found: 0.
    this->Faults().Clear();
    hvtest::FaultRule other = MakeRule(FaultKind::Update, firstSet, FaultAction::LoseUnrun);
    this->Faults().Add(other);
    // Set does not go through the store's connection, so it does not use up the rule although its
    // statement begins with the same text. FirstSet then loses its connection, reads back 555
    // instead of 123 and reports that another writer won.
    this->Set(id, "firstrespat = 555");
    EXPECT_EQ(0, this->FirstSet(id, 123));
    EXPECT_EQ("555", this->Col(id, "firstrespat"));

    // Any other failure: -1 without a read-back.
    this->Faults().Clear();
    this->Faults().Add(MakeRule(FaultKind::Update, arm, FaultAction::DriverCode, 1, this->OtherFailureCode()));
    EXPECT_EQ(-1, this->Arm(id, 9, 900));
    // The read-back would begin with this text, so a count of 0 shows that the plain failure was
    // not followed by one.
    EXPECT_EQ(0, this->Faults().Count(FaultKind::Select, "SELECT slastateid"));
}

TYPED_TEST(SlaState, OverdueScan)
{
    // A clock is overdue when its due time lies strictly before now: 900 counts and 1000 does not.
    const int64_t now = 1000;
    struct Case {
        const char* what;
        // Put on a row whose clocks are all 0. The first response and resolution clocks stop once
        // their answer time is set, the other two run while their armed column is not 0, and a due
        // time of 0 means no deadline.
        std::string set;
        bool overdue;
    } cases[] = {
        {"first response due", "firstrespdue = 900", true},
        {"first response answered", "firstrespdue = 900, firstrespat = 950", false},
        {"first response due later", "firstrespdue = 1000", false},
        {"resolution due", "resolvedue = 900", true},
        {"resolution done", "resolvedue = 900, resolvedat = 950", false},
        {"next response armed", "nextresparmed = 1, nextrespdue = 900", true},
        {"next response disarmed", "nextresparmed = 0, nextrespdue = 900", false},
        {"status update armed", "statresparmed = 1, statrespdue = 900", true},
        {"status update disarmed", "statresparmed = 0, statrespdue = 900", false},
        {"status update due 0", "statresparmed = 1, statrespdue = 0", false},
        {"next response stamped", "nextresparmed = 1, nextrespdue = 900, nextrespbreach = 900", false},
    };
    // Filled in the order of creation, so the comparison also requires the scan to return the rows
    // in that order.
    std::vector<uint64_t> expected;
    uint64_t qid = 1;
    for (const Case& c : cases) {
        const uint64_t id = this->Create(qid++);
        this->Set(id, c.set);
        if (c.overdue) expected.push_back(id);
    }
    EXPECT_EQ(expected, this->Overdue(now));

    // A breach stamp takes the row out; a due time moved into the past again
    // brings it back.
    const uint64_t first = expected[0];
    EXPECT_EQ(1, this->Store()->RecordFirstResponseBreach(first, 900, now));
    // The stamp already holds 900, so the second call changes nothing, and lastcalc stays at 1000
    // instead of moving to 1005.
    EXPECT_EQ(0, this->Store()->RecordFirstResponseBreach(first, 900, now + 5));
    EXPECT_EQ("900|1000", this->Col(first, "firstrespbreach, lastcalc"));
    EXPECT_EQ(std::vector<uint64_t>(expected.begin() + 1, expected.end()), this->Overdue(now));
    // The stamp remembers the due time it was made for. It still says 900 while the clock now says
    // 950, so the deadline is a new one and the row is overdue again without the stamp being
    // cleared.
    EXPECT_EQ(1, this->Store()->SetSlaDueTimes(first, 4, 1, 950, 0, 0, 0));
    EXPECT_EQ("4|1|950", this->Col(first, "slalotid, prioweight, firstrespdue"));
    EXPECT_EQ(expected, this->Overdue(now));
    EXPECT_EQ(0, this->Store()->SetSlaDueTimes(first + 1000, 4, 1, 950, 0, 0, 0));

    // The status-update clock set through the store.
    const uint64_t fresh = this->Create(qid++);
    EXPECT_EQ(1, this->Store()->SetSlaStatusUpdateClock(fresh, 3, 990));
    // The newest row comes last in the scan, so back() has to be the ticket just armed with 990,
    // which is before 1000.
    EXPECT_EQ(fresh, this->Overdue(now).back());

    // A scan that cannot read answers 0, as when nothing is overdue.
    this->Faults().Add(
        MakeRule(FaultKind::Select, "SELECT slastateid", FaultAction::DriverCode, 1, this->OtherFailureCode()));
    SLAStateRowList rows = {};
    EXPECT_EQ(0, this->Store()->ListOverdueSlaStates(&rows, now));
    EXPECT_EQ(0, rows.count);
}

TYPED_TEST(SlaState, BreachStampCompareAndSet)
{
    const uint64_t id = this->Create(1, 0, 500);
    // Stamps due time 500 at time 600. The stamp equals the due time, so the scan leaves the row
    // out although 500 is long past.
    ASSERT_EQ(1, this->Store()->RecordResolutionBreach(id, 500, 600));
    EXPECT_TRUE(this->Overdue(1000).empty());
    // The swap expects 499 but the column holds 500, so it answers 0 and neither the stamp nor
    // lastcalc moves.
    EXPECT_EQ(0, this->Store()->SwapSlaBreachStamp(id, SlaBreachResolution, 499, 0));
    EXPECT_EQ("500|600", this->Col(id, "resolvebreach, lastcalc"));
    // Putting the stamp back to 0 makes the row overdue again, so another scan can pick it up.
    // lastcalc keeps 600, since the swap writes just the stamp.
    EXPECT_EQ(1, this->Store()->SwapSlaBreachStamp(id, SlaBreachResolution, 500, 0));  // claim released
    EXPECT_EQ("0|600", this->Col(id, "resolvebreach, lastcalc"));
    EXPECT_EQ(std::vector<uint64_t>{id}, this->Overdue(1000));

    EXPECT_EQ(-1, this->Store()->SwapSlaBreachStamp(0, SlaBreachResolution, 0, 1));
    // 5 names none of the clocks, so the call is refused with -1 instead of the 0 that a swap that
    // does not fit would give. The same holds for row id 0 above and clock 0 below.
    EXPECT_EQ(-1, this->Store()->SwapSlaBreachStamp(id, 5, 0, 1));
    EXPECT_EQ(-1, RecordSlaBreachStamp(this->Connection(), 0, id, 1, 1));
    // The row has no due time on this clock or the next, yet both stamps are stored: the value
    // passed in is taken as it is and not checked against the due column.
    EXPECT_EQ(1, this->Store()->RecordNextResponseBreach(id, 7, 1));
    EXPECT_EQ(1, this->Store()->RecordStatusUpdateBreach(id, 8, 1));
    EXPECT_EQ("7|8", this->Col(id, "nextrespbreach, statrespbreach"));

    // A swap that loses its connection is not repeated.
    this->Faults().Clear();
    this->Faults().Add(
        MakeRule(FaultKind::Update, "UPDATE helvn_s_slastate SET resolvebreach", FaultAction::LoseUnrun));
    // The stamp is 0 since the release above, so this swap would have fitted; the -1 comes from
    // the lost connection alone. Unlike the Record calls, the swap makes one attempt and leaves
    // the caller with an unknown outcome.
    EXPECT_EQ(-1, this->Store()->SwapSlaBreachStamp(id, SlaBreachResolution, 0, 500));
    EXPECT_EQ(1, this->Faults().Count(FaultKind::Update, "UPDATE helvn_s_slastate SET resolvebreach"));
}

TYPED_TEST(SlaState, WorkerReads)
{
    SLARunStateRow run;
    ClearSLARunStateRow(&run);
    EXPECT_EQ(0, this->Store()->ReadSlaRunState(&run));
    ASSERT_TRUE(this->Db().Exec("INSERT INTO helvn_s_slarunstate (adddate, lastqeid) VALUES (1, 41)"));
    // A second row with a higher lastqeid shows which one counts: the row stored first is read,
    // giving 41 and not 99.
    ASSERT_TRUE(this->Db().Exec("INSERT INTO helvn_s_slarunstate (adddate, lastqeid) VALUES (2, 99)"));
    EXPECT_EQ(1, this->Store()->ReadSlaRunState(&run));
    EXPECT_EQ(41u, run.lastqeid);

    const uint64_t qid = this->CreateSimple();
    // Creating a ticket stores one event, so the second ticket gives the reads below a later event
    // to find.
    ASSERT_NE(0u, this->CreateSimple());
    QueryEventRowList events = {};
    // The arguments are the last id seen and the limit. A limit of 0 answers without sending a
    // statement, which the count on the next line confirms.
    EXPECT_EQ(0, this->Store()->ListTicketEventsAfterId(&events, 0, 0));
    EXPECT_EQ(0, this->Faults().Count(FaultKind::Select, "SELECT qeid"));
    EXPECT_EQ(1, this->Store()->ListTicketEventsAfterId(&events, 0, 1));
    ASSERT_EQ(1, events.count);
    const uint64_t firstEvent = events.first->qeid;
    // Passing the filled list again is allowed: the call replaces its rows, so first is now the
    // later event and not the one read before.
    EXPECT_EQ(1, this->Store()->ListTicketEventsAfterId(&events, firstEvent, 5));
    const uint64_t newest = events.first->qeid;
    EXPECT_GT(newest, firstEvent);
    EXPECT_EQ(0, this->Store()->ListTicketEventsAfterId(&events, newest, 5));
    FreeQueryEventRowList(&events);

    // Only agent replies with an author count; two in one second give that second.
    ScopedTextBuffer text("x");
    SupportStore* s = this->Store();
    ASSERT_NE(0u, s->InsertTicketMessage(qid, 300, 5, "Bo", "", "", text.get(), 0, 0, 2000));   // note
    ASSERT_NE(0u, s->InsertTicketMessage(qid, 100, 0, "Ann", "", "", text.get(), 0, 0, 2000));  // requester
    ASSERT_NE(0u, s->InsertTicketMessage(qid, 200, 0, "Bot", "", "", text.get(), 0, 0, 2001));  // system
    ASSERT_NE(0u, s->InsertTicketMessage(qid, 200, 5, "Bo", "", "", text.get(), 0, 0, 2003));
    ASSERT_NE(0u, s->InsertTicketMessage(qid, 200, 6, "Cy", "", "", text.get(), 0, 0, 2003));
    // Starts at a value no call returns, so a call that leaves it alone would show.
    int64_t at = -1;
    // The note, the requester's message and the reply with author 0 are later than 1999 too, but
    // they do not count, so the answer is 2003 and not 2000 or 2001.
    EXPECT_EQ(1, s->FindFirstAgentReplySince(qid, 1999, &at));
    EXPECT_EQ(2003, at);
    // When nothing is found the time is set to 0, so the 2003 from the call before does not
    // linger.
    EXPECT_EQ(0, s->FindFirstAgentReplySince(qid, 2004, &at));
    EXPECT_EQ(0, at);
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_message SET adddate = 5 WHERE authorid = 6"));
    EXPECT_EQ(1, s->FindFirstAgentReplySince(qid, -7, &at));  // before 1970 reads as 0
    EXPECT_EQ(5, at);
}

}  // namespace
