// One webhook sweep as the worker runs it - claim recovery, the due list, then
// for each of 50 due deliveries the claim, the webhook read and the saved
// outcome - through SupportStore, beside the same statements run directly
// through SQLite (prepared once, WAL, synchronous NORMAL).  The queue also
// holds 10,000, 100,000 or 1,000,000 final rows: no index covers the state
// column, so the recovery and due-list reads scan them.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <string>

#include "core/hv_log.h"
#include "db/hv_support_store.h"

namespace {

// A fixed clock, so every run selects the same rows. The seeded deliveries have nextattempt 0,
// which makes them due at this time.
const int64_t kNow = 1773617400;
const int kDue = 50;

int DropLine(const char*)
{
    return 1;
}

// One temporary database with two connections: store for the measured calls, raw for seeding,
// refilling and the plain statements. Both benchmarks of a given size work on the same rows.
struct Queue {
    std::string folder, path;
    SupportStore store;
    sqlite3* raw = nullptr;
    // Lowest wdid of the due rows; every row below it is final.
    int64_t firstDue = 0;
    bool ok = false;

    // Each early return leaves ok false, which QueueOf turns into a null pointer. The destructor
    // copes with a half-made object.
    explicit Queue(int64_t finalRows)
    {
        SetLogSink(&DropLine);
        // mkdtemp writes the chosen name into this array, so it can't be a string literal.
        char pattern[] = "/tmp/hv_bench_queue_XXXXXX";
        if (!mkdtemp(pattern)) return;
        folder = pattern;
        path = folder + "/helvn.db";
        store.Open(DBBackEndSQLite);
        if (store.connection->Connect(path.c_str()) != 0 || store.CreateSchema(nullptr, nullptr) != 0) return;
        if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) return;
        // The two connections lock the same file, so a statement that meets a lock waits up to
        // five seconds before it fails.
        sqlite3_busy_timeout(raw, 5000);
        // WAL mode is recorded in the database file, but synchronous applies only to the
        // connection that sets it.
        Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
        Exec("INSERT INTO helvn_s_webhook (adddate, isnotactive, name, url, secret, eventmask, deptid) VALUES (1, 0, "
             "'hook', 'https://hooks.example/in', 'sealed-secret', 127, 0)");
        const std::string payload = "'{\"event\":\"ticket.asker_reply\",\"ticket\":{\"id\":42}}'";
        // The recursive query counts from 1 to finalRows, so a single statement, and thus one
        // transaction, inserts up to a million rows. They all have wstatus 2, which neither the
        // recovery nor the due list selects.
        Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(finalRows) +
             ") INSERT INTO helvn_s_webhookdelivery (adddate, whid, qid, eventcode, wstatus, attempts, nextattempt, "
             "lastcode, lasterr, payload) SELECT 1, 1, i, 200, 2, 1, 0, 200, '', " +
             payload + " FROM n");
        // Ids in the new table count up from 1, so with 10,000 final rows the due ones are 10001
        // to 10050.
        firstDue = finalRows + 1;
        Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kDue) +
             ") INSERT INTO helvn_s_webhookdelivery (adddate, whid, qid, eventcode, wstatus, attempts, nextattempt, "
             "lastcode, lasterr, payload) SELECT 1, 1, i, 200, 0, 0, 0, 0, '', " +
             payload + " FROM n");
        ok = true;
    }
    // Both connections are closed before the folder goes. FTW_DEPTH visits the files before their
    // folder, so remove finds the folder empty, and FTW_PHYS keeps the walk from following
    // symbolic links.
    ~Queue()
    {
        if (raw) sqlite3_close(raw);
        store.Close();
        if (!folder.empty())
            nftw(
                folder.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
                FTW_DEPTH | FTW_PHYS);
    }
    bool Exec(const std::string& sql) { return sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
    // The 50 due rows waiting again for the next sweep.
    void Refill()
    {
        // A sweep leaves these rows in state 2, and the next due list would come back empty
        // without this. The final rows lie below firstDue and keep their state.
        Exec("UPDATE helvn_s_webhookdelivery SET wstatus = 0, attempts = 0, nextattempt = 0 WHERE wdid >= " +
             std::to_string(firstDue));
    }
};

// Builds the queue for a size on first use and keeps it until exit. A queue that failed is kept as
// well, so it is not tried again and each later call returns null.
Queue* QueueOf(int64_t rows)
{
    static std::map<int64_t, std::unique_ptr<Queue>> queues;
    auto& q = queues[rows];
    if (!q) q.reset(new Queue(rows));
    return q->ok ? q.get() : nullptr;
}

void BM_StoreSweep(benchmark::State& state)
{
    Queue* q = QueueOf(state.range(0));
    if (!q) return state.SkipWithError("queue database not made");
    SupportStore* s = &q->store;
    WebhookDeliveryRowList due;
    WebhookRow hook;
    // The loop begins by freeing the row's strings, so the row has to be in its cleared state
    // before the first pass.
    ClearWebhookRow(&hook);
    for (auto _ : state) {
        state.PauseTiming();
        q->Refill();
        state.ResumeTiming();
        int32_t givenUp = 0;
        // After Refill no row is in the claimed state, so this measures the search for expired
        // claims and not their repair.
        s->RecoverWebhookClaims(kNow, &givenUp);
        int32_t n = s->ListDueWebhookDeliveries(&due, kNow);
        if (n != kDue) return state.SkipWithError("due list short");
        for (auto* d = due.first; d; d = d->next) {
            if (s->ClaimWebhookDelivery(d->wdid, kNow + 120) != 1) return state.SkipWithError("claim lost");
            // Frees the strings of the previous delivery's webhook. This has to come before the
            // clear, which would otherwise lose the pointers.
            FreeWebhookRowStrings(&hook);
            ClearWebhookRow(&hook);
            s->ReadWebhookById(d->whid, &hook);
            // Nothing is sent: every delivery is saved as final with code 200 and one more
            // attempt, the same values the raw sweep binds.
            s->SaveWebhookDeliveryResult(d->wdid, 2, d->attempts + 1, 0, 200, "");
        }
    }
    // The last webhook read in the loop still holds its strings.
    FreeWebhookRowStrings(&hook);
    FreeWebhookDeliveryRowList(&due);
    state.SetItemsProcessed(state.iterations() * kDue);
}

// Ties a prepared statement to its scope, so that the early returns on an error finalize it too.
struct Stmt {
    sqlite3_stmt* st = nullptr;
    Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &st, nullptr); }
    ~Stmt() { sqlite3_finalize(st); }
};

void BM_RawSqliteSweep(benchmark::State& state)
{
    Queue* q = QueueOf(state.range(0));
    if (!q) return state.SkipWithError("queue database not made");
    sqlite3* db = q->raw;
    const char* cols = "SELECT wdid, adddate, whid, qid, eventcode, wstatus, attempts, nextattempt, lastcode, lasterr, "
                       "payload FROM helvn_s_webhookdelivery";
    // Selects expired claims whose next attempt would reach the limit. With 6 bound, a row with 5
    // attempts matches and one with 4 doesn't.
    std::string doomedSql = std::string(cols) + " WHERE wstatus = 1 AND nextattempt < ? AND attempts + 1 >= ?;";
    std::string dueSql = std::string(cols) + " WHERE wstatus = 0 AND nextattempt <= ? ORDER BY wdid ASC;";
    Stmt doomed(db, doomedSql.c_str());
    // Runs after the doomed query, because it puts expired claims back to state 0, where that
    // query would no longer find them.
    Stmt back(db, "UPDATE helvn_s_webhookdelivery SET wstatus = 0, attempts = attempts + 1 WHERE wstatus = 1 AND "
                  "nextattempt < ?;");
    Stmt list(db, dueSql.c_str());
    // The test on wstatus makes the claim conditional: a row that is no longer waiting isn't
    // changed, and the change count shows it.
    Stmt claim(db, "UPDATE helvn_s_webhookdelivery SET wstatus = 1, nextattempt = ? WHERE wdid = ? AND wstatus = 0;");
    Stmt hook(db, "SELECT whid, adddate, isnotactive, name, url, secret, eventmask, deptid FROM helvn_s_webhook WHERE "
                  "whid = ?;");
    Stmt save(db, "UPDATE helvn_s_webhookdelivery SET wstatus = ?, attempts = ?, nextattempt = ?, lastcode = ?, "
                  "lasterr = ? WHERE wdid = ?;");
    // Holds its own copies, because the text pointers SQLite returns are valid only until the next
    // step or reset of the statement.
    struct Due {
        int64_t wdid, whid;
        int attempts;
        std::string lasterr, payload;
    };
    std::vector<Due> rows;
    std::string url, secret;
    for (auto _ : state) {
        state.PauseTiming();
        q->Refill();
        state.ResumeTiming();
        sqlite3_bind_int64(doomed.st, 1, kNow);
        sqlite3_bind_int(doomed.st, 2, 6);
        int doomedRows = 0;
        while (sqlite3_step(doomed.st) == SQLITE_ROW) doomedRows++;
        sqlite3_reset(doomed.st);
        sqlite3_bind_int64(back.st, 1, kNow);
        sqlite3_step(back.st);
        sqlite3_reset(back.st);
        rows.clear();
        sqlite3_bind_int64(list.st, 1, kNow);
        while (sqlite3_step(list.st) == SQLITE_ROW) {
            Due d;
            d.wdid = sqlite3_column_int64(list.st, 0);
            d.whid = sqlite3_column_int64(list.st, 2);
            d.attempts = sqlite3_column_int(list.st, 6);
            // assign needs a non-null pointer. The seeded rows store an empty string here, not
            // NULL.
            d.lasterr.assign(reinterpret_cast<const char*>(sqlite3_column_text(list.st, 9)));
            d.payload.assign(reinterpret_cast<const char*>(sqlite3_column_text(list.st, 10)));
            rows.push_back(std::move(d));
        }
        // Ends the read before the first claim is written.
        sqlite3_reset(list.st);
        if (rows.size() > static_cast<size_t>(kDue)) rows.resize(kDue);
        if (rows.size() != static_cast<size_t>(kDue)) return state.SkipWithError("due list short");
        for (const Due& d : rows) {
            sqlite3_bind_int64(claim.st, 1, kNow + 120);
            sqlite3_bind_int64(claim.st, 2, d.wdid);
            sqlite3_step(claim.st);
            sqlite3_reset(claim.st);
            // sqlite3_changes reports the latest write on the connection, so it is read before the
            // save below replaces the count.
            if (sqlite3_changes(db) != 1) return state.SkipWithError("claim lost");
            sqlite3_bind_int64(hook.st, 1, d.whid);
            if (sqlite3_step(hook.st) == SQLITE_ROW) {
                // The two strings live outside the loop and reuse their memory from one delivery
                // to the next.
                url.assign(reinterpret_cast<const char*>(sqlite3_column_text(hook.st, 4)));
                secret.assign(reinterpret_cast<const char*>(sqlite3_column_text(hook.st, 5)));
            }
            sqlite3_reset(hook.st);
            sqlite3_bind_int(save.st, 1, 2);
            sqlite3_bind_int(save.st, 2, d.attempts + 1);
            sqlite3_bind_int64(save.st, 3, 0);
            sqlite3_bind_int(save.st, 4, 200);
            sqlite3_bind_text(save.st, 5, "", 0, SQLITE_STATIC);
            sqlite3_bind_int64(save.st, 6, d.wdid);
            sqlite3_step(save.st);
            sqlite3_reset(save.st);
        }
        benchmark::DoNotOptimize(doomedRows);
    }
    state.SetItemsProcessed(state.iterations() * kDue);
}

}  // namespace

// Benchmarks run in the order registered, so the store sweeps build the three queues and the raw
// sweeps reuse them. Building happens before the timed loop and isn't measured.
BENCHMARK(BM_StoreSweep)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSqliteSweep)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
