// An unchanged configuration save (read the stored lists, compare every row,
// send nothing) over a large help desk in SQLite, against raw SQLite reading
// the same 25 tables column by column. Arg 1: 100 departments, 500 agents,
// 5,000 permissions, 200 webhooks; arg 10: ten times each.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "db/hv_support_store.h"
#include "tests/support/hv_dbu_test_folder.h"

namespace {

// The raw benchmark reads the tables in this order and appends each name directly to its SELECT,
// so the entries must be plain table names.
const char* const kSavedTables[] = {
    "helvn_s_dept",          "helvn_s_solver",           "helvn_s_slalot",
    "helvn_s_solver_email",  "helvn_s_solver_phone",     "helvn_s_solver_residence",
    "helvn_s_permissions",   "helvn_s_supervision",      "helvn_s_cfield_groupname",
    "helvn_s_cfield_def",    "helvn_s_cfield_seloptdef", "helvn_s_channel_email",
    "helvn_s_autoreply",     "helvn_s_slacond",          "helvn_s_slasched",
    "helvn_s_slaschedexc",   "helvn_s_dept_sla",         "helvn_s_aihook",
    "helvn_s_socialchannel", "helvn_s_webhook",          "helvn_s_apitoken",
    "helvn_s_mailrule",      "helvn_s_socialroute",      "helvn_s_authconf",
    "helvn_s_branding",
};

// One database file filled for a given scale. The store makes the schema and closes, then a raw
// connection inserts the rows in one transaction. ok stays true only if every step worked.
struct Desk {
    hvtest::DbuTestFolder folder;
    std::string path;
    bool ok = false;

    explicit Desk(int scale)
    {
        path = folder.File("helvn.db");
        SupportStore store;
        store.Open(1);
        ok = store.connection && store.connection->Connect(path.c_str()) == 0 &&
             store.CreateSchema(nullptr, nullptr) == 0;
        store.Close();
        if (!ok) return;
        sqlite3* db = nullptr;
        ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
             sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
        // Each statement has a single parameter, ?1, the row number from 0, which it may use in
        // several columns. In the permissions, row 0 gets sid 1 and deptid 1, row 499 gets sid 500
        // and deptid 100, and row 500 starts again at 1 and 1. The divisors do not grow with
        // scale, so scale 10 gives each of those sids 100 permission rows instead of 10.
        struct Fill {
            const char* sql;
            int rows;
        } fills[] = {
            {"INSERT INTO helvn_s_dept (adddate, isnotactive, deptname, deptdesc, displayorder, deptflags) "
             "VALUES (1700000000, 0, 'Department ' || ?1, 'Handles the questions of group ' || ?1, ?1, 0)",
             100 * scale},
            {"INSERT INTO helvn_s_solver (adddate, isnotactive, firstname, lastname, sdesc, loginemail, password, "
             "displayorder, sflags, authsource) VALUES (1700000000, 0, 'Agent', 'No ' || ?1, 'Support agent', "
             "'agent' || ?1 || '@example.net', '0123456789abcdef0123456789abcdef0123456789abcdef', ?1, 0, 0)",
             500 * scale},
            {"INSERT INTO helvn_s_permissions (adddate, isnotactive, displayorder, sid, deptid, allowview, "
             "viewonlyfrom, viewonlyto, viewonlyorg, viewonlycf, viewonlyorgname, viewonlycfname, viewonlycfvalue, "
             "viewonlyassigned, allowassign, allowreply, allownote, changepriority, allowescalation, changestatus, "
             "changedept, changesla, dolink, dosplit, domerge, domove, dodelete, addkb, editkb, publishkb, "
             "deletekb, publishpredef, miscperms) VALUES (1700000000, 0, ?1, ?1 % 500 + 1, ?1 % 100 + 1, 1, 0, 0, "
             "0, 0, '', '', '', 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 0, 0, 1, 0)",
             5000 * scale},
            {"INSERT INTO helvn_s_webhook (adddate, isnotactive, name, url, secret, eventmask, deptid) VALUES "
             "(1700000000, 0, 'Hook ' || ?1, 'https://hooks.example.net/in/' || ?1, 'sealed-secret-text', 255, "
             "?1 % 100 + 1)",
             200 * scale},
        };
        for (const Fill& fill : fills) {
            sqlite3_stmt* statement = nullptr;
            // Once ok is false, later statements are not prepared and their pointer stays null,
            // which sqlite3_finalize accepts.
            ok = ok && sqlite3_prepare_v2(db, fill.sql, -1, &statement, nullptr) == SQLITE_OK;
            for (int i = 0; ok && i < fill.rows; i++) {
                sqlite3_bind_int(statement, 1, i);
                // The reset makes the statement ready for the next bind. A failed step ends this
                // loop and, through ok, the remaining fills.
                ok = sqlite3_step(statement) == SQLITE_DONE && sqlite3_reset(statement) == SQLITE_OK;
            }
            sqlite3_finalize(statement);
        }
        ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(db);
    }
};

// Keeps one desk per scale for the whole process, so both benchmarks read the same file and the
// inserts run once per scale.
Desk& DeskOf(int scale)
{
    static std::map<int, std::unique_ptr<Desk>> desks;
    // A new key gives an empty pointer, which the next line fills. A desk whose setup failed stays
    // in the map with ok false and is not built again.
    auto& desk = desks[scale];
    if (!desk) desk.reset(new Desk(scale));
    return *desk;
}

void BM_SaveUnchanged(benchmark::State& state)
{
    Desk& desk = DeskOf((int)state.range(0));
    // store holds the connection and does the saving; edited plays the configuration handed in for
    // saving. Since edited was loaded from the same database and is not touched, the comparison
    // should find no difference.
    SupportStore store, edited;
    store.Open(1);
    if (!desk.ok || store.connection->Connect(desk.path.c_str()) != 0) {
        state.SkipWithError("no database");
        return;
    }
    // edited borrows the connection just for its load. It is set back to null afterwards, so store
    // alone holds it during the saves and closes it at the end.
    edited.connection = store.connection;
    edited.InitLists();
    if (edited.LoadConfiguration() != 0) state.SkipWithError("load failed");
    edited.connection = nullptr;
    for (auto _ : state) {
        // Each pass saves the same unchanged lists again, so the passes do equal work. Loading
        // edited stays outside the timing.
        if (store.SaveConfiguration(&edited) != 0) state.SkipWithError("save failed");
    }
    state.counters["permissions"] = edited.permissionsList.count;
    // Lists first, then the connection: edited has none of its own by now, so clearing it touches
    // memory alone.
    edited.ClearLists();
    store.Close();
}

void BM_RawSqliteRead(benchmark::State& state)
{
    Desk& desk = DeskOf((int)state.range(0));
    sqlite3* db = nullptr;
    if (!desk.ok || sqlite3_open(desk.path.c_str(), &db) != SQLITE_OK) {
        state.SkipWithError("no database");
        return;
    }
    // Adding every value to one sum makes the loop read each column, and DoNotOptimize after the
    // loop keeps the sum, and so the reads, from being removed.
    int64_t sum = 0;
    for (auto _ : state) {
        for (const char* table : kSavedTables) {
            std::string sql = std::string("SELECT * FROM ") + table;
            sqlite3_stmt* statement = nullptr;
            // The statements are compiled anew in every pass, so that cost is part of the measured
            // time, while the connection is opened once before the loop.
            sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
            while (sqlite3_step(statement) == SQLITE_ROW) {
                int columns = sqlite3_column_count(statement);
                for (int c = 0; c < columns; c++) {
                    // A text adds its length in bytes, so its content is fetched but not parsed as
                    // a number. Other values add their integer form, where NULL counts as 0.
                    if (sqlite3_column_type(statement, c) == SQLITE_TEXT)
                        sum += sqlite3_column_bytes(statement, c);
                    else
                        sum += sqlite3_column_int64(statement, c);
                }
            }
            sqlite3_finalize(statement);
        }
    }
    benchmark::DoNotOptimize(sum);
    sqlite3_close(db);
}

// The argument is the scale passed to DeskOf, so 10 means 50,000 permissions. Both benchmarks take
// the same two values and can be compared pair by pair.
BENCHMARK(BM_SaveUnchanged)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSqliteRead)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
