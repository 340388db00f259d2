// The predefined-reply folder order and the Replies panel's list over 2,000
// folders (a chain listed deepest first, one two-folder cycle) and 700 replies,
// against the two plain selects through SQLite in the same run. The folder
// count doubles in a second run to show how the order grows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <stdio.h>

#include <memory>
#include <string>

#include "agent/hv_predefined_pages.h"
#include "agent/hv_reply_folder_order.h"
#include "core/hv_log.h"
#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "tests/support/hv_dbu_test_folder.h"

namespace {

// Log sink that discards its line, so logging doesn't add output or time to the runs.
int DropLine(const char*)
{
    return 1;
}

// One seeded database file with two connections to it: store for the code being measured, raw for
// seeding and for the plain selects. folder is declared first and so destroyed last, after both
// connections are closed.
struct Replies {
    hvtest::DbuTestFolder folder;
    std::string path;
    SupportStore store;
    sqlite3* raw = nullptr;
    // Stays false if a step of the set-up fails. TheReplies hands out the object either way, so
    // each benchmark tests this before using it.
    bool ok = false;

    explicit Replies(int folders)
    {
        SetLogSink(&DropLine);
        path = folder.File("helvn.db");
        store.Open(DBBackEndSQLite);
        // The order matters: the raw connection opens only once the schema exists, because the
        // inserts below are prepared against its tables.
        ok = store.connection && store.connection->Connect(path.c_str()) == 0 &&
             store.CreateSchema(nullptr, nullptr) == 0 && sqlite3_open(path.c_str(), &raw) == SQLITE_OK;
        if (!ok) return;
        // Both tables are emptied first, so the row counts are exactly those seeded here. The
        // transaction stays open until the COMMIT below; after a failure it is never committed.
        sqlite3_exec(raw, "BEGIN; DELETE FROM helvn_s_cannedreplyfolder; DELETE FROM helvn_s_cannedreply;", nullptr,
                     nullptr, nullptr);
        sqlite3_stmt* f = nullptr;
        sqlite3_prepare_v2(raw,
                           "INSERT INTO helvn_s_cannedreplyfolder (crfolderid, adddate, isnotactive, displayorder, "
                           "parentid, name) VALUES (?, 1, 0, ?, ?, ?)",
                           -1, &f, nullptr);
        // A chain 1 <- 2 <- ... listed deepest first, then the cycle.
        int chain = folders - 2;
        for (int i = 0; ok && i < folders; i++) {
            // With 2,000 folders chain is 1,998. i = 0 gives folder 1998 under 1997, and i = 1997
            // gives folder 1 under 0, the root. The last two passes give 1999 under 2000 and 2000
            // under 1999, which is the cycle.
            int id = i < chain ? chain - i : i + 1;
            int parent = i < chain ? id - 1 : (i == chain ? folders : folders - 1);
            std::string name = "Folder " + std::to_string(id);
            sqlite3_bind_int(f, 1, id);
            // The display order is the insertion order, so sorting by it puts every child in the
            // chain ahead of its parent.
            sqlite3_bind_int(f, 2, i);
            sqlite3_bind_int(f, 3, parent);
            sqlite3_bind_text(f, 4, name.c_str(), -1, SQLITE_TRANSIENT);
            ok = sqlite3_step(f) == SQLITE_DONE;
            sqlite3_reset(f);
        }
        sqlite3_finalize(f);
        sqlite3_stmt* r = nullptr;
        sqlite3_prepare_v2(raw,
                           "INSERT INTO helvn_s_cannedreply (adddate, isnotactive, displayorder, deptid, sid, "
                           "crfolderid, title, body) VALUES (1, 0, ?, 0, ?, ?, ?, ?)",
                           -1, &r, nullptr);
        std::string body;
        // Six copies of a 50-character sentence give each reply a 300-byte body.
        for (int i = 0; i < 6; i++) body += "Thanks for writing in - here is what to try next. ";
        for (int i = 0; ok && i < 700; i++) {
            std::string title = "Reply " + std::to_string(i);
            sqlite3_bind_int(r, 1, i * 10);
            sqlite3_bind_int(r, 2, i % 2 ? 1 : 0);
            // Every third reply goes in folder 0, the rest are spread out: reply 1 lands in folder
            // 8, reply 400 in 801 of 2,000 or 2801 of 4,000.
            sqlite3_bind_int(r, 3, i % 3 ? 1 + (i * 7) % folders : 0);
            sqlite3_bind_text(r, 4, title.c_str(), -1, SQLITE_TRANSIENT);
            // SQLITE_STATIC makes no copy, which works because body stays unchanged until the
            // statement is finalized. The title above is rebuilt on each pass and has to be
            // copied.
            sqlite3_bind_text(r, 5, body.c_str(), -1, SQLITE_STATIC);
            ok = sqlite3_step(r) == SQLITE_DONE;
            sqlite3_reset(r);
        }
        sqlite3_finalize(r);
        // The store reads through its own connection and sees none of the rows before this commit.
        ok = ok && sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (!ok) fprintf(stderr, "seeding failed: %s\n", sqlite3_errmsg(raw));
        if (ok) store.LoadConfiguration();  // the department and permission lists the panel reads
    }
    ~Replies()
    {
        if (raw) sqlite3_close(raw);
        store.Close();
    }
};

// Seeds each size once and keeps it until exit, so the benchmarks share the data. The 2,000-folder
// set is built on the first call whatever size is asked for, and any size other than 2000 returns
// the larger set.
Replies& TheReplies(int folders)
{
    static std::unique_ptr<Replies> two(new Replies(2000)), four;
    if (folders == 2000) return *two;
    if (!four) four.reset(new Replies(4000));
    return *four;
}

void BM_BuildReplyFolderOrder(benchmark::State& state)
{
    Replies& r = TheReplies((int)state.range(0));
    if (!r.ok) return state.SkipWithError("the folders could not be stored");
    ReplyFolderOrder order;
    for (auto _ : state) benchmark::DoNotOptimize(BuildReplyFolderOrder(&r.store, &order));
    state.counters["folders"] = (double)order.size();
}
// Twice the time at 4,000 folders means linear growth, four times means quadratic.
BENCHMARK(BM_BuildReplyFolderOrder)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

void BM_RepliesPanelList(benchmark::State& state)
{
    Replies& r = TheReplies((int)state.range(0));
    if (!r.ok) return state.SkipWithError("the replies could not be stored");
    size_t bytes = 0;
    for (auto _ : state) {
        // A new buffer on every pass, released inside the loop, so its allocation and freeing are
        // part of the measured time.
        TextBuffer out = {};
        RenderPredefinedRepliesList(&out, &r.store, 1);
        bytes = (size_t)out.Length();
        out.Release();
    }
    state.counters["bytes"] = (double)bytes;
}
BENCHMARK(BM_RepliesPanelList)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

// Both selects are prepared again on every pass, so the time includes parsing and planning as well
// as reading.
void BM_RawSqliteTwoSelects(benchmark::State& state)
{
    Replies& r = TheReplies((int)state.range(0));
    if (!r.ok) return state.SkipWithError("the replies could not be stored");
    const char* sql[] = {
        "SELECT crfolderid, adddate, isnotactive, displayorder, parentid, name FROM helvn_s_cannedreplyfolder "
        "ORDER BY displayorder, crfolderid",
        "SELECT crid, adddate, isnotactive, displayorder, deptid, sid, crfolderid, title, body FROM "
        "helvn_s_cannedreply WHERE isnotactive = 0 ORDER BY displayorder, crid"};
    int64_t rows = 0;
    for (auto _ : state) {
        // Reset per pass so that the counter reports a single pass: 2,000 folders plus 700 replies
        // is 2,700 rows.
        rows = 0;
        for (const char* s : sql) {
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(r.raw, s, -1, &st, nullptr);
            while (sqlite3_step(st) == SQLITE_ROW) {
                // Asking for text makes SQLite convert the integer columns too, so every value is
                // really fetched.
                for (int c = 0; c < sqlite3_column_count(st); c++) benchmark::DoNotOptimize(sqlite3_column_text(st, c));
                ++rows;
            }
            sqlite3_finalize(st);
        }
    }
    state.counters["rows"] = (double)rows;
}
BENCHMARK(BM_RawSqliteTwoSelects)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace
