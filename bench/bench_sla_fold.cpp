// The SLA worker's fold: 10,000 events over 2,000 tickets (created, requester
// reply, agent reply, requester reply, resolved) under a Monday-Friday
// 09:00-17:00 policy, folded by sweeps from an empty state, against raw
// SQLite running the same reads and guarded updates with the same due-time
// arithmetic, same run. And the breach scan over 100,000 states of which
// 1,000 are overdue (merged tickets, so each is stamped without an event).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <time.h>

#include <string>

#include "bench/hv_bench_store.h"
#include "db/hv_support_store.h"
#include "workers/hv_sla_calendar.h"
#include "workers/hv_sla_worker.h"

namespace {

// Prepare seeds the policy and tickets over its own connection, Fixture then has the store load
// them, and ResetEvents puts the event log back to its start before each fold. BM_FoldBySweeps
// drives the worker's FoldSlaEvents until nothing is left. BM_FoldRawSqlite pages through the same
// log by hand: FoldRaw decides which clocks an event moves, EnsureRaw creates the ticket's state
// at the first event that needs one, and Raw holds the prepared statements. BM_ScanOverdue throws
// the states away and writes its own set, then times ScanSlaBreaches. Every timed pass begins with
// a new worker state or a cursor of 0, so nothing carries over from the pass before.
constexpr int kTickets = 2000;
constexpr int kEventsPerTicket = 5;
// Thirty days back keeps all events in the past: the latest, ticket 2000's fifth, is 1,200,000 +
// 14,400 seconds after this, about 14 days, and so some 16 days old.
const int64_t kBase = static_cast<int64_t>(time(nullptr)) - 30 * 86400;

// Accepts several statements parted by semicolons, as ResetEvents uses it; sqlite3_exec stops at
// the first that fails.
bool Run(sqlite3* db, const std::string& sql)
{
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Policy 1 (schedule, targets for every weight), the tickets and the events.
bool Prepare(hvbench::StoreFixture* f)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(f->path.c_str(), &db) != SQLITE_OK) return false;
    sqlite3_busy_timeout(db, 5000);
    // One transaction for the whole seed saves a commit per row. After a failure the && chain
    // skips the rest, COMMIT included, and closing the connection rolls back what was written.
    bool ok = Run(db, "BEGIN") && Run(db, "DELETE FROM helvn_s_slacond") && Run(db, "DELETE FROM helvn_s_slasched");
    std::string sched = "INSERT INTO helvn_s_slasched (adddate, isnotactive, slalotid, isutc, is24x7, isexclude";
    std::string values = ") VALUES (0, 0, 1, 0, 0, 0";
    for (const char* d : {"mon", "tue", "wed", "thu", "fri", "sat", "sun"}) {
        bool weekday = d[0] != 's';
        for (const char* part : {"sched1start", "sched1end", "sched2start", "sched2end"}) {
            sched += std::string(", ") + d + part;
            int v = !weekday ? 0 : part[6] == '1' ? (part[7] == 's' ? 540 : 1020) : 0;
            values += ", " + std::to_string(v);
        }
    }
    ok = ok && Run(db, sched + values + ")");
    // One condition row for each weight. The seconds columns are 0 and the target is held by the
    // display value and its unit alone, for example 4 in unit 35 for the first response.
    for (int w : {10, 20, 30, 40, 50})
        ok = ok && Run(db, "INSERT INTO helvn_s_slacond (adddate, slalotid, priority, firstrespsecs, firstrespdispval, "
                           "firstrespdispunit, solvrespsecs, solvrespdispval, solvrespdispunit, nextrespsecs, "
                           "nextrespdispval, nextrespdispunit, statrespsecs, statrespdispval, statrespdispunit) VALUES "
                           "(0, 1, " +
                               std::to_string(w) + ", 0, 4, 35, 0, 3, 45, 0, 8, 35, 0, 2, 45)");
    // Every column of the ticket table: '' for texts, 0 for numbers, then
    // the few that matter here.
    const TableDesc& table = TableDescOf<QueryRow>();
    // The column list comes from the table's descriptor, so a column added there is filled too. A
    // text type outside the range tested below would get 0 instead of ''.
    for (int t = 1; ok && t <= kTickets; t++) {
        std::string columns, row;
        for (int32_t i = 0; i < table.columnCount; i++) {
            const ColumnDesc& c = table.columns[i];
            std::string name = c.name, v;
            if (name == "qid")
                v = std::to_string(t);
            else if (name == "adddate")
                v = std::to_string(kBase + t * 600);
            else if (name == "qtag")
                v = "'T" + std::to_string(t) + "'";
            else if (name == "deptid" || name == "statusid" || name == "slalotid")
                v = "1";
            else if (name == "priorityid")
                v = "2";
            else if (name == "sid")
                v = "5";
            else
                v = c.type >= ColumnTypeText && c.type <= ColumnTypeAsciiLong ? "''" : "0";
            columns += (i ? ", " : "") + name;
            row += (i ? ", " : "") + v;
        }
        ok = Run(db, "INSERT INTO helvn_s_query (" + columns + ") VALUES (" + row + ")");
    }
    ok = ok && Run(db, "COMMIT");
    sqlite3_close(db);
    return ok;
}

// The events, recorded anew before each run (with the states and cursor gone).
void ResetEvents(sqlite3* db)
{
    Run(db, "BEGIN");
    Run(db, "DELETE FROM helvn_s_queryevent; DELETE FROM helvn_s_slastate; DELETE FROM helvn_s_slarunstate");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO helvn_s_queryevent (qid, adddate, eventcode, status, priority, escalationlevel, "
                       "rating, deptid, solverid, sfirstname, slastname, semail, askerid, afirstname, alastname, "
                       "aemail) VALUES (?, ?, ?, ?, 2, 0, 0, 1, ?, '', '', '', 0, '', '', '')",
                       -1, &st, nullptr);
    const int codes[kEventsPerTicket] = {100, 200, 300, 200, 400};
    // Steps outside, tickets inside: a ticket's events keep their order but lie 2,000 rows apart,
    // so a page of 200 never holds the same ticket twice.
    for (int step = 0; step < kEventsPerTicket; step++)
        for (int t = 1; t <= kTickets; t++) {
            sqlite3_bind_int64(st, 1, t);
            // Ticket 3's third event is at kBase + 1,800 + 7,200. Times do not rise with the row
            // ids: ticket 1's second event is written after ticket 2000's first but is much
            // earlier. A fold must therefore page by qeid, not by adddate.
            sqlite3_bind_int64(st, 2, kBase + t * 600 + step * 3600);
            sqlite3_bind_int(st, 3, codes[step]);
            sqlite3_bind_int(st, 4, step == 4 ? 6 : 1);  // status 6 is Resolved (code 600)
            // Only the agent reply names a solver; FoldRaw ignores a code 300 whose solver is 0.
            sqlite3_bind_int64(st, 5, codes[step] == 300 ? 5 : 0);
            sqlite3_step(st);
            // A stepped statement must be reset before it can be bound again.
            sqlite3_reset(st);
        }
    sqlite3_finalize(st);
    Run(db, "COMMIT");
}

hvbench::StoreFixture* Fixture()
{
    hvbench::StoreFixture* f = hvbench::OpenBenchStore(DBBackEndSQLite, &Prepare);
    // Loading comes after Prepare has run, since the policy rows were written through another
    // connection and the store's lists would not have them otherwise.
    if (f) f->store.LoadConfiguration();
    return f;
}

void BM_FoldBySweeps(benchmark::State& state)
{
    hvbench::StoreFixture* f = Fixture();
    if (!f) return state.SkipWithError("store");
    // A second connection to the same file, used for the resets only; the busy timeout lets it
    // wait up to five seconds for a lock held by the store.
    sqlite3* db = nullptr;
    sqlite3_open(f->path.c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    int64_t folded = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ResetEvents(db);
        state.ResumeTiming();
        SlaWorkerState worker;
        // Starts at 1 so that the loop is entered; FoldSlaEvents then reports through it whether
        // another sweep is needed.
        int32_t behind = 1;
        while (behind) folded += FoldSlaEvents(nullptr, &f->store, &worker, &behind);
    }
    // Each iteration must fold 2,000 x 5 = 10,000 events. A fold that stopped early would look
    // fast, so a different total fails the benchmark.
    if (folded != int64_t(state.iterations()) * kTickets * kEventsPerTicket) state.SkipWithError("not all folded");
    state.SetItemsProcessed(folded);
    sqlite3_close(db);
}
// Measured by the wall clock, because time spent waiting for the disk does not show as processor
// time.
BENCHMARK(BM_FoldBySweeps)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the same work on raw SQLite ----

struct Raw {
    sqlite3* db = nullptr;
    sqlite3_stmt *page, *state, *ticket, *reply, *insert, *firstAt, *disarm, *statClock, *arm, *resolved, *cursor;
    void Prepare(const char* sql, sqlite3_stmt** st) { sqlite3_prepare_v2(db, sql, -1, st, nullptr); }
    Raw(const std::string& path)
    {
        sqlite3_open(path.c_str(), &db);
        sqlite3_busy_timeout(db, 5000);
        // As the store's own connection sets it.
        sqlite3_exec(db, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
        // Pages by key: each read starts after the last qeid folded, so no rows are skipped over
        // again as an OFFSET would do.
        Prepare("SELECT qeid, qid, adddate, eventcode, status, priority, escalationlevel, rating, deptid, solverid, "
                "sfirstname, slastname, semail, askerid, afirstname, alastname, aemail FROM helvn_s_queryevent WHERE "
                "qeid > ? ORDER BY qeid ASC LIMIT ?",
                &page);
        Prepare("SELECT slastateid, adddate, qid, slalotid, prioweight, firstrespdue, firstrespat, firstrespbreach, "
                "resolvedue, resolvedat, resolvebreach, resolvestart, nextresparmed, nextrespdue, nextrespbreach, "
                "statresparmed, statrespdue, statrespbreach, lastcalc FROM helvn_s_slastate WHERE qid = ? ORDER BY "
                "slastateid ASC",
                &state);
        Prepare("SELECT qid, qtag, adddate, aid, deptid, priorityid, statusid, slalotid, sid, mergedto, subject FROM "
                "helvn_s_query WHERE qid = ?",
                &ticket);
        Prepare("SELECT mid, adddate FROM helvn_s_message WHERE qid = ? AND msgtype = 200 AND authorid <> 0 AND "
                "adddate >= ? ORDER BY adddate ASC, mid ASC LIMIT 1",
                &reply);
        Prepare("INSERT INTO helvn_s_slastate (adddate, qid, slalotid, prioweight, firstrespdue, firstrespat, "
                "firstrespbreach, resolvedue, resolvedat, resolvebreach, resolvestart, nextresparmed, nextrespdue, "
                "nextrespbreach, statresparmed, statrespdue, statrespbreach, lastcalc) VALUES (?, ?, ?, ?, ?, 0, 0, "
                "?, 0, 0, ?, 0, 0, 0, 0, 0, 0, ?)",
                &insert);
        // The test on firstrespat lets only the first agent reply set the time; a later one
        // changes no row. The resolved statement guards resolvedat the same way.
        Prepare("UPDATE helvn_s_slastate SET firstrespat = ?, lastcalc = ? WHERE slastateid = ? AND firstrespat = 0",
                &firstAt);
        Prepare("UPDATE helvn_s_slastate SET nextresparmed = 0, nextrespdue = 0, lastcalc = ? WHERE slastateid = ?",
                &disarm);
        Prepare("UPDATE helvn_s_slastate SET statresparmed = ?, statrespdue = ?, lastcalc = ? WHERE slastateid = ?",
                &statClock);
        // An armed clock is not armed again, so it keeps running from the earliest requester
        // message still waiting for an answer.
        Prepare("UPDATE helvn_s_slastate SET nextresparmed = ?, nextrespdue = ?, lastcalc = ? WHERE slastateid = ? "
                "AND nextresparmed = 0",
                &arm);
        Prepare("UPDATE helvn_s_slastate SET resolvedat = ?, lastcalc = ? WHERE slastateid = ? AND resolvedat = 0",
                &resolved);
        Prepare("UPDATE helvn_s_slarunstate SET lastqeid = ? WHERE srsid = ?", &cursor);
    }
    ~Raw()
    {
        // Statements go before the connection: sqlite3_close refuses to close while one of them is
        // still open.
        for (sqlite3_stmt* st : {page, state, ticket, reply, insert, firstAt, disarm, statClock, arm, resolved, cursor})
            sqlite3_finalize(st);
        sqlite3_close(db);
    }
    // Binds numbers, steps once (rows read whole), resets.
    template <class... T> int Step(sqlite3_stmt* st, T... values)
    {
        int i = 1;
        for (int64_t v : {static_cast<int64_t>(values)...}) sqlite3_bind_int64(st, i++, v);
        // Leaves the statement on its row so that the caller can read the columns; the reset is
        // left to Done, which must follow before the statement is used again.
        int rc = sqlite3_step(st);
        return rc;
    }
    void Done(sqlite3_stmt* st) { sqlite3_reset(st); }
};

// The part of a state row that FoldRaw decides by; id is the key of its updates.
struct RawState {
    int64_t id = 0, firstrespat = 0, nextresparmed = 0, nextrespdue = 0, resolvedat = 0;
    int32_t slalotid = 0, weight = 0;
};

bool ReadRawState(Raw& r, int64_t qid, RawState* s)
{
    bool found = r.Step(r.state, qid) == SQLITE_ROW;
    if (found) {
        s->id = sqlite3_column_int64(r.state, 0);
        s->slalotid = sqlite3_column_int(r.state, 3);
        s->weight = sqlite3_column_int(r.state, 4);
        s->firstrespat = sqlite3_column_int64(r.state, 6);
        s->resolvedat = sqlite3_column_int64(r.state, 9);
        s->nextresparmed = sqlite3_column_int64(r.state, 12);
        s->nextrespdue = sqlite3_column_int64(r.state, 13);
        // Fetches every column, though only seven are kept, so that the cost is that of reading a
        // whole row. The same is done for the ticket in EnsureRaw.
        for (int c = 0; c < sqlite3_column_count(r.state); c++) sqlite3_column_int64(r.state, c);
    }
    r.Done(r.state);
    return found;
}

// Returns false when the ticket does not exist; the event is then passed over, though the page
// loop still counts it and moves on.
bool EnsureRaw(Raw& r, SupportStore* store, int64_t qid, RawState* s)
{
    if (ReadRawState(r, qid, s)) return true;
    if (r.Step(r.ticket, qid) != SQLITE_ROW) {
        r.Done(r.ticket);
        return false;
    }
    int64_t added = sqlite3_column_int64(r.ticket, 2);
    uint32_t prio = sqlite3_column_int(r.ticket, 5);
    uint32_t lot = sqlite3_column_int(r.ticket, 7);
    for (int c = 0; c < sqlite3_column_count(r.ticket); c++) sqlite3_column_text(r.ticket, c);
    r.Done(r.ticket);
    int32_t weight = SlaPriorityWeight(store, prio);
    SlaTargets targets;
    ReadSlaTargets(store, lot, weight, &targets);
    // The result is not used: the query is run for its cost, and the new state starts with
    // firstrespat 0 in any case.
    r.Step(r.reply, qid, 0);
    r.Done(r.reply);
    int64_t now = time(nullptr);
    // Due times count from the ticket's creation, not from the event that led here, so a state
    // created late still gets the same deadlines.
    r.Step(r.insert, now, qid, lot, weight, AddBusinessTime(store, lot, added, targets.firstResponse),
           AddBusinessTime(store, lot, added, targets.resolution), added, now);
    r.Done(r.insert);
    // Read back because the updates need the slastateid the database has just given out.
    return ReadRawState(r, qid, s);
}

// For a seeded ticket, with status 6 finished and status 1 not: the creation only makes the state,
// and the message at +1 h arms nothing as no answer was given yet. The agent reply at +2 h sets
// firstrespat and starts the status clock if it has a target. The message at +3 h arms the
// next-response clock from its own time, and resolving at +4 h sets resolvedat and clears both
// clocks.
void FoldRaw(Raw& r, SupportStore* store, int64_t qid, int code, int status, int64_t at, int64_t solver)
{
    RawState s;
    if ((code != 100 && code != 200 && code != 300 && code != 400) || (code == 300 && solver == 0)) return;
    if (!EnsureRaw(r, store, qid, &s)) return;
    SlaTargets targets;
    ReadSlaTargets(store, s.slalotid, s.weight, &targets);
    // Goes into lastcalc only; the clocks themselves count from at, the time of the event.
    int64_t now = time(nullptr);
    bool finished = IsFinishedStatus(store, status);
    if (code == 200 && s.firstrespat != 0 && !finished && s.nextresparmed == 0 && targets.nextResponse > 0) {
        r.Step(r.arm, at, AddBusinessTime(store, s.slalotid, at, targets.nextResponse), now, s.id);
        r.Done(r.arm);
    } else if (code == 300) {
        if (s.firstrespat == 0) r.Step(r.firstAt, at, now, s.id), r.Done(r.firstAt);
        if (s.nextresparmed || s.nextrespdue) r.Step(r.disarm, now, s.id), r.Done(r.disarm);
        if (!finished && targets.statusUpdate > 0)
            r.Step(r.statClock, at, AddBusinessTime(store, s.slalotid, at, targets.statusUpdate), now, s.id),
                r.Done(r.statClock);
    } else if (code == 400 && finished) {
        if (s.resolvedat == 0) r.Step(r.resolved, at, now, s.id), r.Done(r.resolved);
        if (s.nextresparmed || s.nextrespdue) r.Step(r.disarm, now, s.id), r.Done(r.disarm);
        r.Step(r.statClock, 0, 0, now, s.id), r.Done(r.statClock);
    }
}

void BM_FoldRawSqlite(benchmark::State& state)
{
    hvbench::StoreFixture* f = Fixture();
    if (!f) return state.SkipWithError("store");
    Raw r(f->path);
    int64_t folded = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ResetEvents(r.db);
        Run(r.db, "INSERT INTO helvn_s_slarunstate (adddate, lastqeid) VALUES (0, 0)");
        state.ResumeTiming();
        int64_t cursor = 0;
        for (;;) {
            int n = 0;
            int64_t mark = cursor;
            sqlite3_bind_int64(r.page, 1, cursor);
            sqlite3_bind_int(r.page, 2, 200);
            // The page stays open while its events are folded. That works because FoldRaw writes
            // to the state table and not to the event table being read.
            while (sqlite3_step(r.page) == SQLITE_ROW) {
                for (int c = 10; c < 17; c++) sqlite3_column_text(r.page, c);
                FoldRaw(r, &f->store, sqlite3_column_int64(r.page, 1), sqlite3_column_int(r.page, 3),
                        sqlite3_column_int(r.page, 4), sqlite3_column_int64(r.page, 2),
                        sqlite3_column_int64(r.page, 9));
                mark = sqlite3_column_int64(r.page, 0);
                n++;
            }
            sqlite3_reset(r.page);
            // 10,000 events make 50 full pages; the loop ends at the 51st read, which finds
            // nothing.
            if (n == 0) break;
            // The re-check read of the folded range.
            sqlite3_bind_int64(r.page, 1, cursor);
            // One row more than was folded, so the read also takes in the event that follows the
            // range, if there is one.
            sqlite3_bind_int(r.page, 2, n + 1);
            while (sqlite3_step(r.page) == SQLITE_ROW)
                for (int c = 0; c < 17; c++) sqlite3_column_text(r.page, c);
            sqlite3_reset(r.page);
            // The cursor is stored after the page's events are folded; stored earlier, it could
            // point past events whose states were never written.
            r.Step(r.cursor, mark, 1);
            r.Done(r.cursor);
            cursor = mark;
            folded += n;
        }
    }
    state.SetItemsProcessed(folded);
}
BENCHMARK(BM_FoldRawSqlite)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the breach scan ----

void BM_ScanOverdue(benchmark::State& state)
{
    hvbench::StoreFixture* f = Fixture();
    if (!f) return state.SkipWithError("store");
    sqlite3* db = nullptr;
    sqlite3_open(f->path.c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    int64_t now = time(nullptr);
    Run(db, "BEGIN; DELETE FROM helvn_s_slastate; UPDATE helvn_s_query SET mergedto = 1 WHERE qid <= 1000");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO helvn_s_slastate (adddate, qid, slalotid, prioweight, firstrespdue, firstrespat, "
                       "firstrespbreach, resolvedue, resolvedat, resolvebreach, resolvestart, nextresparmed, "
                       "nextrespdue, nextrespbreach, statresparmed, statrespdue, statrespbreach, lastcalc) VALUES (0, "
                       "?, 1, 20, ?, 0, 0, ?, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)",
                       -1, &st, nullptr);
    for (int i = 1; i <= 100000; i++) {
        bool overdue = i <= 1000;  // the merged tickets
        // The overdue states belong to real tickets 1 to 1000, the rest to numbers from 1,001,001
        // up, for which no ticket is seeded.
        sqlite3_bind_int64(st, 1, overdue ? i : 1000000 + i);
        sqlite3_bind_int64(st, 2, overdue ? now - 3600 : now + 86400);
        // The resolution is a week away for all states, so the first response is the only deadline
        // that has passed.
        sqlite3_bind_int64(st, 3, now + 7 * 86400);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    Run(db, "COMMIT");
    int64_t stamped = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Takes the stamps off again, untimed; otherwise the second pass would find nothing left
        // to stamp.
        Run(db, "UPDATE helvn_s_slastate SET firstrespbreach = 0 WHERE firstrespbreach <> 0");
        state.ResumeTiming();
        SlaWorkerState worker;
        ScanSlaBreaches(nullptr, &f->store, &worker);
        state.PauseTiming();
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM helvn_s_slastate WHERE firstrespbreach <> 0", -1, &q, nullptr);
        if (sqlite3_step(q) == SQLITE_ROW) stamped += sqlite3_column_int64(q, 0);
        sqlite3_finalize(q);
        state.ResumeTiming();
    }
    // Each pass must stamp exactly 1,000 states, so 20 iterations must add up to 20,000; stamps on
    // states not yet due would show here as well.
    if (stamped != int64_t(state.iterations()) * 1000) state.SkipWithError("not every overdue state stamped");
    state.counters["overdue"] = 1000;
    sqlite3_close(db);
}
BENCHMARK(BM_ScanOverdue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
