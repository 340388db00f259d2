// The portal's knowledge-base list with a search text over 5,000 articles
// through the store, against raw SQLite reading the table and filtering the
// same way; and one Message-ID look-up over 100,000 recorded ids (msgid has
// no index, so it reads the whole table).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "db/hv_support_store.h"
#include "tests/support/hv_dbu_test_folder.h"

namespace {

// With 5,000 articles the tags below leave 395 for the portal search to find: 500 carry the word
// printer, and 105 of those are internal or hidden.
const int kArticles = 5000;
const int kMessageIds = 100000;

// One database file with two connections: the store creates the schema and runs the measured
// calls, and raw fills the tables and serves the comparison. The folder is declared first, so it
// is destroyed last, after the connections to the file in it are closed. When ok is false the
// benchmarks skip themselves.
struct Library {
    hvtest::DbuTestFolder folder;
    std::string path;
    SupportStore store;
    sqlite3* raw = nullptr;
    bool ok = false;

    Library()
    {
        path = folder.File("helvn.db");
        store.Open(DBBackEndSQLite);
        // The chain stops at the first failure, so raw is opened only once the tables exist. The
        // inserts prepared below need them.
        ok = store.connection && store.connection->Connect(path.c_str()) == 0 &&
             store.CreateSchema(nullptr, nullptr) == 0 && sqlite3_open(path.c_str(), &raw) == SQLITE_OK;
        if (!ok) return;
        // One transaction covers both fill loops. Without it SQLite would commit each of the
        // 105,000 rows on its own, and the setup would take far longer.
        sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* article = nullptr;
        sqlite3_prepare_v2(raw,
                           "INSERT INTO helvn_s_kbarticle (adddate, lastupdated, kbcatid, authorid, title, summary, "
                           "tags, content, isinternal, isfeatured, ishidden, viewcount, helpfulcount, isdraft, "
                           "needsupdate) VALUES (1, ?, ?, 1, ?, ?, ?, ?, ?, 0, ?, 0, 0, 0, 0)",
                           -1, &article, nullptr);
        std::string body;
        for (int i = 0; i < 40; i++) body += "Steps to follow when the device does not respond as expected. ";
        for (int i = 0; ok && i < kArticles; i++) {
            std::string title = "Article " + std::to_string(i);
            std::string tags = (i % 10 == 0) ? "printer, paper" : "network, login";
            // The update times all differ, so the newest-first order of the lists has no ties.
            sqlite3_bind_int64(article, 1, 1000 + i);
            sqlite3_bind_int(article, 2, 1 + i % 20);
            // SQLite must take its own copy here because title ends with this pass. The body is
            // bound without a copy, as it outlives the statement.
            sqlite3_bind_text(article, 3, title.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(article, 4, "How to fix a common problem", -1, SQLITE_STATIC);
            sqlite3_bind_text(article, 5, tags.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(article, 6, body.c_str(), -1, SQLITE_STATIC);
            // Multiples of 7 are internal and multiples of 13 hidden. Article 70 is therefore
            // tagged for printers but must not be found, while article 10 must be.
            sqlite3_bind_int(article, 7, i % 7 == 0);
            sqlite3_bind_int(article, 8, i % 13 == 0);
            ok = sqlite3_step(article) == SQLITE_DONE;
            sqlite3_reset(article);
        }
        sqlite3_finalize(article);
        sqlite3_stmt* msgid = nullptr;
        sqlite3_prepare_v2(
            raw, "INSERT INTO helvn_s_emailmsgid (adddate, qid, mid, direction, msgid) VALUES (1, ?, ?, 1, ?)", -1,
            &msgid, nullptr);
        for (int i = 0; ok && i < kMessageIds; i++) {
            std::string id = "CAF" + std::to_string(i * 7919) + ".mail." + std::to_string(i) + "@mx.example.org";
            sqlite3_bind_int64(msgid, 1, 1 + i / 4);
            sqlite3_bind_int64(msgid, 2, 1 + i);
            sqlite3_bind_text(msgid, 3, id.c_str(), -1, SQLITE_TRANSIENT);
            ok = sqlite3_step(msgid) == SQLITE_DONE;
            sqlite3_reset(msgid);
        }
        sqlite3_finalize(msgid);
        // After a failed insert the COMMIT is not run and ok stays false, so no benchmark measures
        // a half-filled table.
        ok = ok && sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~Library()
    {
        // The test is on raw and not on ok, because sqlite3_open can hand back a handle that needs
        // closing even when it fails.
        if (raw) sqlite3_close(raw);
        store.Close();
    }
};

Library& TheLibrary()
{
    // Built on first use, before the timed loop of whichever benchmark asks first, and then shared
    // by the rest.
    static Library library;
    return library;
}

void BM_ListKBArticlesPortalSearch(benchmark::State& state)
{
    Library& lib = TheLibrary();
    if (!lib.ok) {
        state.SkipWithError("the articles could not be stored");
        return;
    }
    KBArticleRowList list;
    InitRowList(&list);
    int32_t n = 0;
    for (auto _ : state) {
        // The capitals make the store fold case to match the lower-case tags. The found counter
        // should equal the one of the raw benchmark, or the two did not do the same work.
        n = lib.store.ListKBArticles(0, 0, 0, "PRINTER", &list);
        benchmark::DoNotOptimize(n);
    }
    FreeKBArticleRowList(&list);
    state.counters["found"] = n;
}
BENCHMARK(BM_ListKBArticlesPortalSearch)->Unit(benchmark::kMillisecond);

// Folds A to Z only, by adding 32 (P is 80, p is 112), and leaves other bytes as they are. The
// needle must already be in lower case, since it is not folded.
bool FoldedContains(const unsigned char* text, int length, const std::string& needle)
{
    std::string folded(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return folded.find(needle) != std::string::npos;
}

void BM_RawSqliteSameFilter(benchmark::State& state)
{
    Library& lib = TheLibrary();
    if (!lib.ok) {
        state.SkipWithError("the articles could not be stored");
        return;
    }
    struct Article {
        int64_t kbid, adddate, lastupdated, kbcatid, authorid;
        std::string title, summary, tags, content;
        int flags[7];
    };
    sqlite3_stmt* all = nullptr;
    sqlite3_prepare_v2(lib.raw,
                       "SELECT kbid, adddate, lastupdated, kbcatid, authorid, title, summary, tags, content, "
                       "isinternal, isfeatured, ishidden, viewcount, helpfulcount, isdraft, needsupdate FROM "
                       "helvn_s_kbarticle ORDER BY lastupdated DESC",
                       -1, &all, nullptr);
    const std::string needle = "printer";
    size_t n = 0;
    for (auto _ : state) {
        // Both vectors are made anew in each pass, so their allocations count towards the time.
        std::vector<Article> rows, out;
        while (sqlite3_step(all) == SQLITE_ROW) {
            Article a;
            a.kbid = sqlite3_column_int64(all, 0);
            a.adddate = sqlite3_column_int64(all, 1);
            a.lastupdated = sqlite3_column_int64(all, 2);
            a.kbcatid = sqlite3_column_int64(all, 3);
            a.authorid = sqlite3_column_int64(all, 4);
            // The pointer from SQLite is valid only until the next step, hence the copy. The fill
            // stores a text in each of these four columns, so none is null here.
            a.title.assign(reinterpret_cast<const char*>(sqlite3_column_text(all, 5)), sqlite3_column_bytes(all, 5));
            a.summary.assign(reinterpret_cast<const char*>(sqlite3_column_text(all, 6)), sqlite3_column_bytes(all, 6));
            a.tags.assign(reinterpret_cast<const char*>(sqlite3_column_text(all, 7)), sqlite3_column_bytes(all, 7));
            a.content.assign(reinterpret_cast<const char*>(sqlite3_column_text(all, 8)), sqlite3_column_bytes(all, 8));
            for (int k = 0; k < 7; k++) a.flags[k] = sqlite3_column_int(all, 9 + k);
            rows.push_back(std::move(a));
        }
        sqlite3_reset(all);
        for (const Article& a : rows) {
            // The flags start at column 9, so index 0 is isinternal and index 2 is ishidden.
            if (a.flags[0] || a.flags[2]) continue;
            auto has = [&](const std::string& t) {
                return FoldedContains(reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()),
                                      needle);
            };
            // The fields are tried from short to long and the first hit ends the test. Article 10
            // matches on its tags and its 2,480-byte content is never folded, while article 1 has
            // all four fields folded before it is dropped.
            if (!has(a.title) && !has(a.summary) && !has(a.tags) && !has(a.content)) continue;
            out.push_back(a);
        }
        n = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    sqlite3_finalize(all);
    state.counters["found"] = static_cast<double>(n);
}
BENCHMARK(BM_RawSqliteSameFilter)->Unit(benchmark::kMillisecond);

void BM_FindMessageIdRowsOver100k(benchmark::State& state)
{
    Library& lib = TheLibrary();
    if (!lib.ok) {
        state.SkipWithError("the ids could not be stored");
        return;
    }
    const int i = kMessageIds / 2;
    // This must be built exactly as in the fill, or nothing matches. The id sits in the middle of
    // the recorded rows.
    std::string id = "CAF" + std::to_string(i * 7919) + ".mail." + std::to_string(i) + "@mx.example.org";
    uint64_t qid = 0;
    for (auto _ : state) {
        if (lib.store.FindMessageIdRows(id.c_str(), &qid) != 1) state.SkipWithError("not found");
        benchmark::DoNotOptimize(qid);
    }
}
BENCHMARK(BM_FindMessageIdRowsOver100k)->Unit(benchmark::kMillisecond);

}  // namespace
