// MySQL/MariaDB back end beside SQLite: latency of one prepared insert and of
// one prepared select by key over loopback TCP, and reading 100,000 rows into a
// row list through the row readers (rows per second). The MariaDB server is a
// private one on 127.0.0.1, started for this run and stopped by PID at exit;
// the SQLite file lives in a temporary folder.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "db/hv_dbu.h"
#include "db/hv_param_list.h"
#include "db/hv_row_types.h"
#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "db/hv_sqlite_readers.h"
#include "db/mysql/hv_mysql_readers.h"

// The benchmark programs do not link the test support library; the server
// helper is compiled in here.
#include "tests/support/hv_mariadb_server.cpp"

namespace {

// The SQL texts in Prepare spell out 100000 themselves, so a change here must be made there as
// well; BM_Read100kRows fails if the counts differ.
const int kRows = 100000;

// Owns one open database and, for SQLite, its folder. The destructor shuts the connection first
// and only then deletes the files beneath it.
struct Fixture {
    std::unique_ptr<CDBU> db;
    std::string error;
    std::string folder;  // SQLite only
    ~Fixture()
    {
        if (db) db->Shutdown();
        if (!folder.empty())
            nftw(
                folder.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
                FTW_DEPTH | FTW_PHYS);
    }
};

bool Run(CDBU* db, const std::string& sql)
{
    // Only a negative result is a failure, so a statement that changes no rows, such as CREATE
    // TABLE, passes with 0.
    return db->Update(sql.c_str(), -1, nullptr, nullptr) >= 0;
}

// helvn_s_asker with kRows rows, and a table for the insert benchmark.
bool Prepare(Fixture* f, SqlDialect dialect)
{
    CDBU* db = f->db.get();
    const TableDesc& asker = TableDescOf<AskerRow>();
    TextBuffer create{}, exists{};
    BuildCreateTableSql(asker, dialect, &create);
    BuildTableExistsSql(asker.name, dialect, &exists);
    bool ok = db->CreateTableIfMissing(create.CStr(), -1, exists.CStr(), -1) == 0;
    // Both texts are released before the result is tested, so the early return leaks nothing.
    create.Release();
    exists.Release();
    if (!ok) return false;
    std::string rows =
        dialect == SqlDialectMySql
            ? "INSERT INTO helvn_s_asker (adddate, isnotactive, firstname, lastname, adesc, loginemail, displayorder, "
              "aflags) SELECT 1700000000 + seq, 0, CONCAT('First', seq), CONCAT('Last', seq), 'Requester from the "
              "benchmark', CONCAT('asker', seq, '@example.org'), 0, 0 FROM seq_1_to_100000"
            : "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 100000) "
              "INSERT INTO helvn_s_asker (adddate, isnotactive, firstname, lastname, adesc, loginemail, displayorder, "
              "aflags) SELECT 1700000000 + n, 0, 'First' || n, 'Last' || n, 'Requester from the benchmark', "
              "'asker' || n || '@example.org', 0, 0 FROM s";
    const char* ins = dialect == SqlDialectMySql
                          ? "CREATE TABLE bench_ins (id BIGINT UNSIGNED NOT NULL PRIMARY KEY AUTO_INCREMENT, "
                            "adddate BIGINT SIGNED NOT NULL, name VARCHAR (200) NOT NULL) "
                            "DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin"
                          : "CREATE TABLE bench_ins (id INTEGER PRIMARY KEY AUTOINCREMENT, adddate INTEGER NOT NULL, "
                            "name TEXT NOT NULL)";
    return Run(db, rows) && Run(db, ins);
}

Fixture* MySQL()
{
    static Fixture f;
    static bool tried = false;
    // The first attempt decides for the whole run. After a failure db is empty, so later calls
    // return null at once instead of starting a server or filling tables again.
    if (tried) return f.db ? &f : nullptr;
    tried = true;
    const hvtest::MariaDbSettings* s = hvtest::SharedMariaDb(&f.error);
    if (!s) return nullptr;
    f.db.reset(new CDBU(DBBackEndMySQL));
    f.db->port = s->port;
    CopyServerAddress(f.db->userName, s->user.c_str());
    CopyServerAddress(f.db->password, s->password.c_str());
    CopyServerAddress(f.db->databaseName, s->database.c_str());
    f.db->repairUtf8 = 1;
    if (f.db->Connect(s->host.c_str()) != 0 || !Prepare(&f, SqlDialectMySql)) {
        // The text belongs to the connection object, so it is copied before the reset destroys it.
        f.error = f.db->lastErrorText;
        f.db.reset();
        return nullptr;
    }
    return &f;
}

Fixture* SQLite()
{
    static Fixture f;
    static bool tried = false;
    if (tried) return f.db ? &f : nullptr;
    tried = true;
    // mkdtemp writes the final name over the X characters, so this has to be a writable array, not
    // a pointer to a literal.
    char pattern[] = "/tmp/hv_bench_mysql_XXXXXX";
    if (!mkdtemp(pattern)) return nullptr;
    // Stored before the connection is tried, so the destructor removes the folder even when
    // opening or filling the database fails.
    f.folder = pattern;
    f.db.reset(new CDBU(DBBackEndSQLite));
    f.db->repairUtf8 = 1;
    if (f.db->Connect((f.folder + "/helvn.db").c_str()) != 0 || !Prepare(&f, SqlDialectSqlite)) {
        f.error = f.db->lastErrorText;
        f.db.reset();
        return nullptr;
    }
    return &f;
}

// Every value other than DBBackEndMySQL selects SQLite.
Fixture* Of(int backEnd)
{
    return backEnd == DBBackEndMySQL ? MySQL() : SQLite();
}

void BM_PreparedInsert(benchmark::State& state)
{
    Fixture* f = Of(static_cast<int>(state.range(0)));
    if (!f) return state.SkipWithError("database not available");
    // The parameters are built once and serve every insert, so the loop times the database call
    // and not the list building. Equal rows do not clash, because only the generated id is unique.
    // The table grows by one row per iteration.
    ScopedParamList p;
    ParamListAppendNumber(p.get(), ParamKindInt64, 1700000000);
    ParamListAppendCStr(p.get(), "A ticket subject of ordinary length for the insert benchmark");
    for (auto _ : state) {
        int64_t id = 0;
        if (f->db->Insert("INSERT INTO bench_ins (adddate, name) VALUES (?, ?)", -1, p.get(), &id) != 1)
            return state.SkipWithError(f->db->lastErrorText);
        benchmark::DoNotOptimize(id);
    }
}

void BM_PreparedSelectByKey(benchmark::State& state)
{
    int backEnd = static_cast<int>(state.range(0));
    Fixture* f = Of(backEnd);
    if (!f) return state.SkipWithError("database not available");
    // The statement and its parameter are the same for both back ends; only the function that
    // copies a row out of the result differs, and it must match the connection.
    querypostrowcopyfunc reader = backEnd == DBBackEndMySQL ? &ReadAskerRow_mysql : &ReadAskerRow_sqlite;
    uint64_t key = 1;
    for (auto _ : state) {
        AskerRowList list;
        ScopedParamList p;
        ParamListAppendNumber(p.get(), ParamKindUInt64, static_cast<int64_t>(key));
        // Exactly one row is expected, so a missing key counts as an error and not as a fast
        // lookup.
        if (f->db->Select(
                "SELECT aid, adddate, isnotactive, firstname, lastname, adesc, loginemail, displayorder, aflags "
                "FROM helvn_s_asker WHERE aid = ?",
                -1, p.get(), reader, &list) != 1)
            return state.SkipWithError(f->db->lastErrorText);
        FreeAskerRowList(&list);
        // Walks the keys 1, 2 and so on up to 100000, where 100000 % 100000 + 1 gives 1 again, so
        // the key never becomes 0 or leaves the filled range.
        key = key % kRows + 1;
    }
}

void BM_Read100kRows(benchmark::State& state)
{
    Fixture* f = Of(static_cast<int>(state.range(0)));
    if (!f) return state.SkipWithError("database not available");
    for (auto _ : state) {
        AskerRowList list;
        // Anything but the full 100,000 rows is an error, which keeps the item rate below
        // truthful. Freeing the list is part of the timed work.
        if (SelectAllRows<AskerRow>(f->db.get(), " ORDER BY aid;", &list) != kRows)
            return state.SkipWithError(f->db->lastErrorText);
        FreeAskerRowList(&list);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

// Registers each benchmark once per back end; the argument is the value that Of and the reader
// choice work from.
void BackEnds(benchmark::internal::Benchmark* b)
{
    b->ArgName("dbtype")->Arg(DBBackEndSQLite)->Arg(DBBackEndMySQL);
}

}  // namespace

BENCHMARK(BM_PreparedInsert)->Apply(BackEnds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreparedSelectByKey)->Apply(BackEnds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Read100kRows)->Apply(BackEnds)->Unit(benchmark::kMillisecond);
