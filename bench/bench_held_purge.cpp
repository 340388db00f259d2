// The age purge of held mail against the raw client library: one
// SupportStore::PurgeHeldMail over 10,000 expired held mails, each with one
// file (its row and one Base64 block) and an HTML body, beside raw SQLite
// running the same five deletes on the same file.  The rows are put back
// (outside the timing) before every run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "bench/hv_bench_store.h"

namespace {

using hvbench::StoreFixture;

const int kHeldMails = 10000;
const int64_t kCutoff = 1000;

struct RawDb {
    sqlite3* db = nullptr;
    explicit RawDb(const std::string& path)
    {
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) db = nullptr;
        if (db) sqlite3_busy_timeout(db, 5000);
    }
    ~RawDb() { sqlite3_close(db); }
    bool Exec(const char* sql) { return db && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
};

// 10,000 held mails older than the cut-off, each with a file, a block and an
// HTML body, in one transaction.
bool SeedExpiredHeldMail(RawDb* raw)
{
    static const std::string block(1400, 'Q');
    if (!raw->Exec("BEGIN")) return false;
    sqlite3_stmt *held = nullptr, *file = nullptr, *blk = nullptr, *html = nullptr;
    sqlite3_prepare_v2(
        raw->db,
        "INSERT INTO helvn_s_heldmail (heldid, adddate, mrid, risklevel, deptid, priorityid, fromemail, "
        "fromname, subject, msgid, rulelabel, body) VALUES (?, 1, 4, 1, 3, 2, 'eve@x.org', 'Eve', 'Win', "
        "'<m@x.org>', 'Sender domain is x.org', 'A plain body of a held mail')",
        -1, &held, nullptr);
    sqlite3_prepare_v2(raw->db,
                       "INSERT INTO helvn_s_heldattach (haid, heldid, adddate, filename, filesize, filetype, srccid, "
                       "isinline) VALUES (?, ?, 1, 'scan.pdf', 1050, 'application/pdf', '', 0)",
                       -1, &file, nullptr);
    sqlite3_prepare_v2(raw->db, "INSERT INTO helvn_s_heldattachblock (haid, sequence, attachblock) VALUES (?, 0, ?)",
                       -1, &blk, nullptr);
    sqlite3_prepare_v2(raw->db, "INSERT INTO helvn_s_heldmailhtml (heldid, bodyhtml) VALUES (?, '<p>held</p>')", -1,
                       &html, nullptr);
    bool ok = held && file && blk && html;
    for (int i = 1; ok && i <= kHeldMails; i++) {
        sqlite3_bind_int64(held, 1, i);
        sqlite3_bind_int64(file, 1, i);
        sqlite3_bind_int64(file, 2, i);
        sqlite3_bind_int64(blk, 1, i);
        sqlite3_bind_text(blk, 2, block.data(), static_cast<int>(block.size()), SQLITE_STATIC);
        sqlite3_bind_int64(html, 1, i);
        for (sqlite3_stmt* s : {held, file, blk, html}) {
            ok = ok && sqlite3_step(s) == SQLITE_DONE;
            sqlite3_reset(s);
        }
    }
    for (sqlite3_stmt* s : {held, file, blk, html}) sqlite3_finalize(s);
    return raw->Exec(ok ? "COMMIT" : "ROLLBACK") && ok;
}

StoreFixture* Open()
{
    return hvbench::OpenBenchStore(DBBackEndSQLite);
}

void BM_PurgeHeldMail_Store(benchmark::State& state)
{
    StoreFixture* f = Open();
    if (!f) return state.SkipWithError("database not available");
    RawDb raw(f->path);
    for (auto _ : state) {
        state.PauseTiming();
        if (!SeedExpiredHeldMail(&raw)) return state.SkipWithError("seed failed");
        state.ResumeTiming();
        if (f->store.PurgeHeldMail(kCutoff) != kHeldMails) return state.SkipWithError("not purged");
    }
    state.SetItemsProcessed(state.iterations() * kHeldMails);
}
BENCHMARK(BM_PurgeHeldMail_Store)->Unit(benchmark::kMillisecond);

// The same statements, each prepared, bound and stepped as the store does
// (autocommit, no exclusion list: no release is in flight).
void BM_PurgeHeldMail_RawSqlite(benchmark::State& state)
{
    StoreFixture* f = Open();
    if (!f) return state.SkipWithError("database not available");
    RawDb raw(f->path);
    static const char* const kSweep[] = {
        "DELETE FROM helvn_s_heldattachblock WHERE haid IN (SELECT haid FROM helvn_s_heldattach WHERE heldid NOT IN "
        "(SELECT heldid FROM helvn_s_heldmail));",
        "DELETE FROM helvn_s_heldattach WHERE heldid NOT IN (SELECT heldid FROM helvn_s_heldmail);",
        "DELETE FROM helvn_s_heldmailhtml WHERE heldid NOT IN (SELECT heldid FROM helvn_s_heldmail);",
        "DELETE FROM helvn_s_heldattachblock WHERE haid NOT IN (SELECT haid FROM helvn_s_heldattach);",
    };
    for (auto _ : state) {
        state.PauseTiming();
        if (!SeedExpiredHeldMail(&raw)) return state.SkipWithError("seed failed");
        state.ResumeTiming();
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(raw.db, "DELETE FROM helvn_s_heldmail WHERE adddate < ?;", -1, &st, nullptr);
        sqlite3_bind_int64(st, 1, kCutoff);
        bool ok = sqlite3_step(st) == SQLITE_DONE && sqlite3_changes(raw.db) == kHeldMails;
        sqlite3_finalize(st);
        for (const char* sql : kSweep) {
            sqlite3_prepare_v2(raw.db, sql, -1, &st, nullptr);
            ok = ok && sqlite3_step(st) == SQLITE_DONE;
            sqlite3_finalize(st);
        }
        if (!ok) return state.SkipWithError("raw purge failed");
    }
    state.SetItemsProcessed(state.iterations() * kHeldMails);
}
BENCHMARK(BM_PurgeHeldMail_RawSqlite)->Unit(benchmark::kMillisecond);

}  // namespace
