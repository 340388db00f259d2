// bench_progress_fold.cpp - one agent progress sweep of 4,000 events (replies,
// status changes and ratings over 500 tickets and 50 agents) on SQLite and
// MariaDB, against raw SQLite statements doing the same reads per event and
// one row write per agent per page, in the same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <map>
#include <string>

#include "bench/hv_bench_store.h"
#include "store/hv_worker_frame.h"
#include "tests/agent/hv_report_fixture.h"
#include "workers/hv_progress_worker.h"
#include "workers/hv_worker_supervisor.h"

namespace {

constexpr int kTickets = 500;
constexpr int kAgents = 50;
// The 8 is the length of the events table in Prepare. Both folds compare their count with this
// total, so the two must change together.
constexpr int kEvents = kTickets * 8;
constexpr int64_t kStart = 1772438400;  // 2 March 2026, a day long past at every run

// Fills a new store for OpenBenchStore and returns false if a step fails. The agents are committed
// and the configuration loaded before any status is looked up; tickets, replies and events follow
// in a second transaction.
bool Prepare(hvbench::StoreFixture* f)
{
    CDBU* db = f->store.connection;
    bool ok = hvbench::Exec(db, "BEGIN");
    for (int a = 1; ok && a <= kAgents; a++) ok = hvbench::Exec(db, hvtest::AgentSql(a, "A", "B"));
    if (!ok || !hvbench::Exec(db, "COMMIT") || f->store.LoadConfiguration() != 0) return false;
    // Events store a status id, not its code, so each code is translated through the store being
    // seeded.
    auto status = [&](int code) { return static_cast<int32_t>(f->store.FindStatusIdByCode(code)); };
    ok = hvbench::Exec(db, "BEGIN");
    for (int i = 0; ok && i < kTickets; i++) {
        // Tickets go round the agents in turn: tickets 1, 51, 101 and so on belong to agent 1,
        // which gives each agent ten.
        uint64_t qid = static_cast<uint64_t>(i + 1), sid = static_cast<uint64_t>(i % kAgents + 1);
        // Tickets start a minute apart from 08:00 UTC. The last one starts 499 minutes later, at
        // 16:19, so all events fall on one UTC day.
        int64_t t = kStart + i * 60;
        hvtest::TicketSeed seed{qid, t};
        seed.openchtype = 1 + i % 4;
        // The reply is stored at t + 30, the time of the ticket's first 300 event. Its type 200
        // and non-zero author are what the raw firstReply query selects on.
        ok = hvbench::Exec(db, hvtest::TicketSql(seed)) &&
             hvbench::Exec(db, "INSERT INTO helvn_s_message (qid, adddate, msgtype, authorid, firstname, lastname, "
                               "email, chtype, chid, langid, subject, format, content, textcontent, attachcount, "
                               "overflowmid) VALUES (" +
                                   std::to_string(qid) + ", " + std::to_string(t + 30) + ", 200, " +
                                   std::to_string(sid) + ", '', '', '', 1, 0, 0, '', 1, 'x', 'x', 0, 0)");
        // Each ticket gets three replies (300), four status changes (400) and one rating (280).
        // The offsets rise from 30 to 44 seconds, less than the minute between tickets, so
        // insertion order is also time order across the whole table.
        const struct {
            int code, status, rating, dt;
        } events[8] = {{300, 0, 0, 30},   {300, 0, 0, 32}, {300, 0, 0, 34},   {400, 600, 0, 36},
                       {400, 800, 0, 38}, {280, 0, 9, 40}, {400, 900, 0, 42}, {400, 600, 0, 44}};
        // A rating carries no agent, so its sid is 0. That leaves seven of a ticket's eight events
        // counted for an agent.
        for (const auto& e : events)
            ok = ok && hvbench::Exec(db, hvtest::EventSql(qid, t + e.dt, e.code, e.code == 280 ? 0 : sid,
                                                          e.status ? status(e.status) : 0, e.rating));
    }
    return ok && hvbench::Exec(db, "COMMIT");
}

// Removes the agents' rows and the saved cursor, so that the next pass folds from the first event
// again.
void Reset(hvbench::StoreFixture* f)
{
    hvbench::Exec(f->store.connection, "DELETE FROM helvn_s_agentgame");
    hvbench::Exec(f->store.connection, "DELETE FROM helvn_s_gamerunstate");
}

// Shared body of the two store benchmarks. The fixture comes from OpenBenchStore and is not
// released here.
void SweepOn(benchmark::State& state, int backEnd)
{
    hvbench::StoreFixture* f = hvbench::OpenBenchStore(backEnd, Prepare);
    if (!f) return state.SkipWithError("store");
    WorkerSupervisor record;
    InitAgentProgressWorker(&record);
    record.store = &f->store;
    for (auto _ : state) {
        // The deletes are set-up for the pass, so they run with the clock stopped.
        state.PauseTiming();
        Reset(f);
        state.ResumeTiming();
        int caughtUp = 0;
        // A sweep that stopped early would look fast, so any count other than 4,000 ends the
        // benchmark with an error.
        if (FoldAgentProgressEvents(&record, &f->store, &caughtUp) != kEvents)
            return state.SkipWithError("not every event folded");
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}

void BM_ProgressSweepSqlite(benchmark::State& state)
{
    SweepOn(state, DBBackEndSQLite);
}

void BM_ProgressSweepMariaDb(benchmark::State& state)
{
    SweepOn(state, DBBackEndMySQL);
}

// The same reads with hand-written statements: per event the ticket reads its
// rule needs, per page each agent's two reads and one row write.
struct Raw {
    sqlite3* db = nullptr;
    // Prepared once in the constructor, so a pass pays only for reset, bind and step.
    sqlite3_stmt *page, *solver, *game, *firstReply, *ticket, *sla, *recent, *write, *cursor;
    sqlite3_stmt* Prep(const char* sql)
    {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
        return s;
    }
    explicit Raw(const std::string& path)
    {
        sqlite3_open(path.c_str(), &db);
        // The store's connection settings, so that both pay the same for a write.
        sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
        // Each page continues after the last qeid seen instead of using an offset, so later pages
        // don't step over earlier rows. At 200 rows a page, 4,000 events take 20 pages.
        page = Prep("SELECT qeid, qid, adddate, eventcode, status, priority, escalationlevel, rating, deptid, "
                    "solverid, sfirstname, slastname, semail, askerid, afirstname, alastname, aemail FROM "
                    "helvn_s_queryevent WHERE qeid > ? ORDER BY qeid ASC LIMIT 200");
        solver = Prep("SELECT * FROM helvn_s_solver WHERE sid = ?");
        game = Prep("SELECT * FROM helvn_s_agentgame WHERE sid = ? ORDER BY agid ASC");
        firstReply = Prep("SELECT * FROM helvn_s_message WHERE qid = ? AND msgtype = 200 AND authorid <> 0 AND "
                          "adddate >= 0 ORDER BY adddate ASC, mid ASC LIMIT 1");
        ticket = Prep("SELECT * FROM helvn_s_query WHERE qid = ?");
        sla = Prep("SELECT * FROM helvn_s_slastate WHERE qid = ? ORDER BY slastateid ASC");
        recent = Prep("SELECT * FROM helvn_s_queryevent WHERE qid = ? ORDER BY adddate DESC, qeid DESC LIMIT 400");
        // Only three values are bound: the agent, its event count in the page and the page's
        // highest qeid. The rest are constants, since the cost of the write matters here and not
        // its content.
        write = Prep("INSERT OR REPLACE INTO helvn_s_agentgame (sid, adddate, streak_current, streak_best, "
                     "streak_lastday, rec_fastest_fr_secs, rec_fastest_fr_date, rec_bestday_n, rec_bestday_date, "
                     "day_epochday, day_fr_total, day_fr_missed, day_resolutions, hist_worked, hist_missed, badges, "
                     "badge_newest, badge_newest_date, csat_n, csat_sum, res_total, reply_total, kb_total, chmask, "
                     "lastcalc, foldqeid) VALUES (?, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ?, 0, "
                     "0, 0, 0, ?)");
        // An update alone does nothing on an empty table, so BM_RawSqliteFold inserts the row
        // after each Reset.
        cursor = Prep("UPDATE helvn_s_gamerunstate SET lastqeid = ?, lastfold = 1");
    }
    ~Raw()
    {
        // Every statement has to be finalized first, because sqlite3_close refuses to close a
        // connection that still has any.
        for (sqlite3_stmt* s : {page, solver, game, firstReply, ticket, sla, recent, write, cursor})
            sqlite3_finalize(s);
        sqlite3_close(db);
    }
    // Runs one statement for one key to its end, reading every column as text, and returns the
    // number of rows. An UPDATE completes in the first step and returns 0.
    static int Run(sqlite3_stmt* s, long long key)
    {
        // A statement that has been stepped must be reset before it will accept a new binding.
        sqlite3_reset(s);
        sqlite3_bind_int64(s, 1, key);
        int rows = 0;
        while (sqlite3_step(s) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(s); c++) sqlite3_column_text(s, c);
            rows++;
        }
        return rows;
    }
};

void BM_RawSqliteFold(benchmark::State& state)
{
    hvbench::StoreFixture* f = hvbench::OpenBenchStore(DBBackEndSQLite, Prepare);
    if (!f) return state.SkipWithError("store");
    Raw raw(f->path);
    for (auto _ : state) {
        state.PauseTiming();
        Reset(f);
        hvbench::Exec(f->store.connection,
                      "INSERT INTO helvn_s_gamerunstate (adddate, lastqeid, lastfold) VALUES (1, 0, 0)");
        state.ResumeTiming();
        long long cursor = 0;
        int folded = 0;
        // The page count is fixed, with no test for an empty page. If kEvents changes, this must
        // change too; the check after the loop catches a mismatch.
        for (int p = 0; p < 20; p++) {
            sqlite3_reset(raw.page);
            sqlite3_bind_int64(raw.page, 1, cursor);
            // Collected afresh for each page. The first page holds tickets 1 to 25, so it ends
            // with agents 1 to 25 at seven events each, and 25 rows are written.
            std::map<long long, long long> agents;  // sid -> events
            long long high = cursor;
            while (sqlite3_step(raw.page) == SQLITE_ROW) {
                long long qeid = sqlite3_column_int64(raw.page, 0), qid = sqlite3_column_int64(raw.page, 1);
                int code = sqlite3_column_int(raw.page, 3);
                long long sid = sqlite3_column_int64(raw.page, 9);
                for (int c = 10; c < 17; c++) sqlite3_column_text(raw.page, c);
                if (code == 280 || code == 400) Raw::Run(raw.recent, qid);
                if (code == 300) {
                    Raw::Run(raw.firstReply, qid);
                    Raw::Run(raw.sla, qid);
                }
                if (code == 300 || code == 400) Raw::Run(raw.ticket, qid);
                // The agent's two reads happen once per page, at its first event. This test must
                // come before the increment below, which adds the key to the map.
                if (sid && !agents.count(sid)) {
                    Raw::Run(raw.solver, sid);
                    Raw::Run(raw.game, sid);
                }
                if (sid) agents[sid]++;
                // Rows arrive in ascending qeid, so the last one assigned is the highest.
                high = qeid;
                folded++;
            }
            // No transaction is open on this connection, so each row write, and the cursor update
            // after them, commits on its own.
            for (auto& a : agents) {
                sqlite3_reset(raw.write);
                sqlite3_bind_int64(raw.write, 1, a.first);
                sqlite3_bind_int64(raw.write, 2, a.second);
                sqlite3_bind_int64(raw.write, 3, high);
                sqlite3_step(raw.write);
            }
            Raw::Run(raw.cursor, high);
            cursor = high;
        }
        if (folded != kEvents) return state.SkipWithError("raw fold missed events");
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}

}  // namespace

// Wall-clock time is used because waiting for the disk or the database server would not show up as
// CPU time of this process.
BENCHMARK(BM_ProgressSweepSqlite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawSqliteFold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProgressSweepMariaDb)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
