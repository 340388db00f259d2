// The chat console's heartbeat against raw SQLite running the same statements,
// same run: 20 agents' heartbeats (presence, the two expiry updates, the
// waiting list and its visibility count) with 200 waiting chats, half of the
// agents restricted to one of three departments.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "agent/hv_chat_console.h"
#include "bench/hv_bench_store.h"

namespace {

// Times a round of twenty agent heartbeats in two ways: through RecordAgentHeartbeat on the store,
// and through four prepared statements stepped directly on the database file. Prepare seeds the
// rows by SQL on a connection of its own, loads the store's configuration and then sends one
// heartbeat per agent before any timing. Both benchmarks use kNow as the current time, and the
// seeded chats carry it as their last activity, so no chat ages past a cutoff however long the run
// lasts. An iteration is a whole round, while the item count and counters are per heartbeat.
const int64_t kNow = 1765600000;
const int kAgents = 20;

// Runs a script of statements on the store's SQLite file (the store's own
// statement runner takes one statement at a time).
bool RunScript(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    // Runs after a failure too: sqlite3_open usually yields a handle even when it fails, and
    // closing a null handle does nothing.
    sqlite3_close(db);
    return ok;
}

bool Prepare(hvbench::StoreFixture* f)
{
    // One transaction around the whole script spares SQLite a separate commit for every row.
    std::string sql = "BEGIN;";
    for (int d = 1; d <= 3; d++)
        sql += "INSERT INTO helvn_s_dept (deptid, adddate, isnotactive, deptname, deptdesc, displayorder, deptflags) "
               "VALUES (" +
               std::to_string(100 + d) + ", 0, 0, 'D" + std::to_string(d) + "', '', " + std::to_string(d) + ", 0);";
    for (int a = 1; a <= kAgents; a++) {
        sql += "INSERT INTO helvn_s_solver (sid, adddate, isnotactive, firstname, lastname, sdesc, loginemail, "
               "password, displayorder, sflags, authsource) VALUES (" +
               std::to_string(a) + ", 0, 0, 'A', 'B', '', 'a" + std::to_string(a) + "@x.org', '', " +
               std::to_string(a) + ", 0, 0);";
        // Even-numbered agents get one permission row, for department 101 + a % 3: agent 2 gets
        // 103, agent 4 gets 102, agent 6 gets 101. Odd-numbered agents get no row.
        if (a % 2 == 0)
            sql += "INSERT INTO helvn_s_permissions (adddate, isnotactive, displayorder, sid, deptid, allowview, "
                   "viewonlyfrom, viewonlyto, viewonlyorg, viewonlycf, viewonlyorgname, viewonlycfname, "
                   "viewonlycfvalue, viewonlyassigned, allowassign, allowreply, allownote, changepriority, "
                   "allowescalation, changestatus, changedept, changesla, dolink, dosplit, domerge, domove, dodelete, "
                   "addkb, editkb, publishkb, deletekb, publishpredef, miscperms) VALUES (0, 0, 1, " +
                   std::to_string(a) + ", " + std::to_string(101 + a % 3) +
                   ", 1, 0, 0, 0, 0, '', '', '', 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0);";
    }
    for (int c = 0; c < 200; c++)
        sql += "INSERT INTO helvn_s_chatsession (adddate, lastactive, vistoken, aid, qid, deptid, claimedsid, state, "
               "visname, visemail, botturnat) VALUES (" +
               std::to_string(kNow) + ", " + std::to_string(kNow) + ", 'tok" + std::to_string(c) + "', 0, 0, " +
               std::to_string(c % 4 == 0 ? 0 : 100 + c % 3) + ", 0, 0, 'Visitor " + std::to_string(c) + "', 'v" +
               std::to_string(c) + "@example.org', 0);";
    sql += "COMMIT;";
    if (!RunScript(f->path, sql)) return false;
    // The rows came in over another connection, so the configuration is loaded only once they are
    // committed.
    if (f->store.LoadConfiguration() != 0) return false;
    // The raw benchmark's presence statement is a plain UPDATE, which would change nothing for an
    // agent without a row.
    for (int a = 1; a <= kAgents; a++) RecordAgentHeartbeat(&f->store, (uint64_t)a, 1, kNow);  // presence rows
    return true;
}

void BM_ChatHeartbeat(benchmark::State& state)
{
    hvbench::StoreFixture* f = hvbench::OpenBenchStore(DBBackEndSQLite, Prepare);
    if (!f) return state.SkipWithError("store");
    int64_t seen = 0;
    for (auto _ : state)
        for (int a = 1; a <= kAgents; a++) seen += RecordAgentHeartbeat(&f->store, (uint64_t)a, 1, kNow);
    // The sum of what the calls returned, divided by rounds times agents, gives the average for
    // one heartbeat.
    state.counters["visible_per_heartbeat"] = (double)seen / (double)(state.iterations() * kAgents);
    state.SetItemsProcessed(state.iterations() * kAgents);
}
BENCHMARK(BM_ChatHeartbeat)->Unit(benchmark::kMillisecond);

void BM_RawHeartbeatStatements(benchmark::State& state)
{
    hvbench::StoreFixture* f = hvbench::OpenBenchStore(DBBackEndSQLite, Prepare);
    if (!f) return state.SkipWithError("store");
    sqlite3* db = nullptr;
    sqlite3_open(f->path.c_str(), &db);
    // The store keeps its own connection to this file, so a lock held there makes these statements
    // wait up to 5 seconds instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt *presence = nullptr, *expire = nullptr, *bot = nullptr, *waiting = nullptr;
    sqlite3_prepare_v2(db, "UPDATE helvn_s_agentpresence SET laststamp = ?, status = ? WHERE sid = ?;", -1, &presence,
                       nullptr);
    sqlite3_prepare_v2(
        db, "UPDATE helvn_s_chatsession SET state = ? WHERE state = ? AND claimedsid = 0 AND lastactive < ?;", -1,
        &expire, nullptr);
    sqlite3_prepare_v2(db,
                       "UPDATE helvn_s_chatsession SET state = ? WHERE state = ? AND botturnat > 0 AND botturnat < ?;",
                       -1, &bot, nullptr);
    sqlite3_prepare_v2(db,
                       "SELECT sessid, adddate, lastactive, vistoken, aid, qid, deptid, claimedsid, state, visname, "
                       "visemail, botturnat FROM helvn_s_chatsession WHERE state = ? AND claimedsid = 0 AND "
                       "lastactive >= ? ORDER BY sessid DESC;",
                       -1, &waiting, nullptr);
    int64_t seen = 0;
    for (auto _ : state) {
        for (int a = 1; a <= kAgents; a++) {
            sqlite3_bind_int64(presence, 1, kNow);
            sqlite3_bind_int(presence, 2, 1);
            sqlite3_bind_int64(presence, 3, a);
            sqlite3_step(presence);
            // A statement must be reset before it is bound again, or the next round's binds would
            // fail with SQLITE_MISUSE.
            sqlite3_reset(presence);
            sqlite3_bind_int(expire, 1, 3);
            sqlite3_bind_int(expire, 2, 0);
            // Chats silent for more than 300 seconds would go from state 0 to 3. The seeded ones
            // were last active at kNow, so the search is paid for but no row changes, and each
            // round finds the same 200 chats waiting.
            sqlite3_bind_int64(expire, 3, kNow - 300);
            sqlite3_step(expire);
            sqlite3_reset(expire);
            sqlite3_bind_int(bot, 1, 0);
            sqlite3_bind_int(bot, 2, 4);
            // This one matches nothing either, since the seeded chats have botturnat 0 and are not
            // in state 4.
            sqlite3_bind_int64(bot, 3, kNow - 120);
            sqlite3_step(bot);
            sqlite3_reset(bot);
            sqlite3_bind_int(waiting, 1, 0);
            sqlite3_bind_int64(waiting, 2, kNow - 300);
            while (sqlite3_step(waiting) == SQLITE_ROW) {
                // Fetching all twelve columns as text makes SQLite produce every value, and
                // DoNotOptimize keeps the compiler from dropping the reads.
                for (int c = 0; c < 12; c++) benchmark::DoNotOptimize(sqlite3_column_text(waiting, c));
                seen++;
            }
            sqlite3_reset(waiting);
        }
    }
    // Statements are finalized before the close, because sqlite3_close refuses with SQLITE_BUSY
    // while any are left.
    for (sqlite3_stmt* s : {presence, expire, bot, waiting}) sqlite3_finalize(s);
    sqlite3_close(db);
    state.counters["rows_per_heartbeat"] = (double)seen / (double)(state.iterations() * kAgents);
    state.SetItemsProcessed(state.iterations() * kAgents);
}
BENCHMARK(BM_RawHeartbeatStatements)->Unit(benchmark::kMillisecond);

}  // namespace
