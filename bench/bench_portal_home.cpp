// bench_portal_home.cpp - the portal home page through the whole request chain
// (adapter, portal gate, knowledge-base reads, branding, chat presence, render,
// frame) on a SQLite store: wrapped in a 100 KB accepted organisation template
// against the same page unwrapped, same run; then with 5,000 public articles,
// milliseconds per page against a raw SQLite select of the same rows.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <string>

#include "bench/hv_bench_http.h"
#include "bench/hv_bench_portal.h"
#include "bench/hv_bench_store.h"
#include "portal/hv_portal_controller.h"
#include "tests/support/hv_free_port.h"
#include "web/hv_page_controllers.h"
#include "web/hv_web_server.h"

namespace {

// A 100 KB page of the organisation's own: head marker, title markers, content marker.
std::string OrganisationTemplate()
{
    // The title marker stands twice, once in the head's title and once in the heading, so the page
    // title has to be filled in at both places. The literal "| Acme" after the first one is what
    // the wrapped benchmark later searches for.
    std::string t = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
                    "content=\"width=device-width\"><title><!--hv:title--> | Acme</title><!--hv:head--></head><body>"
                    "<header><h1><!--hv:title--></h1></header>";
    std::string filler;
    // The 200 bytes held back leave room for the content marker and the closing tags. Filler grows
    // in 72-byte paragraphs until the text reaches 102,200 bytes, so it overshoots by at most 71;
    // the 31 bytes added below then keep the whole template under 102,400.
    while (t.size() + filler.size() < 100 * 1024 - 200)
        filler += "<p class=\"acme-text\">Acme corporate footer text, links and notices.</p>\n";
    // The content marker goes before the filler, so nearly all of the template's bulk follows the
    // page content.
    return t + "<!--hv:content-->" + filler + "</body></html>";
}

// Article i: one of three categories, a view count spread over 0..999.
bool InsertArticle(CDBU* db, int i)
{
    // Category ids run 1 to 3 through i % 3, so the categories must be stored under those ids. The
    // change time rises with i, which makes the highest i the newest article. Because 7919 shares
    // no factor with 1000, any thousand consecutive articles get distinct view counts: i = 1 gives
    // 919, i = 2 gives 838.
    return hvbench::Exec(db, "INSERT INTO helvn_s_kbarticle (adddate, lastupdated, kbcatid, authorid, title, summary, "
                             "tags, content, isinternal, isfeatured, ishidden, viewcount, helpfulcount, isdraft, "
                             "needsupdate) VALUES (1, " +
                                 std::to_string(1000 + i) + ", " + std::to_string(1 + i % 3) +
                                 ", 1, 'How to solve problem " + std::to_string(i) +
                                 "', 'A short summary of the answer.', 'help', '<p>The answer to the question, in a "
                                 "few sentences of ordinary length.</p>', 0, 0, 0, " +
                                 std::to_string((i * 7919) % 1000) + ", 0, 0, 0)");
}

// Two departments, three categories and twelve articles.
bool SeedHome(CDBU* db)
{
    bool seeded = hvbench::Exec(db, "INSERT INTO helvn_s_dept (adddate, isnotactive, deptname, deptdesc, "
                                    "displayorder, deptflags) VALUES (1, 0, 'Support', '', 1, 0), "
                                    "(1, 0, 'Sales', '', 2, 0)") &&
                  hvbench::Exec(db, "INSERT INTO helvn_s_kbcategory (adddate, parentid, displayorder, name, "
                                    "isinternal, isnotactive) VALUES (1, 0, 1, 'Billing', 0, 0), "
                                    "(1, 0, 2, 'Setup', 0, 0), (1, 0, 3, 'Accounts', 0, 0)");
    // The loop ends at the first failed insert and that failure becomes the result. The indices 0
    // to 11 used here are the reason FillArticles starts at 12.
    for (int i = 0; seeded && i < 12; ++i) seeded = InsertArticle(db, i);
    return seeded;
}

struct Portal : hvbench::BenchPortal {
    Portal() : BenchPortal(SeedHome) {}
    bool AddArticle(int i) { return InsertArticle(store->store.connection, i); }
    // Switches the shared portal between the two page modes. Branding stays enabled in both, so
    // the compared runs differ in the template alone. The template is pasted into a single-quoted
    // SQL literal without escaping, so OrganisationTemplate must never contain a single quote.
    bool UseTemplate(bool wrapped)
    {
        std::string sql = "UPDATE helvn_s_branding SET isenabled = 1, custompagemode = ";
        sql += wrapped ? "1, custompagehtml = '" + OrganisationTemplate() + "'" : "0, custompagehtml = ''";
        return hvbench::Exec(store->store.connection, sql);
    }
};

// The portal is built on the first call and then shared by the benchmarks of this file. Its state
// carries over from one to the next, which is why the page benchmarks set the template mode
// themselves before measuring.
Portal& ThePortal()
{
    static Portal portal;
    return portal;
}

// The library may call this several times with growing iteration counts, so the setup must be
// repeatable. It stands outside the loop and is not timed. The marker is text that proves the
// expected variant of the page came back, since a 200 status alone would not.
void RunHome(benchmark::State& state, bool wrapped, const char* marker)
{
    Portal& p = ThePortal();
    if (!p.ok || !p.UseTemplate(wrapped)) {
        state.SkipWithError("portal did not start");
        return;
    }
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    size_t bytes = 0;
    for (auto _ : state) {
        std::string reply = hvbench::HttpExchange(p.port, request);
        if (reply.compare(0, 12, "HTTP/1.1 200") != 0 || reply.find(marker) == std::string::npos)
            state.SkipWithError("unexpected answer");
        bytes = reply.size();
    }
    // A rate counter is divided by the elapsed seconds: 600 iterations in 3 seconds show as 200
    // pages/s.
    state.counters["pages/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    // This is the size of the last reply, with the status line and headers included.
    state.counters["page_bytes"] = (double)bytes;
}

void BM_HomeWrappedIn100KBTemplate(benchmark::State& state)
{
    RunHome(state, true, "| Acme</title>");
}
void BM_HomeUnwrapped(benchmark::State& state)
{
    // This text does not occur in OrganisationTemplate, so it has to come from the portal's own
    // page.
    RunHome(state, false, "sv-home-kb");
}
// Wall-clock time is used because the calling thread spends much of an exchange waiting for the
// server, which its CPU time would not show. Benchmarks run in the order of registration, so these
// two must stay ahead of the 5,000-article pair: the added articles are not removed again.
BENCHMARK(BM_HomeWrappedIn100KBTemplate)->UseRealTime()->MinTime(3);
BENCHMARK(BM_HomeUnwrapped)->UseRealTime()->MinTime(3);

// 5,000 public articles (made once, before the first of the two below).
bool FillArticles(Portal& p)
{
    // The initialiser runs once and its result is kept, so repeated calls add no duplicates. A
    // failure is remembered too and is not retried.
    static bool filled = [&p] {
        // One transaction around the 4,988 inserts avoids a separate commit for each. The commit
        // is also what makes the rows visible to the second connection of the raw benchmark.
        if (!hvbench::Exec(p.store->store.connection, "BEGIN")) return false;
        for (int i = 12; i < 5000; ++i)
            if (!p.AddArticle(i)) return false;
        return hvbench::Exec(p.store->store.connection, "COMMIT");
    }();
    return filled;
}

void BM_Home5000Articles(benchmark::State& state)
{
    Portal& p = ThePortal();
    // The template is switched off here because an earlier benchmark may have left it on.
    if (!p.ok || !p.UseTemplate(false) || !FillArticles(p)) {
        state.SkipWithError("articles not stored");
        return;
    }
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    for (auto _ : state) {
        std::string reply = hvbench::HttpExchange(p.port, request);
        if (reply.compare(0, 12, "HTTP/1.1 200") != 0) state.SkipWithError("unexpected answer");
    }
    // Dividing the iterations by 1000 and inverting the rate gives milliseconds per page: 600
    // pages in 3 seconds are 0.6 / 3 = 0.2, and inverted 5 ms.
    state.counters["ms/page"] = benchmark::Counter((double)state.iterations() / 1000.0,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The same rows straight from SQLite: every column of every article, newest change first.
void BM_RawSqliteSelect5000Articles(benchmark::State& state)
{
    Portal& p = ThePortal();
    if (!p.ok || !FillArticles(p)) {
        state.SkipWithError("articles not stored");
        return;
    }
    sqlite3* db = nullptr;
    // A separate read-only connection to the store's file bypasses the portal's own store code. It
    // is opened once, so the cost of opening is not in the measured time.
    if (sqlite3_open_v2(p.store->path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        state.SkipWithError("no raw handle");
        return;
    }
    const char* sql =
        "SELECT kbid, adddate, lastupdated, kbcatid, authorid, title, summary, tags, content, isinternal, "
        "isfeatured, ishidden, viewcount, helpfulcount, isdraft, needsupdate FROM helvn_s_kbarticle "
        "ORDER BY lastupdated DESC";
    for (auto _ : state) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
        int rows = 0;
        size_t bytes = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            // The 16 matches the columns of the select and must change with it. For a numeric
            // column SQLite converts the value to text to give its length, so numbers cost some
            // work as well.
            for (int c = 0; c < 16; ++c) bytes += (size_t)sqlite3_column_bytes(st, c);
            ++rows;
        }
        sqlite3_finalize(st);
        benchmark::DoNotOptimize(bytes);
        // A step that fails ends the read loop just as the last row does, so the row count is what
        // reveals a read that was cut short.
        if (rows < 5000) state.SkipWithError("row count");
    }
    sqlite3_close(db);
    state.counters["ms/select"] = benchmark::Counter((double)state.iterations() / 1000.0,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Home5000Articles)->UseRealTime()->MinTime(3);
BENCHMARK(BM_RawSqliteSelect5000Articles)->UseRealTime()->MinTime(3);

}  // namespace
