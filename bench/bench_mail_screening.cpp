// The mail screening page over 5,000 held mails with 10 KB bodies and 2,000
// dropped-mail rows: one whole page render (its three list reads included),
// against the same three selects read straight through the SQLite C API.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "agent/hv_mail_screening_page.h"
#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "platform/hv_malloc_tuning.h"
#include "tests/support/hv_dbu_test_folder.h"

namespace {

const int kHeld = 5000;
const int kDropped = 2000;
// A fixed time instead of the clock: the rows are dated back from it and the page is rendered with
// it, so their ages are the same in each run.
const int64_t kNow = 1800000000;

// The filled database with two connections to one file: store for the page and raw for the inserts
// and the plain selects. folder is declared first and is therefore destroyed last, after the
// destructor body has closed both connections.
struct Queue {
    hvtest::DbuTestFolder folder;
    std::string path;
    SupportStore store;
    sqlite3* raw = nullptr;
    bool ok = false;

    Queue()
    {
        TuneMallocForService();  // as the service's start does
        path = folder.File("helvn.db");
        store.Open(DBBackEndSQLite);
        // The order matters: the connection is tested before use, and raw is opened only once the
        // schema exists. A failure at any step leaves ok false, and both benchmarks then skip with
        // an error.
        ok = store.connection && store.connection->Connect(path.c_str()) == 0 &&
             store.CreateSchema(nullptr, nullptr) == 0 && sqlite3_open(path.c_str(), &raw) == SQLITE_OK;
        if (!ok) return;
        // One transaction around all 7000 inserts; without it SQLite would commit each row on its
        // own, which makes the set-up far slower.
        sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* held = nullptr;
        sqlite3_prepare_v2(raw,
                           "INSERT INTO helvn_s_heldmail (adddate, mrid, risklevel, deptid, priorityid, fromemail, "
                           "fromname, subject, msgid, rulelabel, body) VALUES (?, ?, ?, 1, 2, ?, ?, ?, ?, ?, ?)",
                           -1, &held, nullptr);
        std::string body;
        while (body.size() < 10240) body += "Dear team, please find the invoice attached and confirm the payment. ";
        body.resize(10240);
        // The loop stops at the first failed insert. As an example, i = 41 gives sender41, a date
        // 12300 seconds before kNow, mrid 2, risklevel 2 and "Rule 1".
        for (int i = 0; ok && i < kHeld; i++) {
            std::string from = "sender" + std::to_string(i) + "@example.org";
            std::string msgid = "m" + std::to_string(i) + "@example.org";
            std::string label = "Rule " + std::to_string(i % 40);
            sqlite3_bind_int64(held, 1, kNow - i * 300);
            sqlite3_bind_int64(held, 2, 1 + i % 40);
            sqlite3_bind_int(held, 3, i % 3);
            // Bindings survive sqlite3_reset, but from, msgid and label die at the end of the
            // round, so SQLite is told to copy them. The literals and body outlive the statement
            // and are bound as SQLITE_STATIC without a copy.
            sqlite3_bind_text(held, 4, from.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(held, 5, "Sam Sender", -1, SQLITE_STATIC);
            sqlite3_bind_text(held, 6, "Invoice overdue <urgent>", -1, SQLITE_STATIC);
            sqlite3_bind_text(held, 7, msgid.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(held, 8, label.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(held, 9, body.c_str(), (int)body.size(), SQLITE_STATIC);
            ok = sqlite3_step(held) == SQLITE_DONE;
            // A stepped statement has to be reset before new values can be bound in the next
            // round.
            sqlite3_reset(held);
        }
        sqlite3_finalize(held);
        sqlite3_stmt* dropped = nullptr;
        sqlite3_prepare_v2(raw,
                           "INSERT INTO helvn_s_droppedmail (adddate, fromemail, subject, reason) VALUES (?, "
                           "'spam@example.net', 'Win now', 'known spam')",
                           -1, &dropped, nullptr);
        for (int i = 0; ok && i < kDropped; i++) {
            sqlite3_bind_int64(dropped, 1, kNow - i * 600);
            ok = sqlite3_step(dropped) == SQLITE_DONE;
            sqlite3_reset(dropped);
        }
        sqlite3_finalize(dropped);
        // The commit runs only if each insert succeeded, and it is what makes the rows visible to
        // the store's connection. After a failure the transaction stays open and is rolled back
        // when raw is closed.
        ok = ok && sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~Queue()
    {
        if (raw) sqlite3_close(raw);
        store.Close();
    }
};

Queue& TheQueue()
{
    // Built on the first call and shared by both benchmarks. They call it before their timed
    // loops, so filling the database is not measured.
    static Queue queue;
    return queue;
}

void BM_MailScreeningPage(benchmark::State& state)
{
    Queue& q = TheQueue();
    if (!q.ok) {
        state.SkipWithError("the held mail could not be stored");
        return;
    }
    int32_t bytes = 0;
    for (auto _ : state) {
        // Each pass starts with a new buffer and releases it, so the page's memory allocation
        // counts as part of the render.
        TextBuffer page = {};
        RenderMailScreeningPage(&page, &q.store, 1, "", 0, kNow);
        bytes = page.Length();
        benchmark::DoNotOptimize(bytes);
        page.Release();
    }
    state.counters["page_bytes"] = bytes;
}
BENCHMARK(BM_MailScreeningPage)->Unit(benchmark::kMillisecond);

// Every column of the three lists the page reads, stepped and copied out.
void BM_RawSqliteSameSelects(benchmark::State& state)
{
    Queue& q = TheQueue();
    if (!q.ok) {
        state.SkipWithError("the held mail could not be stored");
        return;
    }
    // Only 500 of the 5000 held mails are read, but all of the dropped ones. To stay a fair
    // baseline these selects must follow the page's own list reads when those change.
    const char* selects[] = {
        "SELECT heldid, adddate, mrid, risklevel, deptid, priorityid, fromemail, fromname, subject, msgid, rulelabel, "
        "body FROM helvn_s_heldmail ORDER BY heldid DESC LIMIT 500;",
        "SELECT * FROM helvn_s_mailrule;",
        "SELECT * FROM helvn_s_droppedmail ORDER BY dmid DESC;",
    };
    size_t copied = 0;
    for (auto _ : state) {
        copied = 0;
        for (const char* sql : selects) {
            sqlite3_stmt* st = nullptr;
            // Preparing and finalizing happen inside the timed loop, so SQL compilation is
            // included in the result.
            sqlite3_prepare_v2(q.raw, sql, -1, &st, nullptr);
            while (sqlite3_step(st) == SQLITE_ROW) {
                int columns = sqlite3_column_count(st);
                for (int c = 0; c < columns; c++) {
                    // The text call comes first because it may convert the value;
                    // sqlite3_column_bytes then gives the length of that text. A NULL column
                    // yields a null pointer and length 0, which becomes an empty string.
                    const unsigned char* text = sqlite3_column_text(st, c);
                    std::string value(text ? (const char*)text : "", (size_t)sqlite3_column_bytes(st, c));
                    copied += value.size();
                }
            }
            sqlite3_finalize(st);
        }
        benchmark::DoNotOptimize(copied);
    }
    // copied restarts at 0 in each pass, so this is the size of one pass and not a sum over all
    // iterations.
    state.counters["bytes_read"] = (double)copied;
}
BENCHMARK(BM_RawSqliteSameSelects)->Unit(benchmark::kMillisecond);

}  // namespace
