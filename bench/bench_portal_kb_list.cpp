// bench_portal_kb_list.cpp - the portal's knowledge-base list page with a
// search text and no search index (the stored list narrowed by the text)
// through the whole request chain over 5,000 public articles, against raw
// SQLite selecting the same article rows, same run.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <string>

#include "bench/hv_bench_http.h"
#include "bench/hv_bench_portal.h"
#include "bench/hv_bench_store.h"
#include "portal/hv_portal_controller.h"
#include "tests/support/hv_free_port.h"
#include "web/hv_page_controllers.h"
#include "web/hv_web_server.h"

namespace {

// The search benchmark expects the literal count 500, a tenth of this value, so that text must be
// changed together with it.
constexpr int kArticles = 5000;

// 5,000 public articles in two categories.
bool SeedArticles(CDBU* db)
{
    bool seeded = hvbench::Exec(db, "INSERT INTO helvn_s_kbcategory (adddate, parentid, displayorder, name, "
                                    "isinternal, isnotactive) VALUES (1, 0, 1, 'Printing', 0, 0), "
                                    "(1, 0, 2, 'Accounts', 0, 0)") &&
                  hvbench::Exec(db, "BEGIN");
    std::string body;
    // The repeated sentence must not contain the word "printer", or articles meant to stay outside
    // the result would match the search.
    for (int i = 0; i < 12; ++i) body += "Steps to follow when the device does not respond as expected. ";
    for (int i = 0; seeded && i < kArticles; ++i) {
        // One article in ten is about printers, in its title, summary or body.
        std::string topic = i % 10 == 0 ? "printer" : "account";
        // The matches fall into three equal groups. With i = 30 the word is in the title and the
        // body, with i = 40 in the summary and the body, and with i = 50 in the body alone. A
        // search that skipped the body would therefore miss a third of them.
        std::string title =
            i % 30 == 0 ? "Fixing the " + topic + " " + std::to_string(i) : "Article " + std::to_string(i);
        std::string summary = i % 30 == 10 ? "When the " + topic + " stops" : "A short summary of the answer.";
        // Tags stay empty and the internal, hidden and draft flags are 0, so the topic text alone
        // decides whether an article matches. Text is pasted in unescaped, so titles, summaries
        // and body must stay free of single quotes.
        seeded = hvbench::Exec(db, "INSERT INTO helvn_s_kbarticle (adddate, lastupdated, kbcatid, authorid, title, "
                                   "summary, tags, content, isinternal, isfeatured, ishidden, viewcount, "
                                   "helpfulcount, isdraft, needsupdate) VALUES (1, " +
                                       std::to_string(1000 + i) + ", " + std::to_string(1 + i % 2) + ", 1, '" + title +
                                       "', '" + summary + "', '', '" + body + "About the " + topic +
                                       ".', 0, 0, 0, 0, 0, 0, 0)");
    }
    // The commit is reached only when each insert succeeded, and its own failure counts as a
    // failed seed.
    return seeded && hvbench::Exec(db, "COMMIT");
}

struct Portal : hvbench::BenchPortal {
    Portal() : BenchPortal(SeedArticles) {}
};

Portal& ThePortal()
{
    // Both benchmarks use this one instance, so the 5,000 articles are stored once and the page
    // and the raw select read the same file.
    static Portal portal;
    return portal;
}

void BM_KbListPageSearchNoIndex(benchmark::State& state)
{
    Portal& p = ThePortal();
    if (!p.ok) {
        state.SkipWithError("portal did not start");
        return;
    }
    // The search word has a capital letter while the articles hold it in lower case, so the
    // expected count is reached only if matching ignores case.
    const std::string request = "GET /?oid=17&q=Printer HTTP/1.1\r\nHost: x\r\n\r\n";
    size_t bytes = 0;
    for (auto _ : state) {
        std::string reply = hvbench::HttpExchange(p.port, request);
        // The exact total shows that the whole set was searched: i = 0, 10, 20 up to 4990 makes
        // 500 articles. A page listing the first few matches with a wrong total would fail.
        if (reply.compare(0, 12, "HTTP/1.1 200") != 0 ||
            reply.find("<strong>500</strong> results for") == std::string::npos)
            state.SkipWithError("unexpected answer");
        bytes = reply.size();
    }
    state.counters["ms/page"] = benchmark::Counter((double)state.iterations() / 1000.0,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["page_bytes"] = (double)bytes;
}

// The same rows straight from SQLite: public articles holding the text (any
// letter case) in title, summary or body, newest change first, every column.
void BM_RawSqliteSameArticleRows(benchmark::State& state)
{
    Portal& p = ThePortal();
    if (!p.ok) {
        state.SkipWithError("portal did not start");
        return;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(p.store->path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        state.SkipWithError("no raw handle");
        return;
    }
    // SQLite's LIKE ignores the case of ASCII letters by default, which matches the page's search.
    // The numbered parameter ?1 appears three times but needs one bind.
    const char* sql = "SELECT kbid, adddate, lastupdated, kbcatid, authorid, title, summary, tags, content, "
                      "isinternal, isfeatured, ishidden, viewcount, helpfulcount, isdraft, needsupdate FROM "
                      "helvn_s_kbarticle WHERE isinternal = 0 AND ishidden = 0 AND isdraft = 0 AND (title LIKE ?1 OR "
                      "summary LIKE ?1 OR content LIKE ?1) ORDER BY lastupdated DESC";
    for (auto _ : state) {
        sqlite3_stmt* st = nullptr;
        // Preparing inside the loop charges each iteration with parsing and planning the
        // statement, in addition to reading the rows.
        sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
        // SQLITE_STATIC tells SQLite not to copy the text, which is fine for a literal because it
        // outlives the statement.
        sqlite3_bind_text(st, 1, "%printer%", -1, SQLITE_STATIC);
        int rows = 0;
        size_t bytes = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int c = 0; c < 16; ++c) bytes += (size_t)sqlite3_column_bytes(st, c);
            ++rows;
        }
        sqlite3_finalize(st);
        benchmark::DoNotOptimize(bytes);
        // The check is exact, so both sides of the comparison are known to deal with the same 500
        // articles.
        if (rows != kArticles / 10) state.SkipWithError("row count");
    }
    sqlite3_close(db);
    state.counters["ms/select"] = benchmark::Counter((double)state.iterations() / 1000.0,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// The page and the raw select are both timed by the wall clock, which keeps their milliseconds
// comparable.
BENCHMARK(BM_KbListPageSearchNoIndex)->UseRealTime()->MinTime(3);
BENCHMARK(BM_RawSqliteSameArticleRows)->UseRealTime()->MinTime(3);

}  // namespace
