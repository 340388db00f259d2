// Attachment blocks against the raw client library: storing and reading back
// a 25 MiB file through StoreAttachment / SupportStore::ReadAttachmentContent
// beside raw SQLite writing and reading the same 45 blocks with the same
// Base64 work (each block committing on its own, as the store's do), and the
// peak memory a read adds, as a multiple of the encoded size (read from the
// kernel's high-water mark after resetting it).  MariaDB runs the store side
// too, on a private server on 127.0.0.1 started for the run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "bench/hv_bench_store.h"
#include "core/hv_text_convert.h"
#include "store/hv_attachment_blocks.h"
#include "store/hv_attachment_store.h"

namespace {

// Four benchmarks move the same generated file, two through the store and two through SQLite
// directly, on a database from OpenBenchStore. File() builds the content once, outside the timed
// loops. The write benchmarks delete their rows with the clock paused, and the read benchmarks
// store one attachment first and delete it at the end. Throughput is counted in file bytes, not
// Base64 characters, so the figures compare directly.
const int32_t kSize = 25 * 1024 * 1024;

using hvbench::StoreFixture;

StoreFixture* Open(int backEnd)
{
    return hvbench::OpenBenchStore(backEnd);
}

struct Part {
    AttachmentPart p;
    Part()
    {
        // The struct is cleared before its buffers are assigned, as they hold no defined values
        // until then.
        ClearAttachmentPart(&p);
        AssignCStringToBuffer(&p.filename, "scan.pdf");
        AssignCStringToBuffer(&p.contenttype, "application/pdf");
        p.content.ResizeZeroed(kSize);
        // A xorshift generator with a fixed seed gives the same bytes in each run. The seed must
        // not be zero, since zero would stay zero. From state 1, the three steps give 8193, 8193
        // and 270369, and the low byte, 33, is kept.
        uint32_t x = 2463534242u;
        for (int32_t i = 0; i < kSize; i++) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            p.content.data[i] = static_cast<char>(x);
        }
    }
    ~Part() { FreeAttachmentPartStrings(&p); }
};

const Part& File()
{
    static Part part;
    return part;
}

void BM_StoreAttachment(benchmark::State& state)
{
    StoreFixture* f = Open(static_cast<int>(state.range(0)));
    if (!f) return state.SkipWithError("database not available");
    const Part& part = File();
    for (auto _ : state) {
        uint64_t last = 0, id = 0;
        if (StoreAttachment(&f->store, f->store.connection, 1, 1, 1773617400, &part.p, &last, &id) != 1)
            return state.SkipWithError("not stored");
        // Deleting with the clock paused keeps the table from growing between passes and leaves
        // the delete out of the figure.
        state.PauseTiming();
        DeleteAttachmentWithBlocks(f->store.connection, id);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

// Returns the number after field, or -1 if the file can't be read or lacks it. Pass the colon too:
// atol skips the blanks after it, but would stop at the colon itself and give 0.
long StatusKb(const char* field)
{
    char text[4096];
    int fd = open("/proc/self/status", O_RDONLY);
    ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0) close(fd);
    if (n <= 0) return -1;
    text[n] = 0;
    const char* at = strstr(text, field);
    return at ? atol(at + strlen(field)) : -1;
}

void ResetPeakRss()
{
    int fd = open("/proc/self/clear_refs", O_WRONLY);
    if (fd >= 0) {
        // Writing 5 sets the kernel's peak back to the current resident size. The empty branch
        // just consumes the result; if the write fails, the old peak stays.
        if (write(fd, "5", 1) < 0) {}
        close(fd);
    }
}

void BM_ReadAttachment(benchmark::State& state)
{
    StoreFixture* f = Open(static_cast<int>(state.range(0)));
    if (!f) return state.SkipWithError("database not available");
    uint64_t last = 0, id = 0;
    if (StoreAttachment(&f->store, f->store.connection, 1, 1, 1773617400, &File().p, &last, &id) != 1)
        return state.SkipWithError("not stored");
    double worst = 0;
    for (auto _ : state) {
        // The resident size is taken before the read allocates anything, so that the later peak
        // can be set against it.
        long before = StatusKb("VmRSS:");
        ResetPeakRss();
        TextBuffer bytes = {};
        if (f->store.ReadAttachmentContent(id, nullptr, &bytes) != 1 || bytes.length != kSize)
            return state.SkipWithError("not read");
        long peak = StatusKb("VmHWM:");
        bytes.Release();
        // The kernel reports kB, hence the factor 1024. A rise of 68,268 kB over 34,952,536
        // encoded bytes gives about 2.0.
        double ratio = (peak - before) * 1024.0 / static_cast<double>(AttachmentEncodedLength(kSize));
        // The worst pass is kept, because an average would hide a single high peak.
        if (ratio > worst) worst = ratio;
    }
    DeleteAttachmentWithBlocks(f->store.connection, id);
    state.counters["peak_rss_per_encoded"] = worst;
    state.SetBytesProcessed(state.iterations() * kSize);
}

// ---- raw SQLite: the same blocks through prepared statements ----

void BM_RawSQLiteWrite(benchmark::State& state)
{
    StoreFixture* f = Open(DBBackEndSQLite);
    if (!f) return state.SkipWithError("database not available");
    sqlite3* db = nullptr;
    sqlite3_open(f->path.c_str(), &db);
    // WAL mode is stored in the database file, but synchronous belongs to the connection, so this
    // second connection must set it itself.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO helvn_s_attachmentblock (attachid, sequence, attachblock) VALUES (?, ?, ?)", -1,
                       &insert, nullptr);
    const Part& part = File();
    for (auto _ : state) {
        // Encoding is inside the timed part, since StoreAttachment is also handed raw bytes.
        int64_t encoded = AttachmentEncodedLength(kSize);
        char* text = static_cast<char*>(malloc(static_cast<size_t>(encoded) + 4));
        Base64Encode(part.p.content.data, kSize, text, nullptr);
        for (int64_t offset = 0, sequence = 0; offset < encoded; offset += kAttachmentBlockChars, sequence++) {
            // The last block takes what remains, which may be less than a full block.
            int64_t length = std::min<int64_t>(kAttachmentBlockChars, encoded - offset);
            // The delete below looks for this same id, so the two must change together.
            sqlite3_bind_int64(insert, 1, 999999);
            sqlite3_bind_int64(insert, 2, sequence);
            sqlite3_bind_blob(insert, 3, text + offset, static_cast<int>(length), SQLITE_TRANSIENT);
            if (sqlite3_step(insert) != SQLITE_DONE) return state.SkipWithError(sqlite3_errmsg(db));
            // A stepped statement must be reset before new values can be bound to it.
            sqlite3_reset(insert);
        }
        free(text);
        state.PauseTiming();
        sqlite3_exec(db, "DELETE FROM helvn_s_attachmentblock WHERE attachid = 999999", nullptr, nullptr, nullptr);
        state.ResumeTiming();
    }
    // The statement is finalized first, as sqlite3_close refuses to close a connection that still
    // has one open.
    sqlite3_finalize(insert);
    sqlite3_close(db);
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_RawSQLiteRead(benchmark::State& state)
{
    StoreFixture* f = Open(DBBackEndSQLite);
    if (!f) return state.SkipWithError("database not available");
    uint64_t last = 0, id = 0;
    if (StoreAttachment(&f->store, f->store.connection, 1, 1, 1773617400, &File().p, &last, &id) != 1)
        return state.SkipWithError("not stored");
    sqlite3* db = nullptr;
    sqlite3_open(f->path.c_str(), &db);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT attachblockid, attachid, sequence, attachblock FROM helvn_s_attachmentblock WHERE "
                       "attachid = ? ORDER BY sequence",
                       -1, &select, nullptr);
    const int64_t encoded = AttachmentEncodedLength(kSize);
    for (auto _ : state) {
        char* text = static_cast<char*>(malloc(static_cast<size_t>(encoded) + 1));
        int64_t used = 0;
        sqlite3_bind_int64(select, 1, static_cast<int64_t>(id));
        // The rows arrive in sequence order, which the joined Base64 text depends on. Result
        // columns count from 0, so 3 is attachblock, while bound parameters count from 1.
        while (sqlite3_step(select) == SQLITE_ROW) {
            int length = sqlite3_column_bytes(select, 3);
            // A block that would overrun the buffer ends the loop; the decoded size is checked
            // afterwards.
            if (used + length > encoded) break;
            // SQLite's pointer is valid only until the next step or reset, so the block is copied
            // out.
            memcpy(text + used, sqlite3_column_blob(select, 3), static_cast<size_t>(length));
            used += length;
        }
        sqlite3_reset(select);
        // This uses the one extra byte allocated above, even when used equals encoded.
        text[used] = 0;
        // Decoding overwrites the text with the file bytes, so no second buffer is needed, and the
        // result must be the full file size.
        if (Base64DecodeInPlace(text, static_cast<int32_t>(used)) != kSize) return state.SkipWithError("bad read");
        free(text);
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    DeleteAttachmentWithBlocks(f->store.connection, id);
    state.SetBytesProcessed(state.iterations() * kSize);
}

}  // namespace

BENCHMARK(BM_StoreAttachment)
    ->ArgName("dbtype")
    ->Arg(DBBackEndSQLite)
    ->Arg(DBBackEndMySQL)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAttachment)
    ->ArgName("dbtype")
    ->Arg(DBBackEndSQLite)
    ->Arg(DBBackEndMySQL)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSQLiteWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSQLiteRead)->Unit(benchmark::kMillisecond);
