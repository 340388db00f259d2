// The ticket event pipeline against the raw client libraries: one
// SupportStore::RecordTicketEvent (event row, active-webhook select, one
// delivery per webhook, the AUDIT line) with 0 and 5 active webhooks, beside
// the same insert, select and inserts done directly through SQLite (WAL,
// synchronous NORMAL) and the MariaDB C API, one transaction per event.
// MariaDB is a private server on 127.0.0.1 started for the run.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <mysql.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/hv_bench_store.h"
#include "store/hv_ticket_events.h"

namespace {

// Each event row is stamped with this one fixed time, so runs write the same data. RawPayload
// carries the same number as text in its "timestamp" field, so the two have to change together.
const int64_t kEventTime = 1773617400;

using hvbench::Exec;
using hvbench::StoreFixture;

// The lambda is the store's seeding step: it puts in no rows, only loads the configuration, and
// reports success when that returns 0. The benchmarks test the result for null before they touch
// the store.
StoreFixture* Open(int backEnd)
{
    return hvbench::OpenBenchStore(backEnd, [](StoreFixture* f) { return f->store.LoadConfiguration() == 0; });
}

// Deleting the old rows first makes the count exact whatever an earlier benchmark left in the
// table. Each row gets event mask 127 and department 0, so it passes the raw loops' filter, which
// wants bit 1 set and department 0. The first failing statement returns false and leaves the rows
// inserted up to then.
bool SetWebhooks(StoreFixture* f, int count)
{
    if (!Exec(f->store.connection, "DELETE FROM helvn_s_webhook")) return false;
    for (int i = 0; i < count; i++)
        if (!Exec(f->store.connection, "INSERT INTO helvn_s_webhook (adddate, isnotactive, name, url, secret, "
                                       "eventmask, deptid) VALUES (1, 0, 'hook', 'https://hooks.example/in', 'secret', "
                                       "127, 0)"))
            return false;
    return true;
}

// Owns the strings of one ticket row for the length of a benchmark. ClearQueryRow comes before the
// first assignment because row has no initial value of its own. The id 42, tag, subject, priority
// 2 and department 3 are also written out in RawPayload, so a change here needs the same change
// there.
struct Ticket {
    QueryRow row;
    Ticket()
    {
        ClearQueryRow(&row);
        row.qid = 42;
        AssignCStringToBuffer(&row.qtag, "TPY-H0V95-260315");
        row.aid = 7;
        AssignCStringToBuffer(&row.subject, "The printer on the third floor prints blank pages");
        row.statusid = 1;
        row.priorityid = 2;
        row.deptid = 3;
        row.openchtype = 1;
    }
    ~Ticket() { FreeQueryRowStrings(&row); }
};

// The first argument picks the back end and the second the number of webhooks. Opening, seeding
// and building the ticket happen before the loop and are not timed. A call counts as stored only
// when it returns 1; anything else ends the run with an error instead of timing failed work.
void BM_RecordTicketEvent(benchmark::State& state)
{
    StoreFixture* f = Open(static_cast<int>(state.range(0)));
    if (!f || !SetWebhooks(f, static_cast<int>(state.range(1)))) return state.SkipWithError("database not available");
    Ticket t;
    for (auto _ : state) {
        if (f->store.RecordTicketEvent(100, &t.row, kEventTime, 0, nullptr, nullptr, nullptr, "Ann", "Lee", "ann@x.org",
                                       0) != 1)
            return state.SkipWithError("event not stored");
    }
}

// ---- raw SQLite ----

const char kRawEventInsert[] =
    "INSERT INTO helvn_s_queryevent (qid, adddate, eventcode, status, priority, escalationlevel, rating, deptid, "
    "solverid, sfirstname, slastname, semail, askerid, afirstname, alastname, aemail) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?)";
// The raw loops read this result by position: 0 is the webhook id, 6 the event mask, 7 the
// department. Reordering the columns means changing those indexes in both loops.
const char kRawHooks[] = "SELECT whid, adddate, isnotactive, name, url, secret, eventmask, deptid FROM helvn_s_webhook "
                         "WHERE isnotactive = 0";
// Six values are bound: time, webhook, ticket, event code, next attempt and payload. The remaining
// columns are constants in the statement. SQLite and MariaDB both take "?" as the placeholder, so
// one text serves both.
const char kRawDelivery[] = "INSERT INTO helvn_s_webhookdelivery (adddate, whid, qid, eventcode, wstatus, attempts, "
                            "nextattempt, lastcode, lasterr, payload) VALUES (?, ?, ?, ?, 0, 0, ?, 0, '', ?)";

// Both raw benchmarks call this once before their loops, so the raw times hold no JSON building.
std::string RawPayload()
{
    return "{\"event\":\"ticket.created\",\"eventcode\":100,\"timestamp\":1773617400,\"ticket\":{\"qid\":42,\"tag\":"
           "\"TPY-H0V95-260315\",\"subject\":\"The printer on the third floor prints blank pages\",\"statusid\":1,"
           "\"status\":\"Opened\",\"priorityid\":2,\"deptid\":3,\"channel\":\"webform\",\"rating\":0},\"actor\":{"
           "\"kind\":\"requester\",\"name\":\"Ann Lee\",\"email\":\"ann@x.org\"}}";
}

void BM_RawSQLiteEvent(benchmark::State& state)
{
    StoreFixture* f = Open(DBBackEndSQLite);
    if (!f || !SetWebhooks(f, static_cast<int>(state.range(0)))) return state.SkipWithError("database not available");
    // Without the transaction each insert commits by itself: an event with 5 webhooks then costs 1
    // + 5 = 6 commits instead of one.
    const bool oneTransaction = state.range(1) != 0;
    sqlite3* db = nullptr;
    sqlite3_open(f->path.c_str(), &db);
    // The WAL mode is kept in the database file, but synchronous belongs to the connection, so it
    // has to be set on this one.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    sqlite3_stmt *event = nullptr, *hooks = nullptr, *delivery = nullptr;
    sqlite3_prepare_v2(db, kRawEventInsert, -1, &event, nullptr);
    sqlite3_prepare_v2(db, kRawHooks, -1, &hooks, nullptr);
    sqlite3_prepare_v2(db, kRawDelivery, -1, &delivery, nullptr);
    const std::string payload = RawPayload();
    for (auto _ : state) {
        if (oneTransaction) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        const int64_t numbers[] = {42, kEventTime, 100, 1, 2, 0, 0, 3, 0};
        // SQLite numbers parameters from 1, so numbers[0] is bound to parameter 1 (qid) and
        // numbers[8] to parameter 9 (solverid).
        for (int i = 0; i < 9; i++) sqlite3_bind_int64(event, i + 1, numbers[i]);
        // These fill parameters 10 to 16. The null at index 3 marks parameter 13, askerid, which
        // is a number and is bound as 7 in the else branch.
        const char* texts[] = {"", "", "", nullptr, "Ann", "Lee", "ann@x.org"};
        for (int i = 0; i < 7; i++)
            if (texts[i])
                sqlite3_bind_text(event, i + 10, texts[i], -1, SQLITE_STATIC);
            else
                sqlite3_bind_int64(event, i + 10, 7);
        if (sqlite3_step(event) != SQLITE_DONE) return state.SkipWithError(sqlite3_errmsg(db));
        // A stepped statement must be reset before it can take new bindings in the next pass.
        sqlite3_reset(event);
        std::vector<int64_t> targets;
        // The ids are gathered first and the select is reset before any delivery is written, so no
        // read cursor stays open during the inserts. With SetWebhooks' rows every one passes: 5
        // webhooks give 5 targets.
        while (sqlite3_step(hooks) == SQLITE_ROW)
            if ((sqlite3_column_int64(hooks, 6) & 1) && sqlite3_column_int64(hooks, 7) == 0)
                targets.push_back(sqlite3_column_int64(hooks, 0));
        sqlite3_reset(hooks);
        int64_t now = time(nullptr);
        for (int64_t whid : targets) {
            sqlite3_bind_int64(delivery, 1, now);
            sqlite3_bind_int64(delivery, 2, whid);
            sqlite3_bind_int64(delivery, 3, 42);
            sqlite3_bind_int64(delivery, 4, 100);
            sqlite3_bind_int64(delivery, 5, now);
            // SQLITE_STATIC makes SQLite use the string in place without a copy, which holds
            // because payload outlives the loop.
            sqlite3_bind_text(delivery, 6, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
            if (sqlite3_step(delivery) != SQLITE_DONE) return state.SkipWithError(sqlite3_errmsg(db));
            sqlite3_reset(delivery);
        }
        if (oneTransaction) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    // Statements are finalized before the close, since sqlite3_close refuses a connection that
    // still has some.
    sqlite3_finalize(event);
    sqlite3_finalize(hooks);
    sqlite3_finalize(delivery);
    sqlite3_close(db);
}

// ---- raw MariaDB C API ----

using hvbench::MyBinds;

// Takes the same arguments and does the same steps as the SQLite form, but sends the webhook
// select as plain query text each time. Its rows therefore arrive as strings, hence the atoll
// calls.
void BM_RawMariaDbEvent(benchmark::State& state)
{
    StoreFixture* f = Open(DBBackEndMySQL);
    if (!f || !SetWebhooks(f, static_cast<int>(state.range(0)))) return state.SkipWithError("database not available");
    const bool oneTransaction = state.range(1) != 0;
    std::string error;
    const hvtest::MariaDbSettings* s = hvtest::SharedMariaDb(&error);
    MYSQL* db = mysql_init(nullptr);
    if (!mysql_real_connect(db, s->host.c_str(), s->user.c_str(), s->password.c_str(), s->database.c_str(), s->port,
                            nullptr, 0))
        return state.SkipWithError(mysql_error(db));
    mysql_set_character_set(db, "utf8mb4");
    MYSQL_STMT* event = mysql_stmt_init(db);
    MYSQL_STMT* delivery = mysql_stmt_init(db);
    mysql_stmt_prepare(event, kRawEventInsert, strlen(kRawEventInsert));
    mysql_stmt_prepare(delivery, kRawDelivery, strlen(kRawDelivery));
    // The sizes match the placeholders of the two inserts. Indexes count from 0 here, so askerid
    // is 12 where SQLite has 13.
    MyBinds eventBinds(16), deliveryBinds(6);
    const long long numbers[] = {42, kEventTime, 100, 1, 2, 0, 0, 3, 0};
    for (int i = 0; i < 9; i++) eventBinds.Number(i, numbers[i]);
    eventBinds.Text(9, "");
    eventBinds.Text(10, "");
    eventBinds.Text(11, "");
    eventBinds.Number(12, 7);
    eventBinds.Text(13, "Ann");
    eventBinds.Text(14, "Lee");
    eventBinds.Text(15, "ann@x.org");
    // One bind before the loop is enough because the event's values never change. The client
    // library keeps pointers into the buffers, so eventBinds has to live until the last execute.
    mysql_stmt_bind_param(event, eventBinds.binds.data());
    deliveryBinds.Text(5, RawPayload());
    for (auto _ : state) {
        if (oneTransaction) mysql_query(db, "START TRANSACTION");
        if (mysql_stmt_execute(event) != 0) return state.SkipWithError(mysql_stmt_error(event));
        std::vector<long long> targets;
        if (mysql_query(db, kRawHooks) != 0) return state.SkipWithError(mysql_error(db));
        // Fetching the whole result to the client frees the connection for the delivery inserts;
        // with rows still pending they would fail as out of sync.
        MYSQL_RES* rows = mysql_store_result(db);
        while (MYSQL_ROW row = mysql_fetch_row(rows))
            if ((atoll(row[6]) & 1) && atoll(row[7]) == 0) targets.push_back(atoll(row[0]));
        mysql_free_result(rows);
        long long now = time(nullptr);
        for (long long whid : targets) {
            deliveryBinds.Number(0, now);
            deliveryBinds.Number(1, whid);
            deliveryBinds.Number(2, 42);
            deliveryBinds.Number(3, 100);
            deliveryBinds.Number(4, now);
            mysql_stmt_bind_param(delivery, deliveryBinds.binds.data());
            if (mysql_stmt_execute(delivery) != 0) return state.SkipWithError(mysql_stmt_error(delivery));
        }
        if (oneTransaction) mysql_commit(db);
    }
    mysql_stmt_close(event);
    mysql_stmt_close(delivery);
    mysql_close(db);
}

}  // namespace

BENCHMARK(BM_RecordTicketEvent)
    ->ArgNames({"dbtype", "hooks"})
    ->Args({DBBackEndSQLite, 0})
    ->Args({DBBackEndSQLite, 5})
    ->Args({DBBackEndMySQL, 0})
    ->Args({DBBackEndMySQL, 5})
    ->Unit(benchmark::kMicrosecond);
// The product gives four runs: 0 and 5 webhooks, each with and without the enclosing transaction.
BENCHMARK(BM_RawSQLiteEvent)->ArgNames({"hooks", "txn"})->ArgsProduct({{0, 5}, {1, 0}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawMariaDbEvent)->ArgNames({"hooks", "txn"})->ArgsProduct({{0, 5}, {1, 0}})->Unit(benchmark::kMicrosecond);
