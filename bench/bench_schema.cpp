// Schema pass on a fresh and on a current SQLite database, and reading
// 100,000 message rows into a row list through the select with retry.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "db/hv_row_types.h"
#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "tests/support/hv_dbu_test_folder.h"

namespace {

// The constructor makes the folder and its run subfolder, and the destructor deletes the tree.
// Each benchmark declares this object before its store, and since locals are destroyed in reverse
// order, the store goes away first.
struct TempFolder {
    std::string path;
    TempFolder()
    {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/hv_bench_schema_XXXXXX";
        if (mkdtemp(pattern)) path = pattern;
        std::string run = path + "/run";
        mkdir(run.c_str(), 0700);
        setenv("HELVN_RUNDIR", run.c_str(), 1);
    }
    ~TempFolder() { hvtest::RemoveTree(path); }
};

// Open has to come first, because the connection pointer is tested after it. Connect reports
// success as 0, so true means the store is ready for CreateSchema.
bool OpenStore(SupportStore* store, const std::string& file)
{
    store->Open(1);
    return store->connection && store->connection->Connect(file.c_str()) == 0;
}

void BM_SchemaPassFresh(benchmark::State& state)
{
    TempFolder folder;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The counter gives each round its own file, fresh0.db, then fresh1.db, so every measured
        // pass starts without an existing schema. Naming and connecting stay off the clock.
        std::string file = folder.path + "/fresh" + std::to_string(n++) + ".db";
        SupportStore store;
        if (!OpenStore(&store, file)) state.SkipWithError("open failed");
        state.ResumeTiming();
        int32_t created = 0;
        // The pass has to report exactly 67 created objects, so a change to the schema that alters
        // this count must change the number here too.
        if (store.CreateSchema(&created, nullptr) != 0 || created != 67) state.SkipWithError("schema pass failed");
        state.PauseTiming();
        store.Close();
        unlink(file.c_str());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SchemaPassFresh)->Unit(benchmark::kMillisecond);

void BM_SchemaPassCurrent(benchmark::State& state)
{
    TempFolder folder;
    SupportStore store;
    // This first pass builds the schema outside the measured loop, so the timed passes find it
    // already current.
    if (!OpenStore(&store, folder.path + "/current.db") || store.CreateSchema(nullptr, nullptr) != 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        // Starting at -1 makes a pass that never writes the count fail the check, which a start
        // value of 0 would hide.
        int32_t created = -1;
        if (store.CreateSchema(&created, nullptr) != 0 || created != 0) state.SkipWithError("schema pass failed");
    }
    store.Close();
}
BENCHMARK(BM_SchemaPassCurrent)->Unit(benchmark::kMillisecond);

void BM_ReadMessageRows(benchmark::State& state)
{
    // Must equal the limit inside the SQL text below, since every read is checked against it.
    const int rows = 100000;
    TempFolder folder;
    std::string file = folder.path + "/messages.db";
    SupportStore store;
    if (!OpenStore(&store, file) || store.CreateSchema(nullptr, nullptr) != 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    sqlite3* raw = nullptr;
    sqlite3_open(file.c_str(), &raw);
    // A single INSERT runs as one transaction, far quicker than 100,000 separate ones. Integer
    // division groups the rows by qid: i = 1 to 9 gives 0, 10 to 19 gives 1, and 100000 gives
    // 10000.
    sqlite3_exec(raw,
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                 "INSERT INTO helvn_s_message (qid, adddate, msgtype, authorid, firstname, lastname, email, chtype, "
                 "chid, langid, subject, format, content, textcontent, attachcount, overflowmid) SELECT i / 10, "
                 "1700000000 + i, 1, 42, 'Anna', 'Example', 'anna@example.test', 1, 1, 0, 'Printer does not print', "
                 "5, '<p>Hello, the printer on the second floor stops after one page.</p>', 'Hello, the printer on "
                 "the second floor stops after one page.', 0, 0 FROM n;",
                 nullptr, nullptr, nullptr);
    sqlite3_close(raw);

    TextBuffer statement = {};
    TextBuffer select = {};
    BuildRowSelectSql(TableDescOf<MessageRow>(), &select);
    statement.AppendCStr(select.CStr());
    statement.AppendCStr(" ORDER BY mid;");
    select.Release();
    ScopedParamList none;
    MessageRowList list;
    for (auto _ : state) {
        if (SelectRowsWithRetry<MessageRow>(store.connection, &statement, none.get(), &list) != rows ||
            list.count != rows)
            state.SkipWithError("read failed");
        // Freeing inside the loop empties the list for the next round, and its cost is part of the
        // measured time.
        FreeMessageRowList(&list);
    }
    // The row count is multiplied by the iterations and divided by the measured time: 10 rounds in
    // 2 seconds give 500,000 rows/s.
    state.counters["rows/s"] = benchmark::Counter(rows, benchmark::Counter::kIsIterationInvariantRate);
    statement.Release();
    store.Close();
}
// Several rounds, so the figure is the steady state and not the first heap growth.
BENCHMARK(BM_ReadMessageRows)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
