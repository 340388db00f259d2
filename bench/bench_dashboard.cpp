// My dashboard's own work against the raw reads it cannot avoid, on SQLite,
// same run: the page for 10,000 and 20,000 unmerged tickets (each with an SLA
// state) and about four events per ticket over 13 days, for an unrestricted
// agent and one who sees only assigned tickets, against stepping the same
// three lists (tickets, SLA states, events of the window) with raw statements.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <map>
#include <memory>
#include <string>

#include "agent/hv_agent_permissions.h"
#include "agent/hv_dashboard.h"
#include "bench/hv_bench_store.h"
#include "db/hv_row_types.h"
#include "db/hv_schema_sql.h"
#include "web/hv_agent_session.h"

namespace {

// Fixed clock in place of the real time: the seeded dates are offsets from it and BuildDashboard
// receives it as the current time, so the data does not age between runs.
const int64_t kNow = 1765600000;

// Writes one INSERT that fills every column of the table description from the row source c, which
// the caller must put in front with Counter. The values are SQL expressions pasted in unquoted, so
// they may use x, and text needs its own quotes. Columns without an entry get '' or 0 according to
// their kind. A key that matches no column is ignored, so names must agree exactly with the
// description.
std::string InsertSelect(const TableDesc& table, const std::map<std::string, std::string>& values)
{
    std::string cols, exprs;
    for (int32_t i = 0; i < table.columnCount; i++) {
        const ColumnDesc& c = table.columns[i];
        auto v = values.find(c.name);
        std::string e = v != values.end() ? v->second : (FieldKindOf(c.type) == FieldKindText ? "''" : "0");
        cols += (i ? ", " : "") + std::string(c.name);
        exprs += (i ? ", " : "") + e;
    }
    return "INSERT INTO " + std::string(table.name) + " (" + cols + ") SELECT " + exprs + " FROM c";
}

// Runs a whole script on a connection of its own. sqlite3_exec stops at the first error, and
// closing the connection then rolls back a transaction still open, so a failed seed leaves no
// half-written rows.
bool RunSql(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    // Needed after a failed open too, since SQLite usually hands back a handle even then.
    sqlite3_close(db);
    return ok;
}

// Row source with x running from 1 to n: Counter(3) yields 1, 2, 3. A WITH clause belongs to a
// single statement, so each INSERT of a script needs its own copy.
std::string Counter(int n)
{
    return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(n) + ") ";
}

// Builds the store for a ticket count on the first call and returns the same one afterwards, so
// the page and the raw reads work on one database. The map keeps ownership and callers must not
// free the result. Null means that the set-up failed.
hvbench::StoreFixture* DashStore(int tickets)
{
    static std::map<int, std::unique_ptr<hvbench::StoreFixture>> stores;
    auto& f = stores[tickets];
    if (f) return f->ok ? f.get() : nullptr;
    // Put into the map before the steps that can fail, so a later call finds this fixture and goes
    // by its ok flag instead of building again.
    f.reset(new hvbench::StoreFixture);
    SetLogSink(&hvbench::DropLine);
    f->store.Open(DBBackEndSQLite);
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/hv_bench_dash_XXXXXX";
    if (!mkdtemp(pattern)) return nullptr;
    f->folder = pattern;
    f->path = f->folder + "/helvn.db";
    if (f->store.connection->Connect(f->path.c_str()) != 0 || f->store.CreateSchema(nullptr, nullptr) != 0)
        return nullptr;
    // Four events per ticket: 10,000 tickets give x from 1 to 40,000 for the event rows.
    std::string n = Counter(tickets), e = Counter(tickets * 4);
    std::string t = std::to_string(tickets);
    // One transaction spares a commit per statement. Some values traced: sid x % 3 leaves a third
    // of the tickets at 0 and gives agents 1 and 2 a third each. firstrespdue is 4,999 seconds
    // before kNow for x = 1 and exactly kNow for x = 5000. The event step is an integer division,
    // 1123200 / 40000 = 28 seconds, or 14 with 20,000 tickets; either way the last event falls
    // 1,120,000 seconds after the window start, 3,200 before kNow.
    std::string sql =
        "BEGIN;" + n +
        InsertSelect(TableDescOf<QueryRow>(), {{"qid", "x"},
                                               {"qtag", "'ABC-' || x || '-261213'"},
                                               {"adddate", std::to_string(kNow - 13 * 86400) + " + x * 60"},
                                               {"aid", "x"},
                                               {"subject", "'Printer on floor ' || x || ' jams'"},
                                               {"deptid", "1"},
                                               {"priorityid", "1 + x % 5"},
                                               {"statusid", "1 + x % 10"},
                                               {"escalationlevel", "x % 50 = 0"},
                                               {"reopencount", "x % 70 = 0"},
                                               {"sid", "x % 3"},
                                               {"lastupdated", std::to_string(kNow - 86400) + " + x"},
                                               {"updatertype", "1 + x % 2"},
                                               {"openchtype", "2"}}) +
        ";" + n +
        InsertSelect(TableDescOf<SLAStateRow>(), {{"slastateid", "x"},
                                                  {"qid", "x"},
                                                  {"slalotid", "1"},
                                                  {"firstrespdue", std::to_string(kNow) + " + (x % 20000) - 5000"},
                                                  {"resolvedue", std::to_string(kNow + 300000) + " + x"}}) +
        ";" + e +
        InsertSelect(
            TableDescOf<QueryEventRow>(),
            {{"qeid", "x"},
             {"qid", "1 + x % " + t},
             {"adddate", std::to_string(kNow - 13 * 86400) + " + x * " + std::to_string(13 * 86400 / (tickets * 4))},
             {"eventcode", "CASE x % 5 WHEN 0 THEN 100 WHEN 1 THEN 300 WHEN 2 THEN 400 WHEN 3 THEN 280 ELSE 350 END"},
             {"status", "1 + x % 10"},
             {"rating", "x % 11"},
             {"deptid", "1"},
             {"solverid", "x % 3"},
             {"sfirstname", "'Ann'"},
             {"afirstname", "'Req'"}}) +
        ";COMMIT;";
    // The configuration is loaded only once the rows are committed, and ok needs both steps to
    // succeed.
    f->ok = RunSql(f->path, sql) && f->store.LoadConfiguration() == 0;
    return f->ok ? f.get() : nullptr;
}

// Agent 1 unrestricted; agent 2 sees only tickets assigned to him.
void BM_DashboardPage(benchmark::State& state)
{
    // The store is built outside the timed loop, so seeding never counts towards the page.
    hvbench::StoreFixture* f = DashStore((int)state.range(0));
    if (!f) return state.SkipWithError("store");
    uint64_t agent = (uint64_t)state.range(1);
    if (agent == 2) {
        // The library may call this function several times for one argument pair while it looks
        // for an iteration count; the flag keeps the permission row from being inserted again.
        static std::map<int, bool> restricted;  // per store
        if (!restricted[(int)state.range(0)]) {
            // Every column given: the permission row must exist, or the run
            // would measure an unrestricted agent a second time.
            if (!RunSql(f->path,
                        Counter(1) + InsertSelect(TableDescOf<PermissionsRow>(), {{"permid", "77"},
                                                                                  {"sid", "2"},
                                                                                  {"deptid", "1"},
                                                                                  {"allowview", "1"},
                                                                                  {"viewonlyassigned", "1"}})) ||
                f->store.LoadConfiguration() != 0 || AgentHasNoPermissionRows(&f->store, 2))
                return state.SkipWithError("restricted agent");
            // Set only after the insert, the reload and the check have all succeeded.
            restricted[(int)state.range(0)] = true;
        }
    }
    AgentSession session = {};
    session.agentId = agent;
    strcpy(session.firstName, "Ann");
    TextBuffer body = {};
    for (auto _ : state) {
        // Done before the build and not after it, so the last page is still in body when its
        // length is read below the loop.
        body.Free();
        BuildDashboard(&f->store, &session, kNow, &body);
        benchmark::DoNotOptimize(body.data);
    }
    state.counters["bytes"] = body.Length();
    body.Release();
}
// Each pair is the ticket count, read as range(0), and the agent id, read as range(1).
BENCHMARK(BM_DashboardPage)
    ->Args({10000, 1})
    ->Args({10000, 2})
    ->Args({20000, 1})
    ->Args({20000, 2})
    ->Unit(benchmark::kMillisecond);

// Steps a query to its end and folds every column into a sum, so that each value is really
// fetched. Text adds its byte length plus one for a non-null pointer, so 'Ann' adds 4; other
// columns add their integer value, and NULL adds 0.
int64_t StepAll(sqlite3* db, const std::string& sql)
{
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    int64_t sum = 0;
    while (sqlite3_step(st) == SQLITE_ROW)
        for (int i = 0; i < sqlite3_column_count(st); i++) {
            // Asked before the value is read, because SQLite leaves the type undefined after a
            // conversion.
            if (sqlite3_column_type(st, i) == SQLITE_TEXT)
                sum += sqlite3_column_bytes(st, i) + (sqlite3_column_text(st, i) != nullptr);
            else
                sum += sqlite3_column_int64(st, i);
        }
    sqlite3_finalize(st);
    return sum;
}

// The three lists the page reads, every column of every row.
void BM_DashboardRawReads(benchmark::State& state)
{
    hvbench::StoreFixture* f = DashStore((int)state.range(0));
    if (!f) return state.SkipWithError("store");
    sqlite3* db = nullptr;
    // Opened once outside the loop, so the passes pay for preparing and stepping but not for
    // connecting.
    sqlite3_open(f->path.c_str(), &db);
    TextBuffer q = {}, s = {}, e = {};
    BuildRowSelectSql(TableDescOf<QueryRow>(), &q);
    q.AppendCStr(" WHERE mergedto = 0 ORDER BY lastupdated DESC;");
    BuildRowSelectSql(TableDescOf<SLAStateRow>(), &s);
    s.AppendCStr(";");
    BuildRowSelectSql(TableDescOf<QueryEventRow>(), &e);
    // Same start as the seeded events, whose first one lies 28 or 14 seconds later, so the
    // condition keeps all of them.
    std::string where = " WHERE adddate >= " + std::to_string(kNow - 13 * 86400) + " ORDER BY adddate ASC, qeid ASC;";
    e.AppendCStr(where.c_str());
    for (auto _ : state) {
        int64_t sum = StepAll(db, q.CStr()) + StepAll(db, s.CStr()) + StepAll(db, e.CStr());
        benchmark::DoNotOptimize(sum);
    }
    sqlite3_close(db);
    q.Release();
    s.Release();
    e.Release();
}
BENCHMARK(BM_DashboardRawReads)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
