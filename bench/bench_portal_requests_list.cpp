// bench_portal_requests_list.cpp - the "View my requests" list page of a link
// token for an address with 200 tickets through the whole request chain, against
// raw SQLite selecting the same ticket rows, same run.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <string>

#include "bench/hv_bench_http.h"
#include "bench/hv_bench_portal.h"
#include "bench/hv_bench_store.h"
#include "core/hv_text_buffer.h"
#include "portal/hv_portal_controller.h"
#include "portal/hv_portal_my_requests.h"
#include "tests/support/hv_free_port.h"
#include "web/hv_page_controllers.h"
#include "web/hv_web_server.h"

namespace {

// The seed derives its total from this value: 11 times as many tickets are stored, of which one in
// eleven belongs to the measured address.
constexpr int kTickets = 200;

// The status page's token branch alone (the status page itself is not needed).
void TokenListPage(CWGUIModelViewControllerHV_Index* controller, WebRequest* request)
{
    // The callee reports its outcome through this variable. Nothing here reads it, because the
    // benchmark judges the page by its reply.
    RequestsLinkOutcome outcome;
    AnswerRequestsLinkPage(controller, request, &outcome);
}

// The two requesters and their tickets.
bool SeedTickets(CDBU* db)
{
    // The requester ids are given explicitly, so the tickets below can refer to 1 and 2 without
    // reading them back.
    bool seeded = hvbench::Exec(db, "INSERT INTO helvn_s_asker (aid, adddate, isnotactive, firstname, lastname, "
                                    "adesc, loginemail, displayorder, aflags) VALUES (1, 1, 0, 'Ada', '', '', "
                                    "'ada@example.test', 0, 0), (2, 1, 0, 'Bo', '', '', 'bo@example.test', 0, 0)") &&
                  hvbench::Exec(db, "BEGIN");
    // 200 tickets of the address among 2,000 of another requester.
    for (int i = 1; seeded && i <= kTickets * 11; ++i) {
        // Of the numbers 1 to 2,200, the multiples of 11 go to requester 1: 11, 22 and so on up to
        // 2,200, which makes 200. Interleaving spreads them through the table instead of leaving
        // them in one block.
        int aid = i % 11 == 0 ? 1 : 2;
        // Number, tag and update time all come from i. Ticket 11 becomes CAA-10011-260101, updated
        // at 1780000011, so a higher number means a more recent update. Status ids cycle through 1
        // to 5.
        seeded = hvbench::Exec(
            db, "INSERT INTO helvn_s_query (qid, qtag, adddate, aid, subject, deptid, priorityid, statusid, "
                "escalationlevel, slalotid, sid, prevsid, lastupdated, updatertype, updaterid, updaterfirstname, "
                "updaterlastname, updateremail, reopencount, rating, ratingtext, openchtype, openchid, qflags, "
                "mergedto) VALUES (" +
                    std::to_string(i) + ", 'CAA-" + std::to_string(10000 + i) + "-260101', 1, " + std::to_string(aid) +
                    ", 'The printer on floor " + std::to_string(i % 9) + " stopped working', 1, 1, " +
                    std::to_string(1 + i % 5) + ", 0, 0, 0, 0, " + std::to_string(1780000000 + i) +
                    ", 0, 0, '', '', '', 0, 0, '', 1, 0, 0, 0)");
    }
    return seeded && hvbench::Exec(db, "COMMIT");
}

struct Portal : hvbench::BenchPortal {
    // The extra byte holds the terminating zero, which the request builder relies on when it turns
    // the token into a string.
    char token[HV_PORTAL_TOKEN_LENGTH + 1] = {0};

    Portal() : BenchPortal(SeedTickets)
    {
        // The handler number must equal the oid in the benchmark's request. Registration happens
        // in the constructor, and ThePortal returns the object after that, so no benchmark request
        // can arrive before the handler is set.
        SetPortalPageHandler(16, TokenListPage);
        // A token is requested only if the base portal came up. A nonzero result clears ok, which
        // makes the benchmarks skip instead of measuring a page with an unusable token.
        if (ok && CreateLinkToken(portal, "ada@example.test", token) != 0) ok = false;
    }
};

Portal& ThePortal()
{
    static Portal portal;
    return portal;
}

void BM_RequestsListPage200Tickets(benchmark::State& state)
{
    Portal& p = ThePortal();
    if (!p.ok) {
        state.SkipWithError("portal did not start");
        return;
    }
    const std::string request = "GET /?oid=16&tok=" + std::string(p.token) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    size_t bytes = 0;
    for (auto _ : state) {
        std::string reply = hvbench::HttpExchange(p.port, request);
        // The tag searched for is that of ticket 11, the least recently updated of the 200. A list
        // cut down to the newest tickets would lack it and fail here.
        if (reply.compare(0, 12, "HTTP/1.1 200") != 0 || reply.find("CAA-10011-260101") == std::string::npos)
            state.SkipWithError("unexpected answer");
        bytes = reply.size();
    }
    state.counters["ms/page"] = benchmark::Counter((double)state.iterations() / 1000.0,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["page_bytes"] = (double)bytes;
}

// The list body alone, in the calling thread: the store read and the 200
// cards, without the page template, the frame and the HTTP exchange.
void BM_RequestsListBodyInProcess(benchmark::State& state)
{
    Portal& p = ThePortal();
    if (!p.ok) {
        state.SkipWithError("portal did not start");
        return;
    }
    TextBuffer body;
    body.Init();
    // One buffer serves all iterations. The flag is set before the first Free so that it applies
    // to each of them, and Release comes once, after the loop.
    body.flags |= TextBuffer::kKeepStorage;
    for (auto _ : state) {
        body.Free();
        // The address is passed directly, so the cost of checking the token is not part of this
        // figure either.
        RenderRequesterTicketList(&body, &p.store->store, "ada@example.test", 0);
        // The floor of 10,000 bytes is an average of 50 for each of the 200 tickets, far less than
        // a card needs, and catches an empty or badly shortened list.
        if (body.Failed() || body.Length() < 10000) state.SkipWithError("short list");
    }
    body.Release();
    state.counters["ms/list"] = benchmark::Counter((double)state.iterations() / 1000.0,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The same rows straight from SQLite: every column of the address's tickets,
// most recently updated first.
void BM_RawSqliteSameTicketRows(benchmark::State& state)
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
    // The subquery turns the address into requester ids, so the raw side also starts from the
    // address and not from a known id.
    const char* sql = "SELECT qid, qtag, adddate, aid, subject, deptid, priorityid, statusid, escalationlevel, "
                      "slalotid, sid, prevsid, lastupdated, updatertype, updaterid, updaterfirstname, updaterlastname, "
                      "updateremail, reopencount, rating, ratingtext, openchtype, openchid, qflags, mergedto FROM "
                      "helvn_s_query WHERE aid IN (SELECT aid FROM helvn_s_asker WHERE loginemail = ?) ORDER BY "
                      "lastupdated DESC";
    for (auto _ : state) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
        sqlite3_bind_text(st, 1, "ada@example.test", -1, SQLITE_STATIC);
        int rows = 0;
        size_t bytes = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            // The 25 must equal the number of columns named in the select.
            for (int c = 0; c < 25; ++c) bytes += (size_t)sqlite3_column_bytes(st, c);
            ++rows;
        }
        sqlite3_finalize(st);
        benchmark::DoNotOptimize(bytes);
        // Exactly the 200 tickets of the address must come back; any of the other requester's
        // 2,000 would show up as a wrong count.
        if (rows != kTickets) state.SkipWithError("row count");
    }
    sqlite3_close(db);
    state.counters["ms/select"] = benchmark::Counter((double)state.iterations() / 1000.0,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// The in-process benchmark sits between the other two: its distance from the page shows the cost
// of the request chain, and its distance from the raw select that of reading through the store and
// rendering.
BENCHMARK(BM_RequestsListPage200Tickets)->UseRealTime()->MinTime(3);
BENCHMARK(BM_RequestsListBodyInProcess)->UseRealTime()->MinTime(3);
BENCHMARK(BM_RawSqliteSameTicketRows)->UseRealTime()->MinTime(3);

}  // namespace
