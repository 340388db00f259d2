// Loading a store's configuration cache from SQLite with a large help desk
// (1,000 agents, 20,000 department permission rows), and the linear agent
// lookup over that cache.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "db/hv_config_cache.h"
#include "tests/support/hv_dbu_test_folder.h"

namespace {

// The sid arithmetic below and the cycle in BM_FindCachedAgent both use this count, and 20,000
// permissions over 1,000 agents give 20 rows each.
const int kAgents = 1000;
const int kPermissions = 20000;

// A schema-made SQLite file filled with the agents and permissions once.
struct LargeDesk {
    hvtest::DbuTestFolder folder;
    std::string path;
    bool ok = false;

    LargeDesk()
    {
        path = folder.File("helvn.db");
        SupportStore store;
        store.Open(1);
        ok = store.connection && store.connection->Connect(path.c_str()) == 0 &&
             store.CreateSchema(nullptr, nullptr) == 0;
        // The store is needed only to make the schema; it is closed before the raw connection
        // starts writing to the same file.
        store.Close();
        if (!ok) return;
        sqlite3* db = nullptr;
        ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK;
        // One transaction holds all 21,000 inserts; otherwise SQLite would commit each row
        // separately, which is far slower.
        ok = ok && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
        // Both start as null because a failed step may skip their preparation, and finalizing a
        // null statement does nothing.
        sqlite3_stmt* agent = nullptr;
        sqlite3_stmt* perm = nullptr;
        ok = ok &&
             sqlite3_prepare_v2(
                 db,
                 "INSERT INTO helvn_s_solver (adddate, isnotactive, firstname, lastname, sdesc, loginemail, "
                 "password, displayorder, sflags, authsource) VALUES (0, 0, ?, 'Agent', 'Support agent', ?, "
                 "'0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef', ?, 0, 0)",
                 -1, &agent, nullptr) == SQLITE_OK &&
             sqlite3_prepare_v2(
                 db,
                 "INSERT INTO helvn_s_permissions (adddate, isnotactive, displayorder, sid, deptid, "
                 "allowview, viewonlyfrom, viewonlyto, viewonlyorg, viewonlycf, viewonlyorgname, "
                 "viewonlycfname, viewonlycfvalue, viewonlyassigned, allowassign, allowreply, allownote, "
                 "changepriority, allowescalation, changestatus, changedept, changesla, dolink, dosplit, "
                 "domerge, domove, dodelete, addkb, editkb, publishkb, deletekb, publishpredef, miscperms) "
                 "VALUES (0, 0, ?, ?, ?, 1, 0, 0, 0, 0, '', '', '', 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, "
                 "0, 1, 1, 0, 0, 1, 0)",
                 -1, &perm, nullptr) == SQLITE_OK;
        // Stops at the first failed insert. No sid is given here, yet the permission rows and the
        // lookup benchmark count on ids 1 to 1,000.
        for (int i = 0; ok && i < kAgents; i++) {
            char name[32], mail[48];
            snprintf(name, sizeof name, "Agent%04d", i);
            snprintf(mail, sizeof mail, "agent%04d@example.net", i);
            // SQLITE_TRANSIENT makes SQLite copy the text, since the buffer lives only for this
            // pass.
            sqlite3_bind_text(agent, 1, name, -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(agent, 2, mail, -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(agent, 3, i);
            // A statement must be reset before it can take new values and run again.
            ok = sqlite3_step(agent) == SQLITE_DONE && sqlite3_reset(agent) == SQLITE_OK;
        }
        for (int i = 0; ok && i < kPermissions; i++) {
            sqlite3_bind_int(perm, 1, i);
            // The remainder picks the agent and the quotient the department: row 0 is agent 1 in
            // department 1, row 999 agent 1000 in department 1, row 1000 agent 1 in department 2,
            // and row 19,999 agent 1000 in department 20. No pair occurs twice.
            sqlite3_bind_int64(perm, 2, i % kAgents + 1);
            sqlite3_bind_int(perm, 3, i / kAgents + 1);
            ok = sqlite3_step(perm) == SQLITE_DONE && sqlite3_reset(perm) == SQLITE_OK;
        }
        // Statements go first, because sqlite3_close refuses to close a connection that still has
        // open ones.
        sqlite3_finalize(agent);
        sqlite3_finalize(perm);
        // Skipped after a failure, in which case closing the connection rolls the open transaction
        // back.
        ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(db);
    }
};

LargeDesk& Desk()
{
    // Filled on first use and shared by both benchmarks, so the inserts are paid for once and stay
    // outside the timed loops.
    static LargeDesk desk;
    return desk;
}

// Opening and connecting happen before the loop, so only the repeated loads on one open connection
// are timed.
void BM_LoadConfiguration(benchmark::State& state)
{
    LargeDesk& desk = Desk();
    if (!desk.ok) {
        state.SkipWithError("could not build the database");
        return;
    }
    SupportStore store;
    store.Open(1);
    if (store.connection->Connect(desk.path.c_str()) != 0) {
        state.SkipWithError("could not connect");
        store.Close();
        return;
    }
    for (auto _ : state) {
        if (store.LoadConfiguration() != 0) {
            state.SkipWithError("load failed");
            break;
        }
    }
    state.counters["agents"] = store.solverList.count;
    state.counters["permissions"] = store.permissionsList.count;
    // Counts cached rows as items: with 1,000 agents and 20,000 permissions, one load is 21,000
    // items.
    state.SetItemsProcessed(state.iterations() * (store.solverList.count + store.permissionsList.count));
    store.Close();
}
BENCHMARK(BM_LoadConfiguration)->Unit(benchmark::kMillisecond);

// The per-request agent lookup: a walk of the cached agent list.
void BM_FindCachedAgent(benchmark::State& state)
{
    LargeDesk& desk = Desk();
    SupportStore store;
    store.Open(1);
    // The desk is tested first, so no connection is tried to a database that was not built.
    if (!desk.ok || store.connection->Connect(desk.path.c_str()) != 0 || store.LoadConfiguration() != 0) {
        state.SkipWithError("could not load the cache");
        store.Close();
        return;
    }
    uint64_t sid = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(FindCachedAgent(&store, sid));
        // Steps through 1 to 1,000 and wraps: 999 gives 1000, and 1000 gives 1. As the lookup
        // walks a list, this averages near and far positions instead of timing a single one.
        sid = sid % kAgents + 1;
    }
    store.Close();
}
BENCHMARK(BM_FindCachedAgent);

}  // namespace
