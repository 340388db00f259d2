// The REST API's speed: POST /api/v1/tickets per second from 1 and from 8
// client connections to the web server answering in this process, beside the
// same inserts written directly (requester, ticket, number, first message,
// event; one transaction per ticket) through SQLite (WAL, synchronous NORMAL)
// and the MariaDB C API in the same run; and the token check's cost: GET of one
// ticket with 20 active tokens (the caller's the last one read) and with 1;
// and a mixed run on SQLite: 8 REST-create clients beside 8 threads storing a
// requester's reply on the same store, against the same rows (ticket rows;
// reply message, ticket stamp and event) written directly.
// The shares come from paired rounds (one way, then the other, each round) so
// that both ways see the same load of a shared machine. MariaDB is a private
// server on 127.0.0.1.
#include <benchmark/benchmark.h>
#include <mysql.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/hv_bench_process.h"
#include "bench/hv_bench_store.h"
#include "bench/hv_bench_ticket_sql.h"
#include "core/hv_password.h"
#include "db/hv_support_store.h"
#include "store/hv_ticket_tag.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_raw_http.h"
#include "web/hv_api_routes.h"
#include "web/hv_page_controllers.h"
#include "web/hv_web_server.h"

namespace {

using namespace hvbench::ticketsql;
using hvbench::Exec;
using hvbench::StoreFixture;

const char kToken[] = "bench-caller-token";
const int kOtherTokens = 19;
// Shared by all benchmarks and threads, so each address is used once in the process and each
// creation also has to insert a requester.
std::atomic<uint64_t> gAddress{0};
// Written by PrepareRows and read by SetActiveTokens, which finds the caller's row by its stored
// digest. The back end type is the index.
std::string gCallerDigest[3];  // per back end: the stored digest of the caller's token

const std::string& Body()
{
    static const std::string body(2048, 'b');
    return body;
}

std::string NewAddress()
{
    return "rest" + std::to_string(gAddress.fetch_add(1)) + "@x.org";
}

// The zeroed buffer holds a digest of up to 80 characters and the closing NUL.
std::string Digest(const std::string& token)
{
    char digest[81] = {0};
    HashPasswordTo(token.data(), (int)token.size(), digest);
    return digest;
}

// 19 other tokens first, the caller's last; all active.
bool PrepareRows(StoreFixture* f)
{
    bool ok = true;
    // Runs up to and including kOtherTokens: passes 0 to 18 insert the other tokens, pass 19 the
    // caller's.
    for (int i = 0; ok && i <= kOtherTokens; ++i) {
        std::string token = i < kOtherTokens ? "other-token-" + std::to_string(i) : kToken;
        std::string digest = Digest(token);
        if (i == kOtherTokens) gCallerDigest[f->store.backEndType] = digest;
        ok = Exec(f->store.connection, "INSERT INTO helvn_s_apitoken (adddate, isnotactive, name, tokenhash, canwrite, "
                                       "deptid) VALUES (0, 0, 'bench', '" +
                                           digest + "', 1, 0)");
    }
    // The rows were inserted through the connection, so the store loads its configuration again
    // before it is used.
    return ok && f->store.LoadConfiguration() == 0;
}

// The private MariaDB server dies with the thread that started it: start it
// on the main thread, before any run.
const bool gServerStarted = [] {
    // Runs as a static initializer, thus on the main thread before main and before the library
    // starts any benchmark thread.
    std::string error;
    return hvtest::SharedMariaDb(&error) != nullptr;
}();

// port stays 0 until ServerFor has seen a ticket created, and so doubles as the mark of a working
// server. web is declared after portal and is therefore destroyed first, while the handler's
// portal still exists.
struct ApiServer {
    std::unique_ptr<CWGUIModelViewControllerHV_Index> portal;
    WebServer web;
    int port = 0;
    std::string tag;  // a ticket to read
};

// The values go into the JSON unescaped, so address and subject must not hold quotes, backslashes
// or control characters.
std::string CreateRequest(const std::string& address)
{
    std::string body = "{\"email\":\"" + address + "\",\"name\":\"Ann Lee\",\"subject\":\"" + kSubject +
                       "\",\"description\":\"" + Body() + "\",\"deptid\":1,\"priorityid\":1}";
    return hvtest::RawRequest("POST", "/api/v1/tickets", {std::string("Authorization: Bearer ") + kToken}, body);
}

// The web server answering the API over the back end's bench store.
ApiServer* ServerFor(int backEnd)
{
    static std::mutex lock;
    static std::unique_ptr<ApiServer> servers[3];
    // With 8 benchmark threads the first one builds the server while the others wait here and then
    // find it ready.
    std::lock_guard<std::mutex> guard(lock);
    std::unique_ptr<ApiServer>& s = servers[backEnd];
    // The slot is filled before the set-up starts, so a server with port 0 stands for an earlier
    // failure. It is reported again without another try.
    if (s) return s->port ? s.get() : nullptr;
    s.reset(new ApiServer);
    StoreFixture* f = hvbench::OpenBenchStore(backEnd, &PrepareRows);
    if (!f) return nullptr;
    s->portal.reset(new CWGUIModelViewControllerHV_Index(&f->store, nullptr, 0, 0));
    int port = hvtest::FreeLoopbackPort();
    s->web.Init();
    s->web.AddListeningPort("", port, 0);
    if (s->web.Start() != 0) return nullptr;
    s->web.RegisterHandler("/api/v1", HandleApiRequest, s->portal.get());
    // One ticket is created through the API itself: this proves the whole path and provides the
    // tag that the GET requests and the mixed run need.
    hvtest::RawReply r = hvtest::RawHttp(port, CreateRequest(NewAddress()));
    size_t at = r.body.find("\"tag\":\"");
    if (r.status != 201 || at == std::string::npos) return nullptr;
    // The searched text is 7 characters long, so the tag starts right after its opening quote. The
    // code relies on tags of exactly 16 characters, in the form ABC-00001-261213.
    s->tag = r.body.substr(at + 7, 16);
    // Set last, because a port other than 0 tells later callers that the server is usable.
    s->port = port;
    return s.get();
}

// Runs in each benchmark thread. The threads share one server and each request gets an address of
// its own.
void BM_RestCreate(benchmark::State& state)
{
    ApiServer* server = ServerFor(static_cast<int>(state.range(0)));
    if (!server) return state.SkipWithError("API server not available");
    for (auto _ : state) {
        hvtest::RawReply r = hvtest::RawHttp(server->port, CreateRequest(NewAddress()));
        if (r.status != 201) return state.SkipWithError(("ticket not created: " + r.body).c_str());
    }
    state.SetItemsProcessed(state.iterations());
}

// Only the caller's token active (all 1) or all 20.
void SetActiveTokens(int backEnd, int count)
{
    // The store must be open already, as no prepare function is passed here. The first update
    // switches all tokens off or on, the second makes sure that the caller's is on. For count only
    // 1 is told apart; anything else means all 20.
    CDBU* db = hvbench::OpenBenchStore(backEnd)->store.connection;
    Exec(db, std::string("UPDATE helvn_s_apitoken SET isnotactive = ") + (count == 1 ? "1" : "0"));
    Exec(db, "UPDATE helvn_s_apitoken SET isnotactive = 0 WHERE tokenhash = '" + gCallerDigest[backEnd] + "'");
}

// Seconds for n GETs of one ticket, or -1 when one failed.
double TimeGets(ApiServer* server, int n)
{
    // Built before the clock starts, so only the round trips are timed. A single answer other than
    // 200 spoils the whole measurement.
    const std::string request =
        hvtest::RawRequest("GET", "/api/v1/tickets/" + server->tag, {std::string("Authorization: Bearer ") + kToken});
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (int i = 0; i < n; ++i)
        if (hvtest::RawHttp(server->port, request).status != 200) return -1;
    return SecondsSince(t0);
}

// The token check's cost: GETs with 1 active token, then the same with 20
// (the caller's the last read), each round under the same load.
void BM_TokenCheckShare(benchmark::State& state)
{
    const int backEnd = static_cast<int>(state.range(0));
    ApiServer* server = ServerFor(backEnd);
    if (!server) return state.SkipWithError("API server not available");
    // Each way sets the tokens before TimeGets starts its clock, so the updates are not part of
    // the seconds returned.
    CompareTwoWays(
        state, "one_token_ms",
        [&] {
            SetActiveTokens(backEnd, 1);
            return TimeGets(server, 25);
        },
        "twenty_tokens_ms",
        [&] {
            SetActiveTokens(backEnd, 20);
            return TimeGets(server, 25);
        },
        "twenty_as_pct_of_one");
}

// The round trip without database work: a request without a token (401).
void BM_RoundTripWithoutToken(benchmark::State& state)
{
    ApiServer* server = ServerFor(DBBackEndSQLite);
    if (!server) return state.SkipWithError("API server not available");
    const std::string request = hvtest::RawRequest("GET", "/api/v1/tickets");
    for (auto _ : state)
        if (hvtest::RawHttp(server->port, request).status != 401) return state.SkipWithError("no 401 answer");
    state.SetItemsProcessed(state.iterations());
}

// ---- the same inserts written directly ----

struct RawSqlite {
    sqlite3* db = nullptr;
    sqlite3_stmt *askerSelect = nullptr, *askerInsert = nullptr, *ticketInsert = nullptr, *tagUpdate = nullptr,
                 *messageInsert = nullptr, *eventInsert = nullptr;
    // Threads share one connection and its prepared statements, and a connection holds one
    // transaction at a time, so Create and Reply take this lock for their whole run.
    std::mutex lock;
    explicit RawSqlite(const std::string& path)
    {
        sqlite3_open(path.c_str(), &db);
        // The web server's store writes to the same file. Waiting up to 5 seconds for its lock
        // avoids an immediate SQLITE_BUSY.
        sqlite3_busy_timeout(db, 5000);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
        // The two arrays are paired by index: the statement at position i is prepared from the SQL
        // at position i, so they must keep the same order.
        sqlite3_stmt** all[] = {&askerSelect, &askerInsert, &ticketInsert, &tagUpdate, &messageInsert, &eventInsert};
        const char* sql[] = {kAskerSelect, kAskerInsert, kTicketInsert, kTagUpdate, kMessageInsert, kEventInsert};
        for (size_t i = 0; i < 6; i++) sqlite3_prepare_v2(db, sql[i], -1, all[i], nullptr);
    }
    ~RawSqlite()
    {
        // sqlite3_close refuses a connection that still has open statements, so they go first. The
        // two reply statements are null if Reply was not called, which sqlite3_finalize accepts.
        for (sqlite3_stmt* s :
             {askerSelect, askerInsert, ticketInsert, tagUpdate, messageInsert, eventInsert, replyStamp, replyEvent})
            sqlite3_finalize(s);
        sqlite3_close(db);
    }
    // Resets after each run, also a failed one, so that the statement can be bound again. The
    // result code is taken before the reset.
    static bool Step(sqlite3_stmt* s)
    {
        int rc = sqlite3_step(s);
        sqlite3_reset(s);
        return rc == SQLITE_DONE || rc == SQLITE_ROW;
    }
    bool Create(const std::string& address)
    {
        std::lock_guard<std::mutex> guard(lock);
        const int64_t now = time(nullptr);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        // SQLITE_STATIC makes no copy, so a bound string has to live until its statement has run;
        // here the caller's address does.
        sqlite3_bind_text(askerSelect, 1, address.c_str(), -1, SQLITE_STATIC);
        int64_t aid = 0;
        // Reads to the end and keeps the first id. 0 stands for "not found", since row ids given
        // by SQLite start at 1.
        while (sqlite3_step(askerSelect) == SQLITE_ROW)
            if (!aid) aid = sqlite3_column_int64(askerSelect, 0);
        sqlite3_reset(askerSelect);
        if (!aid) {
            sqlite3_bind_int64(askerInsert, 1, now);
            sqlite3_bind_text(askerInsert, 2, "Ann", -1, SQLITE_STATIC);
            sqlite3_bind_text(askerInsert, 3, "Lee", -1, SQLITE_STATIC);
            sqlite3_bind_text(askerInsert, 4, address.c_str(), -1, SQLITE_STATIC);
            if (!Step(askerInsert)) return false;
            // Has to be read before the next insert on this connection replaces it; the lock keeps
            // other threads from getting in between.
            aid = sqlite3_last_insert_rowid(db);
        }
        sqlite3_bind_int64(ticketInsert, 1, now);
        sqlite3_bind_int64(ticketInsert, 2, aid);
        sqlite3_bind_text(ticketInsert, 3, kSubject, -1, SQLITE_STATIC);
        sqlite3_bind_int64(ticketInsert, 4, now);
        sqlite3_bind_int64(ticketInsert, 5, aid);
        sqlite3_bind_text(ticketInsert, 6, address.c_str(), -1, SQLITE_STATIC);
        if (!Step(ticketInsert)) return false;
        int64_t qid = sqlite3_last_insert_rowid(db);
        char tag[kTicketTagSize];
        // The tag is made from the new row's id, so the ticket is inserted first and gets its tag
        // by a separate update in the same transaction.
        MakeTicketTag(tag, std::to_string(qid).c_str(), now);
        sqlite3_bind_text(tagUpdate, 1, tag, -1, SQLITE_STATIC);
        sqlite3_bind_int64(tagUpdate, 2, qid);
        if (!Step(tagUpdate)) return false;
        sqlite3_bind_int64(messageInsert, 1, qid);
        sqlite3_bind_int64(messageInsert, 2, now);
        sqlite3_bind_int64(messageInsert, 3, aid);
        sqlite3_bind_text(messageInsert, 4, address.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(messageInsert, 5, kSubject, -1, SQLITE_STATIC);
        sqlite3_bind_text(messageInsert, 6, Body().c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(messageInsert, 7, Body().c_str(), -1, SQLITE_STATIC);
        if (!Step(messageInsert)) return false;
        sqlite3_bind_int64(eventInsert, 1, qid);
        sqlite3_bind_int64(eventInsert, 2, now);
        sqlite3_bind_int64(eventInsert, 3, aid);
        sqlite3_bind_text(eventInsert, 4, address.c_str(), -1, SQLITE_STATIC);
        if (!Step(eventInsert)) return false;
        return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    // A requester's reply to ticket qid: message, stamp and event in one transaction.
    bool Reply(int64_t qid, int64_t aid, const std::string& address)
    {
        std::lock_guard<std::mutex> guard(lock);
        // The two extra statements are prepared on the first reply, under the lock, since only the
        // mixed run needs them.
        if (!replyStamp) {
            sqlite3_prepare_v2(db,
                               "UPDATE helvn_s_query SET lastupdated = ?, updatertype = 1, updaterid = ? WHERE qid = ?",
                               -1, &replyStamp, nullptr);
            std::string event = kEventInsert;
            // Derives the reply event from the creation event by exchanging its code; both texts
            // are 7 characters long. It depends on the exact spelling in kEventInsert: if the text
            // is not found, replace throws std::out_of_range. The four parameters keep their
            // places.
            event.replace(event.find("?, 100,"), 7, "?, 200,");
            sqlite3_prepare_v2(db, event.c_str(), -1, &replyEvent, nullptr);
        }
        const int64_t now = time(nullptr);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        // The same statement that Create uses, with an empty subject.
        sqlite3_bind_int64(messageInsert, 1, qid);
        sqlite3_bind_int64(messageInsert, 2, now);
        sqlite3_bind_int64(messageInsert, 3, aid);
        sqlite3_bind_text(messageInsert, 4, address.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(messageInsert, 5, "", -1, SQLITE_STATIC);
        sqlite3_bind_text(messageInsert, 6, Body().c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(messageInsert, 7, Body().c_str(), -1, SQLITE_STATIC);
        if (!Step(messageInsert)) return false;
        sqlite3_bind_int64(replyStamp, 1, now);
        sqlite3_bind_int64(replyStamp, 2, aid);
        sqlite3_bind_int64(replyStamp, 3, qid);
        if (!Step(replyStamp)) return false;
        sqlite3_bind_int64(replyEvent, 1, qid);
        sqlite3_bind_int64(replyEvent, 2, now);
        sqlite3_bind_int64(replyEvent, 3, aid);
        sqlite3_bind_text(replyEvent, 4, address.c_str(), -1, SQLITE_STATIC);
        if (!Step(replyEvent)) return false;
        return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    sqlite3_stmt *replyStamp = nullptr, *replyEvent = nullptr;
};

struct Stmt : hvbench::MyBinds {
    MYSQL_STMT* stmt = nullptr;
    Stmt() : MyBinds(0) {}
    // n must equal the number of placeholders in the SQL, because mysql_stmt_bind_param reads that
    // many entries from binds.
    void Prepare(MYSQL* db, const char* sql, size_t n)
    {
        stmt = mysql_stmt_init(db);
        mysql_stmt_prepare(stmt, sql, strlen(sql));
        binds.assign(n, MYSQL_BIND{});
        numbers.assign(n, 0);
        texts.assign(n, std::string());
        lengths.assign(n, 0);
    }
    bool Run()
    {
        if (!binds.empty()) mysql_stmt_bind_param(stmt, binds.data());
        if (mysql_stmt_execute(stmt) != 0) return false;
        // Fetches and drops any result, so that the connection is free for the next command.
        mysql_stmt_store_result(stmt);
        mysql_stmt_free_result(stmt);
        return true;
    }
};

struct RawMariaDb {
    MYSQL* db = nullptr;
    Stmt askerSelect, askerInsert, ticketInsert, tagUpdate, messageInsert, eventInsert;
    std::mutex lock;
    // Becomes true only after connecting and preparing, and SharedRaw returns it to its callers.
    bool ok = false;
    RawMariaDb()
    {
        std::string error;
        const hvtest::MariaDbSettings* s = hvtest::SharedMariaDb(&error);
        db = mysql_init(nullptr);
        if (!s || !mysql_real_connect(db, s->host.c_str(), s->user.c_str(), s->password.c_str(), s->database.c_str(),
                                      s->port, nullptr, 0))
            return;
        mysql_set_character_set(db, "utf8mb4");
        // The counts are those of the values Create sets for each statement.
        askerSelect.Prepare(db, kAskerSelect, 1);
        askerInsert.Prepare(db, kAskerInsert, 4);
        ticketInsert.Prepare(db, kTicketInsert, 6);
        tagUpdate.Prepare(db, kTagUpdate, 2);
        messageInsert.Prepare(db, kMessageInsert, 7);
        eventInsert.Prepare(db, kEventInsert, 4);
        ok = true;
    }
    ~RawMariaDb()
    {
        // The statements are closed before their connection. Those not prepared, as after a failed
        // connect, are still null.
        for (Stmt* s : {&askerSelect, &askerInsert, &ticketInsert, &tagUpdate, &messageInsert, &eventInsert})
            if (s->stmt) mysql_stmt_close(s->stmt);
        mysql_close(db);
    }
    bool Create(const std::string& address)
    {
        std::lock_guard<std::mutex> guard(lock);
        const long long now = time(nullptr);
        mysql_query(db, "START TRANSACTION");
        askerSelect.Text(0, address);
        // Run() is not used here, because it would discard the rows that have to be read.
        mysql_stmt_bind_param(askerSelect.stmt, askerSelect.binds.data());
        if (mysql_stmt_execute(askerSelect.stmt) != 0) return false;
        long long aid = 0, first = 0;
        // One bind per selected column (the library reads as many as the
        // statement has); only the id is kept.
        MYSQL_BIND out[9] = {};
        // Columns of type NULL need no buffer, so only the first column is given one.
        for (MYSQL_BIND& b : out) b.buffer_type = MYSQL_TYPE_NULL;
        out[0].buffer_type = MYSQL_TYPE_LONGLONG;
        out[0].buffer = &aid;
        mysql_stmt_bind_result(askerSelect.stmt, out);
        mysql_stmt_store_result(askerSelect.stmt);
        // Each fetch overwrites aid, so the first id is kept apart while the rest of the rows are
        // read.
        while (mysql_stmt_fetch(askerSelect.stmt) == 0)
            if (!first) first = aid;
        mysql_stmt_free_result(askerSelect.stmt);
        aid = first;
        if (!aid) {
            askerInsert.Number(0, now);
            askerInsert.Text(1, "Ann");
            askerInsert.Text(2, "Lee");
            askerInsert.Text(3, address);
            if (!askerInsert.Run()) return false;
            aid = static_cast<long long>(mysql_stmt_insert_id(askerInsert.stmt));
        }
        // The same values in the same order as in RawSqlite::Create, but counted from 0 where
        // SQLite counts from 1.
        ticketInsert.Number(0, now);
        ticketInsert.Number(1, aid);
        ticketInsert.Text(2, kSubject);
        ticketInsert.Number(3, now);
        ticketInsert.Number(4, aid);
        ticketInsert.Text(5, address);
        if (!ticketInsert.Run()) return false;
        long long qid = static_cast<long long>(mysql_stmt_insert_id(ticketInsert.stmt));
        char tag[kTicketTagSize];
        MakeTicketTag(tag, std::to_string(qid).c_str(), now);
        tagUpdate.Text(0, tag);
        tagUpdate.Number(1, qid);
        if (!tagUpdate.Run()) return false;
        messageInsert.Number(0, qid);
        messageInsert.Number(1, now);
        messageInsert.Number(2, aid);
        messageInsert.Text(3, address);
        messageInsert.Text(4, kSubject);
        messageInsert.Text(5, Body());
        messageInsert.Text(6, Body());
        if (!messageInsert.Run()) return false;
        eventInsert.Number(0, qid);
        eventInsert.Number(1, now);
        eventInsert.Number(2, aid);
        eventInsert.Text(3, address);
        if (!eventInsert.Run()) return false;
        return mysql_commit(db) == 0;
    }
};

// The direct writers of the back end on the bench store's database; false when unavailable.
bool SharedRaw(int backEnd, RawSqlite** sqliteOut, RawMariaDb** mariadbOut)
{
    static std::mutex lock;
    static std::unique_ptr<RawSqlite> sqlite;
    static std::unique_ptr<RawMariaDb> mariadb;
    // Opened before the direct writers, because RawSqlite connects to the database file of this
    // store.
    StoreFixture* f = hvbench::OpenBenchStore(backEnd, &PrepareRows);
    if (!f) return false;
    std::lock_guard<std::mutex> guard(lock);
    if (backEnd == DBBackEndSQLite) {
        if (!sqlite) sqlite.reset(new RawSqlite(f->path));
        *sqliteOut = sqlite.get();
        return true;
    }
    // Built once; after a failed connection the object stays and its ok answers later calls with
    // false.
    if (!mariadb) mariadb.reset(new RawMariaDb());
    *mariadbOut = mariadb.get();
    return mariadb->ok;
}

void BM_RawCreate(benchmark::State& state)
{
    const int backEnd = static_cast<int>(state.range(0));
    RawSqlite* sqlite = nullptr;
    RawMariaDb* mariadb = nullptr;
    if (!SharedRaw(backEnd, &sqlite, &mariadb)) return state.SkipWithError("database not available");
    for (auto _ : state) {
        // SharedRaw sets just one of the two pointers and the other stays null, so the pointer
        // itself selects the back end.
        bool ok = sqlite ? sqlite->Create(NewAddress()) : mariadb->Create(NewAddress());
        if (!ok) return state.SkipWithError("direct insert failed");
    }
    state.SetItemsProcessed(state.iterations());
}

// Seconds for clients threads making n tickets each, or -1 when one failed.
double TimeCreates(int clients, int n, const std::function<bool()>& createOne)
{
    // The first failure makes the other threads stop before their next ticket.
    std::atomic<bool> failed{false};
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&] {
            for (int i = 0; i < n && !failed; ++i)
                if (!createOne()) failed = true;
        });
    // The threads hold references to this function's locals, so all are joined before it returns.
    // The time thus runs from before the first start to the end of the slowest thread. createOne
    // is called from several threads at once.
    for (std::thread& t : threads) t.join();
    return failed ? -1 : SecondsSince(t0);
}

// POST /api/v1/tickets against the direct inserts, round by round under the
// same load, from 1 or 8 clients at once.
void BM_CreateShare(benchmark::State& state)
{
    const int backEnd = static_cast<int>(state.range(0));
    const int clients = static_cast<int>(state.range(1));
    ApiServer* server = ServerFor(backEnd);
    RawSqlite* sqlite = nullptr;
    RawMariaDb* mariadb = nullptr;
    if (!server || !SharedRaw(backEnd, &sqlite, &mariadb)) return state.SkipWithError("database not available");
    // Each round makes 80 tickets either way: 80 from one client or 10 from each of 8.
    const int perClient = 80 / clients;
    CompareTwoWays(
        state, "direct_ms",
        [&] {
            return TimeCreates(clients, perClient,
                               [&] { return sqlite ? sqlite->Create(NewAddress()) : mariadb->Create(NewAddress()); });
        },
        "rest_ms",
        [&] {
            return TimeCreates(clients, perClient, [&] {
                return hvtest::RawHttp(server->port, CreateRequest(NewAddress())).status == 201;
            });
        },
        "rest_as_pct_of_direct");
}

// Seconds for creators and repliers threads at once, n writes each, or -1
// when one failed.
double TimeMixed(int creators, int repliers, int n, const std::function<bool()>& createOne,
                 const std::function<bool()>& replyOne)
{
    std::atomic<bool> failed{false};
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    std::vector<std::thread> threads;
    for (int c = 0; c < creators + repliers; ++c)
        threads.emplace_back([&, c] {
            const std::function<bool()>& one = c < creators ? createOne : replyOne;
            for (int i = 0; i < n && !failed; ++i)
                if (!one()) failed = true;
        });
    for (std::thread& t : threads) t.join();
    return failed ? -1 : SecondsSince(t0);
}

// 8 REST-create clients beside 8 threads storing a requester's reply through
// the same store (so the replies meet the creations' finishing
// transactions), against the same rows written directly, round by round.
void BM_MixedShare(benchmark::State& state)
{
    const int backEnd = DBBackEndSQLite;
    ApiServer* server = ServerFor(backEnd);
    RawSqlite* sqlite = nullptr;
    RawMariaDb* mariadb = nullptr;
    StoreFixture* f = hvbench::OpenBenchStore(backEnd, &PrepareRows);
    if (!server || !f || !SharedRaw(backEnd, &sqlite, &mariadb)) return state.SkipWithError("database not available");
    QueryRow ticket;
    ClearQueryRow(&ticket);
    if (f->store.ReadTicketByTag(server->tag.c_str(), &ticket) != 1)
        return state.SkipWithError("no ticket to reply to");
    // The two ids are copied out, so the row's strings can be freed at once. All replies of both
    // ways go to this one ticket and so meet at the same row.
    const uint64_t qid = ticket.qid, aid = ticket.aid;
    FreeQueryRowStrings(&ticket);
    TextBuffer text = {};
    text.Assign(Body().data(), static_cast<int32_t>(Body().size()));
    auto storeReply = [&] {
        // Each call reads the ticket into its own row, so threads do not share one; only text is
        // common to them.
        QueryRow row;
        ClearQueryRow(&row);
        bool ok = f->store.ReadTicketById(qid, &row) == 1 &&
                  f->store.AddRequesterReply(&row, aid, "Ann", "Lee", "reply@x.org", &text, &text, 1, nullptr, nullptr,
                                             nullptr) != 0;
        FreeQueryRowStrings(&row);
        return ok;
    };
    // 16 threads with 10 writes each make 160 writes per round, half of them creations and half
    // replies.
    const int perThread = 10;
    CompareTwoWays(
        state, "direct_ms",
        [&] {
            return TimeMixed(
                8, 8, perThread, [&] { return sqlite->Create(NewAddress()); },
                [&] { return sqlite->Reply(static_cast<int64_t>(qid), static_cast<int64_t>(aid), "reply@x.org"); });
        },
        "mixed_ms",
        [&] {
            return TimeMixed(
                8, 8, perThread,
                [&] { return hvtest::RawHttp(server->port, CreateRequest(NewAddress())).status == 201; }, storeReply);
        },
        "mixed_as_pct_of_direct");
    // Released only here, since storeReply refers to it in each round.
    text.Release();
}

}  // namespace

// The fixed count applies to each thread, so the run with 8 threads creates 1600 tickets.
BENCHMARK(BM_RestCreate)
    ->ArgNames({"dbtype"})
    ->Arg(DBBackEndSQLite)
    ->Arg(DBBackEndMySQL)
    ->Iterations(200)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawCreate)
    ->ArgNames({"dbtype"})
    ->Arg(DBBackEndSQLite)
    ->Arg(DBBackEndMySQL)
    ->Iterations(200)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTripWithoutToken)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CreateShare)
    ->ArgNames({"dbtype", "clients"})
    ->Args({DBBackEndSQLite, 1})
    ->Args({DBBackEndSQLite, 8})
    ->Args({DBBackEndMySQL, 1})
    ->Args({DBBackEndMySQL, 8})
    ->Iterations(15)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenCheckShare)
    ->ArgNames({"dbtype"})
    ->Arg(DBBackEndSQLite)
    ->Arg(DBBackEndMySQL)
    ->Iterations(30)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MixedShare)->Iterations(15)->UseRealTime()->Unit(benchmark::kMillisecond);
