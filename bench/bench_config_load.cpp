// The control panel's configuration load for its dialogs (connect, table
// check, the cached lists into the editable copy) over a SQLite help desk of
// 500 departments, 2,000 agents and 20,000 permission rows, against raw
// sqlite3 reading the same tables' columns into plain structs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "db/hv_row_types.h"
#include "db/hv_schema_sql.h"
#include "db/hv_support_store.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "tests/support/hv_dbu_test_folder.h"

namespace {

// The tables the load reads, in its order.
std::vector<const TableDesc*> CachedTables()
{
    // The list header is included inside the function body, so each entry it holds expands to one
    // push_back here. The macro uses the Row argument alone and drops field and suffix.
    std::vector<const TableDesc*> tables;
#define HV_CACHED_LIST(Row, field, suffix) tables.push_back(&TableDescOf<Row>());
#include "db/hv_config_cache_lists.h"
    return tables;
}

// Fills count rows of a table: numbers from the row number, texts of a few words.
bool Fill(sqlite3* db, const TableDesc& t, int count)
{
    TextBuffer sql = {};
    // The builder and the bind loop below must agree on the columns: the insert has to name the
    // non-key columns in descriptor order, because the loop numbers its parameters that way.
    BuildRowInsertSql(t, &sql);
    sqlite3_stmt* st = nullptr;
    bool ok = sqlite3_prepare_v2(db, sql.CStr(), -1, &st, nullptr) == SQLITE_OK;
    // The text can go at once because SQLite keeps its own copy of a prepared statement.
    sql.Release();
    for (int n = 1; ok && n <= count; n++) {
        int p = 1;
        for (int32_t c = 0; c < t.columnCount; c++) {
            // A key column takes no parameter and p stays put, so p counts bound columns, not
            // table columns. With a key at c = 0, column 1 binds to parameter 1 and column 2 to
            // parameter 2.
            if (IsKeyColumn(t.columns[c].type)) continue;
            if (IsTextColumn(t.columns[c].type)) {
                std::string text = std::string(t.columns[c].name) + " value of row " + std::to_string(n);
                // SQLITE_TRANSIENT makes SQLite copy the text, which is needed because the string
                // is gone before sqlite3_step runs.
                sqlite3_bind_text(st, p++, text.c_str(), -1, SQLITE_TRANSIENT);
            } else {
                // Every number column of a row gets the same value from 0 to 96: row 96 stores 96,
                // row 97 stores 0 and row 98 stores 1.
                sqlite3_bind_int64(st, p++, n % 97);
            }
        }
        // Without the reset the statement could not take the binds of the next row. The first
        // failure clears ok and ends the loop.
        ok = sqlite3_step(st) == SQLITE_DONE && sqlite3_reset(st) == SQLITE_OK;
    }
    sqlite3_finalize(st);
    return ok;
}

// The store creates the schema and closes before a second, raw connection fills the tables. A
// failure at any step leaves ok false, which both benchmarks check first.
struct Desk {
    hvtest::DbuTestFolder folder;
    std::string path;
    bool ok = false;
    Desk()
    {
        path = folder.File("helvn.db");
        SupportStore store;
        store.Open(1);
        ok = store.connection && store.connection->Connect(path.c_str()) == 0 &&
             store.CreateSchema(nullptr, nullptr) == 0;
        store.Close();
        sqlite3* db = nullptr;
        // One transaction around all 22,500 inserts spares a commit per row.
        ok = ok && sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
             sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
             Fill(db, TableDescOf<DeptRow>(), 500) && Fill(db, TableDescOf<SolverRow>(), 2000) &&
             Fill(db, TableDescOf<PermissionsRow>(), 20000) &&
             sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(db);
    }
};

Desk& SharedDesk()
{
    // Built on the first call and then shared by both benchmarks, so the filling is paid once and
    // is not timed. A desk that failed is not tried again.
    static Desk desk;
    return desk;
}

void BM_LoadConfigurationForDialog(benchmark::State& state)
{
    Desk& desk = SharedDesk();
    if (!desk.ok) return state.SkipWithError("the help desk could not be made");
    PanelModel model;
    model.Init();
    model.OpenStore(1, 0, "", "", "", desk.path.c_str(), 29);
    for (auto _ : state) {
        model.LoadConfigurationForDialog();
        if (!model.configLoaded) return state.SkipWithError(model.message);
    }
    state.counters["permissions"] = model.copy.lists.permissionsList.count;
    model.Release();
}
BENCHMARK(BM_LoadConfigurationForDialog)->Unit(benchmark::kMillisecond);

// Splits a row by kind: numbers and texts each keep column order among themselves, but the
// position in the table is lost.
struct PlainRow {
    std::vector<int64_t> numbers;
    std::vector<std::string> texts;
};

void BM_RawSqliteSameTables(benchmark::State& state)
{
    Desk& desk = SharedDesk();
    if (!desk.ok) return state.SkipWithError("the help desk could not be made");
    const std::vector<const TableDesc*> tables = CachedTables();
    size_t rows = 0;
    for (auto _ : state) {
        sqlite3* db = nullptr;
        // Opening, preparing and closing lie inside the timed loop, so each pass pays for a fresh
        // connection.
        sqlite3_open(desk.path.c_str(), &db);
        std::vector<std::vector<PlainRow>> lists(tables.size());
        // Starts again at zero so the counter reports the rows of one pass, not the sum of all
        // passes.
        rows = 0;
        for (size_t i = 0; i < tables.size(); i++) {
            const TableDesc& t = *tables[i];
            TextBuffer sql = {};
            BuildRowSelectSql(t, &sql);
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db, sql.CStr(), -1, &st, nullptr);
            sql.Release();
            while (sqlite3_step(st) == SQLITE_ROW) {
                PlainRow row;
                for (int32_t c = 0; c < t.columnCount; c++) {
                    if (IsTextColumn(t.columns[c].type))
                        row.texts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                                               (size_t)sqlite3_column_bytes(st, c));
                    else
                        row.numbers.push_back(sqlite3_column_int64(st, c));
                }
                lists[i].push_back(std::move(row));
                rows++;
            }
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        // Keeps the compiler from dropping the lists as unused. They are also freed within the
        // pass, so that cost is timed too.
        benchmark::DoNotOptimize(lists);
    }
    state.counters["rows"] = (double)rows;
}
BENCHMARK(BM_RawSqliteSameTables)->Unit(benchmark::kMillisecond);

}  // namespace
