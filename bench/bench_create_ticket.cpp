// Ticket creation against the raw client libraries: SupportStore::CreateTicket
// (requester select among 1,000 addresses, a new requester's rows, ticket
// insert, number update, a 2 KB first message, two custom-field values, the
// event row, the webhook select and one delivery) beside the same statements
// done directly through SQLite (WAL, synchronous NORMAL) and the MariaDB C API
// with prepared statements, one transaction per ticket.  On 1 thread and on 8
// (8 callers on one shared store against 8 callers on one raw handle under one
// mutex).  The raw forms also run without the transaction (txn:0), every
// statement committing on its own as the store's do.  The RequesterLock wait is reported per ticket for 8 threads on one
// address and on 8 addresses.  MariaDB is a private server on 127.0.0.1.
#include <benchmark/benchmark.h>
#include <mysql.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/hv_bench_store.h"
#include "bench/hv_bench_ticket_sql.h"
#include "store/hv_store_statements.h"
#include "store/hv_ticket_create.h"
#include "store/hv_ticket_tag.h"

namespace {

const int kIterations = 1500;  // fixed: the requester table grows as tickets come in
// Shared by all threads and benchmarks and not set back between runs, so no new address comes up
// twice in one process.
std::atomic<uint64_t> gAddress{0};

using namespace hvbench::ticketsql;
using hvbench::Exec;
using hvbench::StoreFixture;

// One webhook and 1,000 known requesters.
bool PrepareRows(StoreFixture* f)
{
    CDBU* db = f->store.connection;
    // The eventmask of 127 has bit 1 set, the bit the raw forms test, so the hook yields one
    // delivery per ticket there.
    bool ok = f->store.LoadConfiguration() == 0 &&
              Exec(db, "INSERT INTO helvn_s_webhook (adddate, isnotactive, name, url, secret, eventmask, deptid) "
                       "VALUES (1, 0, 'hook', 'https://hooks.example/in', 'secret', 127, 0)");
    for (int i = 0; ok && i < 1000; i++)
        ok = Exec(db, "INSERT INTO helvn_s_asker (adddate, isnotactive, firstname, lastname, adesc, loginemail, "
                      "displayorder, aflags) VALUES (1, 0, 'R', 'S', '', 'known" +
                          std::to_string(i) + "@x.org', 0, 0)");
    return ok;
}

StoreFixture* Open(int backEnd)
{
    return hvbench::OpenBenchStore(backEnd, &PrepareRows);
}

// The private MariaDB server dies with the thread that started it, and runs
// on 8 threads use threads of their own: start it on the main thread, before
// any run.
const bool gServerStarted = [] {
    // Runs during static initialization, before main. The result is not consulted later; a
    // benchmark finds out for itself whether its database can be opened.
    std::string error;
    return hvtest::SharedMariaDb(&error) != nullptr;
}();

// Back to the 1,000 known requesters, so every run's select scans the same table.
bool ResetRequesters(int backEnd)
{
    // Deletes requester rows alone. Tickets, messages and events of earlier runs stay, so those
    // tables keep growing from run to run.
    StoreFixture* f = Open(backEnd);
    return f && Exec(f->store.connection, "DELETE FROM helvn_s_asker WHERE loginemail NOT LIKE 'known%'");
}

const std::string& Body()
{
    // Built once and returned by reference, so its bytes stay put for the whole process. The raw
    // SQLite form relies on that when it binds them without a copy.
    static const std::string body(2048, 'b');
    return body;
}

std::string NewAddress()
{
    return "new" + std::to_string(gAddress.fetch_add(1)) + "@x.org";
}

// One CreateTicket; the address is new unless fixed is given.
bool CreateOne(SupportStore* store, const std::string& address)
{
    // These buffers own the texts while the request below holds only what get() returns, so they
    // have to live until CreateTicket is done. tag is the one output among them.
    ScopedTextBuffer first("Ann"), last("Lee"), email(address.c_str()), subject("Printer prints blank pages"),
        plain(Body().c_str()), tag;
    QueryCFieldRowList fields;
    // The same two fields as in both raw Create methods; a change here has to be made there as
    // well, or the forms no longer do equal work.
    const char* values[][2] = {{"Model", "X1"}, {"Site", "Oslo"}};
    for (auto& v : values) {
        QueryCFieldRowNode* n = AppendQueryCFieldRow(&fields);
        AssignCStringToBuffer(&n->name, v[0]);
        AssignCStringToBuffer(&n->value, v[1]);
    }
    StoreOutcome outcome = {};
    // Zeroed first, so every member not set below is zero or null.
    NewTicketRequest r = {};
    r.deptid = 3;
    r.priorityid = 2;
    r.firstname = first.get();
    r.lastname = last.get();
    r.loginemail = email.get();
    r.subject = subject.get();
    r.plaintext = plain.get();
    r.cfields = &fields;
    r.outtag = tag.get();
    r.channeltype = 1;
    r.format = 1;
    r.outcome = &outcome;
    uint64_t qid = store->CreateTicket(&r);
    // The list is freed whether or not the ticket was made. An id of 0 from CreateTicket means
    // that it was not.
    FreeQueryCFieldRowList(&fields);
    return qid != 0;
}

void BM_CreateTicket(benchmark::State& state)
{
    StoreFixture* f = Open(static_cast<int>(state.range(0)));
    if (!f) return state.SkipWithError("database not available");
    // One thread is enough for the cleanup. The timed loop starts at a barrier for all threads, so
    // the rows are gone before the first ticket is made.
    if (state.thread_index() == 0) ResetRequesters(static_cast<int>(state.range(0)));
    for (auto _ : state)
        if (!CreateOne(&f->store, NewAddress())) return state.SkipWithError("ticket not created");
    // Each thread reports its own count and the library adds them up, which gives tickets per
    // second over all threads.
    state.SetItemsProcessed(state.iterations());
}

// 8 threads on the shared store; addresses 1: one address for all, 8: one per thread.
void BM_RequesterLockWait(benchmark::State& state)
{
    StoreFixture* f = Open(static_cast<int>(state.range(0)));
    if (!f) return state.SkipWithError("database not available");
    const std::string address =
        state.range(1) == 1 ? "shared@x.org" : "thread" + std::to_string(state.thread_index()) + "@x.org";
    // The wait total keeps running across benchmarks, so the figure for this run is the difference
    // from the value read before the loop.
    uint64_t before = RequesterLockWaitNanoseconds();
    for (auto _ : state)
        if (!CreateOne(&f->store, address)) return state.SkipWithError("ticket not created");
    // Every thread has left its loop here (the run ends at a barrier): thread
    // 0 reports the wait of all tickets of all threads.
    if (state.thread_index() == 0) {
        // iterations() counts one thread's passes: 200 on 8 threads make 1,600 tickets. A total
        // wait of 3,200,000 ns is 3,200 us, or 2 us per ticket.
        double tickets = static_cast<double>(state.iterations()) * state.threads();
        state.counters["lock_wait_us_per_ticket"] =
            static_cast<double>(RequesterLockWaitNanoseconds() - before) / 1000.0 / tickets;
    }
}

// ---- raw SQLite ----

const char kFieldInsert[] =
    "INSERT INTO helvn_s_query_cfield (adddate, queryid, name, value, displayorder) VALUES (?, ?, ?, ?, 0)";
// Both raw forms read this result by position, column 0 for whid and column 6 for eventmask, so
// the column order must not change alone.
const char kHooks[] = "SELECT whid, adddate, isnotactive, name, url, secret, eventmask, deptid FROM helvn_s_webhook "
                      "WHERE isnotactive = 0";
// The five parameters are adddate, whid, qid, nextattempt and payload. The fixed event code 100 is
// the one Payload writes into its JSON.
const char kDelivery[] = "INSERT INTO helvn_s_webhookdelivery (adddate, whid, qid, eventcode, wstatus, attempts, "
                         "nextattempt, lastcode, lasterr, payload) VALUES (?, ?, ?, 100, 0, 0, ?, 0, '', ?)";

// Puts the tag and kSubject into the JSON without escaping, so neither may contain a quote or a
// backslash.
std::string Payload(uint64_t qid, const char* tag)
{
    return "{\"event\":\"ticket.created\",\"eventcode\":100,\"ticket\":{\"qid\":" + std::to_string(qid) +
           ",\"tag\":\"" + tag + "\",\"subject\":\"" + kSubject + "\"}}";
}

// One connection with ten statements prepared once. Bindings and cursor positions live in the
// statements, so threads cannot share them at the same time; Create therefore holds the lock for
// the whole ticket.
struct RawSqlite {
    sqlite3* db = nullptr;
    sqlite3_stmt *askerSelect, *askerInsert, *emailInsert, *ticketInsert, *tagUpdate, *messageInsert, *fieldInsert,
        *eventInsert, *hooks, *delivery;
    std::mutex lock;
    explicit RawSqlite(const std::string& path)
    {
        sqlite3_open(path.c_str(), &db);
        // The store has its own connection to the same file. A statement that meets its lock waits
        // up to 5 seconds instead of failing at once.
        sqlite3_busy_timeout(db, 5000);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
        // The two arrays pair up by index: each statement must stand at the place of its SQL text,
        // and the loop's 10 must match their length.
        sqlite3_stmt** all[] = {&askerSelect,   &askerInsert, &emailInsert, &ticketInsert, &tagUpdate,
                                &messageInsert, &fieldInsert, &eventInsert, &hooks,        &delivery};
        const char* sql[] = {kAskerSelect,   kAskerInsert, kEmailInsert, kTicketInsert, kTagUpdate,
                             kMessageInsert, kFieldInsert, kEventInsert, kHooks,        kDelivery};
        for (size_t i = 0; i < 10; i++) sqlite3_prepare_v2(db, sql[i], -1, all[i], nullptr);
    }
    ~RawSqlite()
    {
        // Statements go before the connection, because sqlite3_close refuses to close while one of
        // them is still open.
        for (sqlite3_stmt* s : {askerSelect, askerInsert, emailInsert, ticketInsert, tagUpdate, messageInsert,
                                fieldInsert, eventInsert, hooks, delivery})
            sqlite3_finalize(s);
        sqlite3_close(db);
    }
    static bool Step(sqlite3_stmt* s)
    {
        // The result is kept before the reset, which makes the statement ready for its next binds.
        // A returned row counts as success just like a finished statement.
        int rc = sqlite3_step(s);
        sqlite3_reset(s);
        return rc == SQLITE_DONE || rc == SQLITE_ROW;
    }
    // inTransaction 0: every statement commits on its own, as the store's do.
    bool Create(const std::string& address, bool inTransaction)
    {
        std::lock_guard<std::mutex> guard(lock);
        const int64_t now = time(nullptr);
        if (inTransaction) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        // SQLITE_STATIC spares a copy and demands that the text live until the step is done. The
        // address belongs to the caller and outlasts the call, and each statement is bound anew
        // before its next use.
        sqlite3_bind_text(askerSelect, 1, address.c_str(), -1, SQLITE_STATIC);
        int64_t aid = 0;
        // Reads on to the last match but keeps the first id, so the whole select is paid for. An
        // aid of 0 afterwards means that the requester is unknown.
        while (sqlite3_step(askerSelect) == SQLITE_ROW)
            if (!aid) aid = sqlite3_column_int64(askerSelect, 0);
        // Ends the read before the writes begin; an unfinished select would keep its read
        // transaction open.
        sqlite3_reset(askerSelect);
        if (!aid) {
            sqlite3_bind_int64(askerInsert, 1, now);
            sqlite3_bind_text(askerInsert, 2, "Ann", -1, SQLITE_STATIC);
            sqlite3_bind_text(askerInsert, 3, "Lee", -1, SQLITE_STATIC);
            sqlite3_bind_text(askerInsert, 4, address.c_str(), -1, SQLITE_STATIC);
            if (!Step(askerInsert)) return false;
            // Must be read before the next insert, which would replace the value. The lock keeps
            // other threads from inserting on this connection in between.
            aid = sqlite3_last_insert_rowid(db);
            sqlite3_bind_int64(emailInsert, 1, aid);
            sqlite3_bind_int64(emailInsert, 2, now);
            sqlite3_bind_text(emailInsert, 3, address.c_str(), -1, SQLITE_STATIC);
            if (!Step(emailInsert)) return false;
        }
        sqlite3_bind_int64(ticketInsert, 1, now);
        sqlite3_bind_int64(ticketInsert, 2, aid);
        sqlite3_bind_text(ticketInsert, 3, kSubject, -1, SQLITE_STATIC);
        sqlite3_bind_int64(ticketInsert, 4, now);
        sqlite3_bind_int64(ticketInsert, 5, aid);
        sqlite3_bind_text(ticketInsert, 6, address.c_str(), -1, SQLITE_STATIC);
        if (!Step(ticketInsert)) return false;
        int64_t qid = sqlite3_last_insert_rowid(db);
        // The tag is made from the ticket's id, which exists only after the insert. Hence the
        // order: insert, read the id, then set the tag by an update.
        char qidText[24], tag[kTicketTagSize];
        snprintf(qidText, sizeof qidText, "%" PRId64, qid);
        MakeTicketTag(tag, qidText, now);
        sqlite3_bind_text(tagUpdate, 1, tag, -1, SQLITE_STATIC);
        sqlite3_bind_int64(tagUpdate, 2, qid);
        if (!Step(tagUpdate)) return false;
        sqlite3_bind_int64(messageInsert, 1, qid);
        sqlite3_bind_int64(messageInsert, 2, now);
        sqlite3_bind_int64(messageInsert, 3, aid);
        sqlite3_bind_text(messageInsert, 4, address.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(messageInsert, 5, kSubject, -1, SQLITE_STATIC);
        // The body fills two parameters, 6 and 7, so each ticket writes its 2 KB twice.
        sqlite3_bind_text(messageInsert, 6, Body().c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(messageInsert, 7, Body().c_str(), -1, SQLITE_STATIC);
        if (!Step(messageInsert)) return false;
        const char* fields[][2] = {{"Model", "X1"}, {"Site", "Oslo"}};
        for (auto& field : fields) {
            sqlite3_bind_int64(fieldInsert, 1, now);
            sqlite3_bind_int64(fieldInsert, 2, qid);
            sqlite3_bind_text(fieldInsert, 3, field[0], -1, SQLITE_STATIC);
            sqlite3_bind_text(fieldInsert, 4, field[1], -1, SQLITE_STATIC);
            if (!Step(fieldInsert)) return false;
        }
        sqlite3_bind_int64(eventInsert, 1, qid);
        sqlite3_bind_int64(eventInsert, 2, now);
        sqlite3_bind_int64(eventInsert, 3, aid);
        sqlite3_bind_text(eventInsert, 4, address.c_str(), -1, SQLITE_STATIC);
        if (!Step(eventInsert)) return false;
        // The hook ids are collected first and the select is reset before any delivery is written,
        // so no read is open during those inserts.
        std::vector<int64_t> targets;
        while (sqlite3_step(hooks) == SQLITE_ROW)
            if (sqlite3_column_int64(hooks, 6) & 1) targets.push_back(sqlite3_column_int64(hooks, 0));
        sqlite3_reset(hooks);
        // Built once for all hooks and kept until the loop ends, as the static binding below
        // needs.
        const std::string payload = Payload(static_cast<uint64_t>(qid), tag);
        for (int64_t whid : targets) {
            sqlite3_bind_int64(delivery, 1, now);
            sqlite3_bind_int64(delivery, 2, whid);
            sqlite3_bind_int64(delivery, 3, qid);
            sqlite3_bind_int64(delivery, 4, now);
            sqlite3_bind_text(delivery, 5, payload.c_str(), -1, SQLITE_STATIC);
            if (!Step(delivery)) return false;
        }
        // Without a transaction each statement has already committed, so there is nothing left to
        // do and the result is true.
        return !inTransaction || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
};

RawSqlite* SharedRawSqlite()
{
    static std::mutex lock;
    static std::unique_ptr<RawSqlite> raw;
    std::lock_guard<std::mutex> guard(lock);
    // The store is opened first, because it provides the file the raw connection then opens. The
    // lock lets the first of eight threads build the object while the others wait for it.
    StoreFixture* f = Open(DBBackEndSQLite);
    if (!f) return nullptr;
    if (!raw) raw.reset(new RawSqlite(f->path));
    return raw.get();
}

void BM_RawSQLiteCreate(benchmark::State& state)
{
    RawSqlite* raw = SharedRawSqlite();
    if (!raw) return state.SkipWithError("database not available");
    if (state.thread_index() == 0) ResetRequesters(DBBackEndSQLite);
    // The argument chooses the form: 1 puts each ticket in one transaction, 0 lets every statement
    // commit alone.
    for (auto _ : state)
        if (!raw->Create(NewAddress(), state.range(0) != 0)) return state.SkipWithError(sqlite3_errmsg(raw->db));
    state.SetItemsProcessed(state.iterations());
}

// ---- raw MariaDB C API ----

struct Stmt : hvbench::MyBinds {
    MYSQL_STMT* stmt = nullptr;
    Stmt() : MyBinds(0) {}
    void Prepare(MYSQL* db, const char* sql, size_t n)
    {
        stmt = mysql_stmt_init(db);
        mysql_stmt_prepare(stmt, sql, strlen(sql));
        // n must equal the number of question marks in the SQL, since the client reads one bind
        // per parameter. All four arrays get their full size here, before the first value is set.
        binds.assign(n, MYSQL_BIND{});
        numbers.assign(n, 0);
        texts.assign(n, std::string());
        lengths.assign(n, 0);
    }
    bool Run()
    {
        // Binding again on every run hands the client the current addresses and lengths, which a
        // new text may have changed.
        if (!binds.empty()) mysql_stmt_bind_param(stmt, binds.data());
        if (mysql_stmt_execute(stmt) != 0) return false;
        mysql_stmt_store_result(stmt);
        mysql_stmt_free_result(stmt);
        return true;
    }
};

// The MariaDB counterpart of RawSqlite, again with one connection, one lock and statements
// prepared once. The webhook select is not among them; Create sends it as a plain query.
struct RawMariaDb {
    MYSQL* db = nullptr;
    Stmt askerSelect, askerInsert, emailInsert, ticketInsert, tagUpdate, messageInsert, fieldInsert, eventInsert,
        delivery;
    std::mutex lock;
    bool ok = false;
    RawMariaDb()
    {
        std::string error;
        const hvtest::MariaDbSettings* s = hvtest::SharedMariaDb(&error);
        db = mysql_init(nullptr);
        // On this early return ok stays false and the statements stay null, which is why the
        // destructor tests each one before closing it.
        if (!s || !mysql_real_connect(db, s->host.c_str(), s->user.c_str(), s->password.c_str(), s->database.c_str(),
                                      s->port, nullptr, 0))
            return;
        mysql_set_character_set(db, "utf8mb4");
        askerSelect.Prepare(db, kAskerSelect, 1);
        askerInsert.Prepare(db, kAskerInsert, 4);
        emailInsert.Prepare(db, kEmailInsert, 3);
        ticketInsert.Prepare(db, kTicketInsert, 6);
        tagUpdate.Prepare(db, kTagUpdate, 2);
        messageInsert.Prepare(db, kMessageInsert, 7);
        fieldInsert.Prepare(db, kFieldInsert, 4);
        eventInsert.Prepare(db, kEventInsert, 4);
        delivery.Prepare(db, kDelivery, 5);
        ok = true;
    }
    ~RawMariaDb()
    {
        for (Stmt* s : {&askerSelect, &askerInsert, &emailInsert, &ticketInsert, &tagUpdate, &messageInsert,
                        &fieldInsert, &eventInsert, &delivery})
            if (s->stmt) mysql_stmt_close(s->stmt);
        mysql_close(db);
    }
    bool Create(const std::string& address, bool inTransaction)
    {
        std::lock_guard<std::mutex> guard(lock);
        const long long now = time(nullptr);
        if (inTransaction) mysql_query(db, "START TRANSACTION");
        askerSelect.Text(0, address);
        // The select does not go through Run, which would throw away the rows that have to be
        // fetched here.
        mysql_stmt_bind_param(askerSelect.stmt, askerSelect.binds.data());
        if (mysql_stmt_execute(askerSelect.stmt) != 0) return false;
        long long aid = 0;
        // One bind per selected column (the library reads as many as the
        // statement has); only the id is kept.
        MYSQL_BIND out[9] = {};
        for (MYSQL_BIND& b : out) b.buffer_type = MYSQL_TYPE_NULL;
        // Every fetch writes the id into aid, so a second match would overwrite it. The loop
        // therefore saves the first id in first, and aid takes it back afterwards.
        out[0].buffer_type = MYSQL_TYPE_LONGLONG;
        out[0].buffer = &aid;
        mysql_stmt_bind_result(askerSelect.stmt, out);
        // Brings the whole result to the client, which leaves the connection free for the next
        // statement.
        mysql_stmt_store_result(askerSelect.stmt);
        long long first = 0;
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
            // Asked of the statement that made the row, so inserts by other statements do not
            // disturb it.
            aid = static_cast<long long>(mysql_stmt_insert_id(askerInsert.stmt));
            emailInsert.Number(0, aid);
            emailInsert.Number(1, now);
            emailInsert.Text(2, address);
            if (!emailInsert.Run()) return false;
        }
        ticketInsert.Number(0, now);
        ticketInsert.Number(1, aid);
        ticketInsert.Text(2, kSubject);
        ticketInsert.Number(3, now);
        ticketInsert.Number(4, aid);
        ticketInsert.Text(5, address);
        if (!ticketInsert.Run()) return false;
        long long qid = static_cast<long long>(mysql_stmt_insert_id(ticketInsert.stmt));
        char qidText[24], tag[kTicketTagSize];
        snprintf(qidText, sizeof qidText, "%lld", qid);
        MakeTicketTag(tag, qidText, now);
        tagUpdate.Text(0, tag);
        tagUpdate.Number(1, qid);
        if (!tagUpdate.Run()) return false;
        messageInsert.Number(0, qid);
        messageInsert.Number(1, now);
        messageInsert.Number(2, aid);
        messageInsert.Text(3, address);
        messageInsert.Text(4, kSubject);
        // As in the SQLite form, the body is stored twice, here at indexes 5 and 6; these binds
        // count from 0, where SQLite's count from 1.
        messageInsert.Text(5, Body());
        messageInsert.Text(6, Body());
        if (!messageInsert.Run()) return false;
        const char* fields[][2] = {{"Model", "X1"}, {"Site", "Oslo"}};
        for (auto& field : fields) {
            fieldInsert.Number(0, now);
            fieldInsert.Number(1, qid);
            fieldInsert.Text(2, field[0]);
            fieldInsert.Text(3, field[1]);
            if (!fieldInsert.Run()) return false;
        }
        eventInsert.Number(0, qid);
        eventInsert.Number(1, now);
        eventInsert.Number(2, aid);
        eventInsert.Text(3, address);
        if (!eventInsert.Run()) return false;
        std::vector<long long> targets;
        // A plain query returns its values as text, so the mask and the id go through atoll. The
        // result is freed before the deliveries run on the same connection.
        if (mysql_query(db, kHooks) != 0) return false;
        MYSQL_RES* rows = mysql_store_result(db);
        while (MYSQL_ROW row = mysql_fetch_row(rows))
            if (atoll(row[6]) & 1) targets.push_back(atoll(row[0]));
        mysql_free_result(rows);
        for (long long whid : targets) {
            delivery.Number(0, now);
            delivery.Number(1, whid);
            delivery.Number(2, qid);
            delivery.Number(3, now);
            delivery.Text(4, Payload(static_cast<uint64_t>(qid), tag));
            if (!delivery.Run()) return false;
        }
        // Without START TRANSACTION the server's default autocommit has stored each statement
        // already, so only the transaction form has something to commit.
        return !inTransaction || mysql_commit(db) == 0;
    }
};

RawMariaDb* SharedRawMariaDb()
{
    static std::mutex lock;
    static std::unique_ptr<RawMariaDb> raw;
    std::lock_guard<std::mutex> guard(lock);
    if (!Open(DBBackEndMySQL)) return nullptr;
    if (!raw) raw.reset(new RawMariaDb());
    // A failed connection is kept too and not tried again; each later call then gets null and its
    // benchmark is skipped.
    return raw->ok ? raw.get() : nullptr;
}

void BM_RawMariaDbCreate(benchmark::State& state)
{
    RawMariaDb* raw = SharedRawMariaDb();
    if (!raw) return state.SkipWithError("database not available");
    if (state.thread_index() == 0) ResetRequesters(DBBackEndMySQL);
    for (auto _ : state)
        if (!raw->Create(NewAddress(), state.range(0) != 0)) return state.SkipWithError(mysql_error(raw->db));
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// The iteration count applies to each thread, so the run on 8 threads makes 12,000 tickets against
// 1,500 on one. Real time is used because waiting for locks and for the server takes no CPU time.
BENCHMARK(BM_CreateTicket)
    ->ArgNames({"dbtype"})
    ->Arg(DBBackEndSQLite)
    ->Arg(DBBackEndMySQL)
    ->Iterations(kIterations)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
// The argument is the transaction switch, not the back end. The run with 0 is the closer match to
// the store, whose statements commit one by one.
BENCHMARK(BM_RawSQLiteCreate)
    ->ArgNames({"txn"})
    ->Arg(1)
    ->Arg(0)
    ->Iterations(kIterations)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
// The same settings as for raw SQLite, so the two raw forms differ only in the database beneath
// them.
BENCHMARK(BM_RawMariaDbCreate)
    ->ArgNames({"txn"})
    ->Arg(1)
    ->Arg(0)
    ->Iterations(kIterations)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
// Runs on 8 threads only, since the value 8 stands for one address per thread. With 200 passes
// each, every one of the four combinations makes 1,600 tickets.
BENCHMARK(BM_RequesterLockWait)
    ->ArgNames({"dbtype", "addresses"})
    ->Args({DBBackEndSQLite, 1})
    ->Args({DBBackEndSQLite, 8})
    ->Args({DBBackEndMySQL, 1})
    ->Args({DBBackEndMySQL, 8})
    ->Iterations(200)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
