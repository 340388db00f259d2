// bench_portal_ticket_view.cpp - the requester's view of a 200-message ticket
// (half of them rich, every tenth with a file) through the whole request chain:
// the look-up post, the merge walk and requester check, events, messages,
// attachment lists, the download token, stored-content rendering and the page
// frame; against raw SQLite selecting the same ticket, messages, events and
// attachment rows, same run.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <string>

#include "bench/hv_bench_portal.h"
#include "store/hv_ticket_updates.h"

namespace {

constexpr int kMessages = 200;

// Builds the long ticket through the store's own reply functions instead of raw inserts. Its ok
// starts false and turns true on the last line of the constructor, so any early return leaves the
// ticket marked unusable.
struct BigTicket {
    hvbench::BenchPortal portal;
    uint64_t qid = 0;
    std::string tag;
    bool ok = false;

    BigTicket()
    {
        if (!portal.ok) return;
        SupportStore& s = portal.store->store;
        // An id of zero means that no ticket was created. The tag filled in here is needed later
        // for the look-up form and for the raw query.
        qid = portal.CreateTicket(1, nullptr, nullptr, &tag);
        if (!qid) return;
        // Starting at 1 adds 199 replies, the ticket's opening message being the first of the 200.
        for (int i = 1; i < kMessages; ++i) {
            QueryRow ticket;
            ClearQueryRow(&ticket);
            // The row is read again for each reply, so that a reply works from the ticket as the
            // previous one left it.
            if (s.FindTicketById(qid, &ticket) != 1) return;
            std::string words = "Message " + std::to_string(i) +
                                ": the printer on the third floor still jams when "
                                "printing double-sided reports; we tried the usual steps.";
            ScopedTextBuffer plain(words.c_str()), rich(("<p>" + words +
                                                         " <b>Bold</b> and <a "
                                                         "href=\"https://example.com/kb\">a link</a>.</p><ul><li>one"
                                                         "</li><li>two</li></ul>")
                                                            .c_str());
            AttachmentPartList parts = {};
            // This holds for 10, 20 and so on up to 190, which gives 19 files. These numbers are
            // all even, so the files belong to requester replies.
            if (i % 10 == 0) {
                AttachmentPartNode* p = AppendAttachmentPart(&parts);
                AssignCStringToBuffer(&p->filename, ("log-" + std::to_string(i) + ".txt").c_str());
                AssignCStringToBuffer(&p->contenttype, "text/plain");
                p->content.Assign("log line\n", 9);
            }
            uint64_t mid = 0;
            // Odd numbers become agent replies with a rich and a plain body, 100 in all. The 99
            // even ones are requester replies, which pass the plain text for both bodies.
            if (i % 2) {
                int32_t stored = 0, updated = 0;
                mid = s.AddAgentReply(&ticket, 1, "Bo", "Agent", "bo@x.org", rich.get(), plain.get(), 0, 0, &parts,
                                      &stored, &updated);
            } else {
                ReplyOutcome outcome = {};
                s.AddRequesterReply(&ticket, ticket.aid, "Ben", "Chmark", "bench@x.org", plain.get(), plain.get(), 1,
                                    &parts, &mid, &outcome);
            }
            // Parts and row strings are freed before the message id is tested, so the early return
            // for a failed reply does not leak them.
            FreeAttachmentPartList(&parts);
            FreeQueryRowStrings(&ticket);
            if (!mid) return;
        }
        ok = true;
    }
};

BigTicket& TheTicket()
{
    // Storing the messages is slow compared with one page, so it is done once, on first use, and
    // both benchmarks share the result.
    static BigTicket t;
    return t;
}

void BM_TicketView200Messages(benchmark::State& state)
{
    BigTicket& t = TheTicket();
    if (!t.ok) {
        state.SkipWithError("ticket not stored");
        return;
    }
    // The form is URL-encoded, so the @ of the address is written as %40. The length header below
    // is computed from this finished body, and the two must agree for the server to read the whole
    // post.
    std::string body = "checkaction=ticket&check_ticketnum=" + t.tag + "&check_email=bench%40x.org";
    std::string request = "POST /?oid=16 HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string head;
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = hvbench::CountingExchange(t.portal.port, request, &head, 16);
        // A refused look-up could also answer with status 200, so the size is tested too. The
        // limit of 50,000 bytes is 250 for each message, below what a full view needs.
        if (head.compare(0, 12, "HTTP/1.1 200") != 0 || bytes < 50000) state.SkipWithError("no ticket view");
    }
    state.counters["page_bytes"] = (double)bytes;
    state.counters["ms/page"] = benchmark::Counter((double)state.iterations() / 1000.0,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The same rows straight from SQLite: the ticket by number, its messages, its 8
// newest events and its attachment rows, every column read.
void BM_RawSqliteTicketRows(benchmark::State& state)
{
    BigTicket& t = TheTicket();
    sqlite3* db = nullptr;
    // The order of the conditions matters: the file is opened only if the ticket was built.
    if (!t.ok || sqlite3_open_v2(t.portal.store->path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        state.SkipWithError("no raw handle");
        return;
    }
    const char* ticketSql = "SELECT * FROM helvn_s_query WHERE qtag = ?";
    // These three statements take the ticket's id as their single parameter, so one loop can bind
    // and run them. The ticket itself is found by its tag and is handled separately.
    const char* rowsSql[] = {
        "SELECT * FROM helvn_s_message WHERE qid = ? ORDER BY adddate, mid",
        "SELECT * FROM helvn_s_queryevent WHERE qid = ? ORDER BY adddate DESC, qeid DESC LIMIT 8",
        "SELECT * FROM helvn_s_attachment WHERE qid = ? ORDER BY attachid",
    };
    // Reads a prepared and bound statement to its end, finalizes it and returns the number of
    // rows. As the statement is used up, the caller can prepare the next one into the same
    // variable.
    auto readAll = [](sqlite3_stmt* st) {
        size_t bytes = 0;
        int rows = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int c = 0, n = sqlite3_column_count(st); c < n; ++c) {
                // Asking for the text first makes SQLite convert the value, and the length read
                // afterwards belongs to that converted text.
                sqlite3_column_text(st, c);
                bytes += (size_t)sqlite3_column_bytes(st, c);
            }
            ++rows;
        }
        sqlite3_finalize(st);
        benchmark::DoNotOptimize(bytes);
        return rows;
    };
    for (auto _ : state) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, ticketSql, -1, &st, nullptr);
        sqlite3_bind_text(st, 1, t.tag.c_str(), -1, SQLITE_STATIC);
        int rows = readAll(st);
        for (const char* sql : rowsSql) {
            sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
            // SQLite integers are signed 64-bit values, so the unsigned id is cast for the bind.
            sqlite3_bind_int64(st, 1, (sqlite3_int64)t.qid);
            rows += readAll(st);
        }
        // The total adds up the ticket row, the messages, at most 8 events and the attachments, so
        // it lies above 200. The test is a lower bound that catches missing messages without
        // fixing the number of events.
        if (rows < kMessages) state.SkipWithError("row count");
    }
    sqlite3_close(db);
    // With 3,000 iterations in 3 seconds the rate is 3 / 3 = 1, which inverted reads as 1 ms. One
    // iteration covers all four statements.
    state.counters["ms/select"] = benchmark::Counter((double)state.iterations() / 1000.0,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_TicketView200Messages)->UseRealTime()->MinTime(3);
BENCHMARK(BM_RawSqliteTicketRows)->UseRealTime()->MinTime(3);

}  // namespace
