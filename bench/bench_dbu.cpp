// Prepared inserts through CDBU against the same statements sent straight
// through the SQLite C API, in one transaction and in autocommit (WAL,
// synchronous NORMAL).  The pairs differ only by the layer: lock, failure-field
// clearing, UTF-8 scan of the text and the bound value, ParamList binding.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "db/hv_dbu.h"
#include "db/hv_param_list.h"
#include "tests/support/hv_dbu_test_folder.h"

namespace {

// A temporary folder removed with its files afterwards.
using BenchFolder = hvtest::DbuTestFolder;

// An INTEGER PRIMARY KEY is SQLite's rowid, so the inserts can leave id out and still get it back
// as the last inserted rowid.
const char kCreate[] = "CREATE TABLE m (id INTEGER PRIMARY KEY, qid INTEGER, flags INTEGER, body TEXT)";
const char kInsert[] = "INSERT INTO m (qid, flags, body) VALUES (?, ?, ?)";
// The text holds two-byte UTF-8 characters: 50 characters but 52 bytes, and strlen passes the byte
// count to both layers.
const char kBody[] = "Thanks, the printer on floor 3 works again - Grüße";

// Times one insert per pass through CDBU. With transaction set, BEGIN and COMMIT stand outside the
// loop and are not timed; without it each insert is its own transaction and pays for its commit.
void InsertThroughCdbu(benchmark::State& state, bool transaction)
{
    // Declared before db and so destroyed after it: the files go only once the connection object
    // is gone.
    BenchFolder folder;
    CDBU db(DBBackEndSQLite);
    db.repairUtf8 = 1;  // as every store connection
    if (db.Connect(folder.File("bench.db").c_str()) != 0 || db.Update(kCreate, -1, nullptr, nullptr) != 0) {
        state.SkipWithError("could not open the database");
        return;
    }
    if (transaction) db.Update("BEGIN", -1, nullptr, nullptr);
    int64_t n = 0;
    for (auto _ : state) {
        // Built anew in each pass, so the cost of filling and freeing the list is part of the
        // result, as prepare and finalize are on the other side.
        ScopedParamList params;
        ParamListAppendNumber(params.get(), ParamKindInt64, n);
        ParamListAppendNumber(params.get(), ParamKindInt32, 7);
        ParamListAppendBytes(params.get(), ParamKindText, kBody, static_cast<int32_t>(strlen(kBody)));
        int64_t id = 0;
        if (db.Insert(kInsert, -1, params.get(), &id) != 1) state.SkipWithError("insert failed");
        benchmark::DoNotOptimize(id);
        n++;
    }
    if (transaction) db.Update("COMMIT", -1, nullptr, nullptr);
    // Adds a rate to the report: one item is one insert.
    state.SetItemsProcessed(state.iterations());
    db.Shutdown();
}

// The same work straight on the C API: prepare, bind, step, finalize per insert.
void InsertThroughSqlite(benchmark::State& state, bool transaction)
{
    BenchFolder folder;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(folder.File("bench.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        state.SkipWithError("could not open the database");
        // A failed open can still return a handle, which has to be closed.
        sqlite3_close(db);
        return;
    }
    sqlite3_busy_timeout(db, 5000);
    // WAL is recorded in the database file, while synchronous holds only for this connection. Both
    // come before BEGIN, as SQLite cannot switch into WAL inside a transaction.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr);
    if (transaction) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    int64_t n = 0;
    for (auto _ : state) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, kInsert, -1, &statement, nullptr);
        sqlite3_bind_int64(statement, 1, n);
        sqlite3_bind_int64(statement, 2, 7);
        // SQLITE_STATIC makes SQLite use the text without copying it, which is valid because kBody
        // outlives every statement.
        sqlite3_bind_text64(statement, 3, kBody, strlen(kBody), SQLITE_STATIC, SQLITE_UTF8);
        if (sqlite3_step(statement) != SQLITE_DONE) state.SkipWithError("insert failed");
        int64_t id = sqlite3_last_insert_rowid(db);
        benchmark::DoNotOptimize(id);
        // Besides being part of the measured work, this must happen before the close:
        // sqlite3_close refuses while a statement is still open.
        sqlite3_finalize(statement);
        n++;
    }
    if (transaction) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    state.SetItemsProcessed(state.iterations());
    sqlite3_close(db);
}

void BM_CdbuInsert_OneTransaction(benchmark::State& state)
{
    InsertThroughCdbu(state, true);
}
void BM_SqliteApiInsert_OneTransaction(benchmark::State& state)
{
    InsertThroughSqlite(state, true);
}
void BM_CdbuInsert_Autocommit(benchmark::State& state)
{
    InsertThroughCdbu(state, false);
}
void BM_SqliteApiInsert_Autocommit(benchmark::State& state)
{
    InsertThroughSqlite(state, false);
}

// At least two seconds of measuring for each of the four, so both layers are compared under the
// same setting.
BENCHMARK(BM_CdbuInsert_OneTransaction)->MinTime(2.0);
BENCHMARK(BM_SqliteApiInsert_OneTransaction)->MinTime(2.0);
BENCHMARK(BM_CdbuInsert_Autocommit)->MinTime(2.0);
BENCHMARK(BM_SqliteApiInsert_Autocommit)->MinTime(2.0);

}  // namespace
