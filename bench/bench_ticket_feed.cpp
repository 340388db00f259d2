// The ticket feed's first build of 200,000 messages (2 KB each, 40,000
// tickets) from a SQLite file through the indexer's passes without waits,
// against raw SQLite stepping the same message and ticket columns into
// Xapian TermGenerator adds with the same values, terms and commits, in the
// same run; then a catch-up of 1,000 new messages after a restart, and the
// median time from a stored reply to its first hit with the indexer thread
// running. Index folders lie beside the bench program ("bench-data/feed").
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <xapian.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/hv_bench_search_corpus.h"
#include "bench/hv_bench_store.h"
#include "core/hv_service_config.h"
#include "search/hv_feed_host.h"
#include "search/hv_search_service.h"
#include "search/hv_ticket_feed.h"

namespace {

// HV_FEED_MESSAGES scales a shorter run (tickets stay one per five messages).
const int kMessages = getenv("HV_FEED_MESSAGES") ? atoi(getenv("HV_FEED_MESSAGES")) : 200000;
// 200,000 messages make 40,000 tickets. The count must not come out as 0, because Seeder::Message
// takes a remainder by it, so HV_FEED_MESSAGES needs to be at least 5.
const int kTickets = kMessages / 5;
const int kCatchUp = 1000;
const int kReplies = 20;

// readlink adds no terminating zero, so the string is built from the returned length. A program at
// /opt/b/bench gives /opt/b/bench-data/feed; if the link can't be read, the folder is
// ./bench-data/feed under the working directory.
std::string BenchFolder()
{
    char self[1024];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, (size_t)n) : std::string("./x");
    return path.substr(0, path.find_last_of('/')) + "/bench-data/feed";
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Writes messages through a SQLite connection of its own and one prepared insert. It opens no
// transaction: Seed and the catch-up put BEGIN and COMMIT around their calls, while a reply stored
// without them is committed when Message returns, and other connections can then see it.
struct Seeder {
    sqlite3* db = nullptr;
    sqlite3_stmt* message = nullptr;
    hvbench::ZipfWords words{50000, 47};
    explicit Seeder(const std::string& path)
    {
        sqlite3_open(path.c_str(), &db);
        sqlite3_prepare_v2(db,
                           "INSERT INTO helvn_s_message (mid, qid, adddate, msgtype, authorid, firstname, lastname, "
                           "email, chtype, chid, langid, subject, format, content, textcontent, attachcount, "
                           "overflowmid) VALUES (?, ?, ?, ?, 0, 'Ann', 'Smith', 'ann@example.com', 1, 0, 0, 'S', 1, "
                           "'', ?, 0, 0)",
                           -1, &message, nullptr);
    }
    ~Seeder()
    {
        sqlite3_finalize(message);
        sqlite3_close(db);
    }
    // Adds words until the text has at least 2,000 bytes, so it runs over by less than one word
    // and its space.
    std::string Text()
    {
        std::string text;
        while (text.size() < 2000) text += (text.empty() ? "" : " ") + words.Draw();
        return text;
    }
    // The id decides everything but the text. Tickets are dealt in turn: with 40,000 tickets,
    // message 1 goes to ticket 1, message 40,000 to ticket 40,000 and message 40,001 to ticket 1
    // again, five messages each. Times rise with the ids, and every third message has type 200.
    void Message(int64_t mid)
    {
        std::string text = Text();
        sqlite3_bind_int64(message, 1, mid);
        sqlite3_bind_int64(message, 2, 1 + (mid - 1) % kTickets);
        sqlite3_bind_int64(message, 3, 1700000000 + mid);
        sqlite3_bind_int(message, 4, mid % 3 == 0 ? 200 : 100);
        sqlite3_bind_text(message, 5, text.data(), (int)text.size(), SQLITE_TRANSIENT);
        sqlite3_step(message);
        sqlite3_reset(message);
    }
};

// One transaction holds all the inserts, 240,000 at full size, as a commit for each would make the
// seeding very slow. The result is that of the COMMIT.
bool Seed(hvbench::StoreFixture* f)
{
    Seeder s(f->path);
    sqlite3_exec(s.db, "BEGIN", nullptr, nullptr, nullptr);
    for (int q = 1; q <= kTickets; q++) {
        std::string sql = "INSERT INTO helvn_s_query (qid, qtag, adddate, aid, subject, deptid, priorityid, statusid, "
                          "escalationlevel, slalotid, sid, prevsid, lastupdated, updatertype, updaterid, "
                          "updaterfirstname, updaterlastname, updateremail, reopencount, rating, ratingtext, "
                          "openchtype, openchid, qflags, mergedto) VALUES (" +
                          std::to_string(q) + ", 'HV-" + std::to_string(q) + "', 1, 0, 'Printer trouble " +
                          std::to_string(q) + "', 2, 1, 1, 0, 0, 0, 0, 1, 0, 0, '', '', '', 0, 0, '', 1, 0, 0, 0)";
        sqlite3_exec(s.db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    for (int64_t mid = 1; mid <= kMessages; mid++) s.Message(mid);
    return sqlite3_exec(s.db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Puts the whole feed state back to its defaults before setting the path and limits. That also
// wipes the mark, so a caller that wants to go on from an existing index must save the mark first
// and put it back afterwards.
void OpeningValues(TicketFeedState* feed, const std::string& path)
{
    *feed = TicketFeedState();
    feed->indexPath = path;
    feed->ReadByteBudget = 8388608;
    feed->PassDocsCap = 50000;
    feed->statusMonitor = SearchIndexStatusMonitor;
}

// Removes the old index and leaves a new, empty and closed one, so a build never starts from the
// documents of an earlier run.
bool CreateIndex(const std::string& path)
{
    system(("rm -rf '" + path + "'").c_str());
    SearchIndexEnvironment env;
    ConfigureTicketIndexEnvironment(&env, HV_INDEX_MEMORY_BYTES);
    SearchEngineError error;
    return env.Create(path.c_str(), &error) == 0 && env.Close(&error) == 0;
}

// The raw form: one join stepped in id order, every document added with the
// same text, docno term and values, a commit at the same sizes as the passes.
int RawBuild(const std::string& dbPath, const std::string& indexPath)
{
    system(("rm -rf '" + indexPath + "'").c_str());
    sqlite3* db = nullptr;
    sqlite3_open(dbPath.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT m.mid, m.qid, m.msgtype, m.firstname, m.lastname, m.email, m.textcontent, q.qtag, "
                       "q.subject, q.deptid FROM helvn_s_message m LEFT JOIN helvn_s_query q ON q.qid = m.qid "
                       "ORDER BY m.mid",
                       -1, &st, nullptr);
    Xapian::WritableDatabase out(indexPath, Xapian::DB_CREATE_OR_OVERWRITE);
    Xapian::TermGenerator generator;
    generator.set_stemmer(Xapian::Stem("english"));
    int added = 0, sinceCommit = 0, limit = 2000;
    // The LEFT JOIN gives NULL ticket columns for a message whose ticket is absent. Those become
    // an empty string, since a std::string can't be built from a null pointer.
    auto text = [&](int col) {
        const unsigned char* t = sqlite3_column_text(st, col);
        return std::string(t ? (const char*)t : "");
    };
    while (sqlite3_step(st) == SQLITE_ROW) {
        int64_t mid = sqlite3_column_int64(st, 0);
        int64_t qid = sqlite3_column_int64(st, 1);
        if (qid == 0) continue;
        std::string body = text(7) + " " + text(8) + " " + text(3) + " " + text(4) + " " + text(5) + " " + text(6);
        // The letter depends on the message type and is followed by the id. If it were 'L',
        // message 17 would have docno "L17" and the term "QL17".
        char letter = MessageDocLetter((uint32_t)sqlite3_column_int(st, 2));
        std::string docno = letter + std::to_string(mid);
        Xapian::Document doc;
        generator.set_document(doc);
        generator.index_text(body);
        doc.add_boolean_term("Q" + docno);
        doc.add_value(0, docno);
        doc.add_value(1, std::to_string(qid));
        doc.add_value(2, std::to_string(sqlite3_column_int(st, 9)));
        out.add_document(doc);
        added++;
        // The batch grows with the index: commits come at 2,000, 4,000, 8,000, 16,000, 32,000 and
        // 64,000 documents, then every 50,000, the same cap as PassDocsCap. Of 200,000 documents
        // the last 36,000 are left to the commit after the loop.
        if (++sinceCommit >= limit) {
            out.commit();
            sinceCommit = 0;
            limit = std::min(50000, std::max(2000, added));
        }
    }
    out.commit();
    sqlite3_finalize(st);
    sqlite3_close(db);
    return added;
}

// Runs four phases on one store, and each builds on the one before: the first build, the raw build
// of the same messages, a catch-up that goes on from the first build's mark, and single replies
// with the indexer thread running. All results go out as counters, because the benchmark's own
// time covers all the phases together.
void BM_TicketFeed(benchmark::State& state)
{
    hvbench::StoreFixture* f = hvbench::OpenBenchStore(DBBackEndSQLite, Seed);
    if (!f) {
        state.SkipWithError("store");
        return;
    }
    std::string data = BenchFolder();
    system(("mkdir -p '" + data + "'").c_str());
    setenv("HELVN_APPDATA", data.c_str(), 1);
    std::string indexPath = data + "/" HV_TICKET_INDEX_FOLDER;
    SearchService service;
    InitSearchService(&service);
    for (auto _ : state) {
        // Ours: the passes of a first build, no waits between them.
        CreateIndex(indexPath);
        OpeningValues(&service.ticketFeed, indexPath);
        service.ticketFeed.newestAtStart = kMessages;
        service.ticketIndexState.exchange(kSearchIndexBuilding);
        hv_search_feedhost host(&service, &f->store);
        fprintf(stderr, "seeded %d messages\n", kMessages);
        auto t0 = std::chrono::steady_clock::now();
        int docs = 0;
        TicketFeedReport report;
        // Passes repeat until one reports that it has caught up. A failed read or write ends the
        // loop too, so the docs counter shows how far the build came.
        do {
            RunTicketIndexPass(&service.ticketFeed, &host, &report);
            docs += report.documentsAdded;
        } while (!report.caughtUp && !report.writeFailed && !report.readFailed);
        double ours = Seconds(t0);
        fprintf(stderr, "ours %.1f s\n", ours);

        std::string rawPath = data + "/raw";
        auto t1 = std::chrono::steady_clock::now();
        // This time includes removing the old raw folder and opening the database, while
        // CreateIndex ran before t0.
        int rawDocs = RawBuild(f->path, rawPath);
        double raw = Seconds(t1);

        // A restart with 1,000 new messages: the opening's values for a built index.
        {
            Seeder s(f->path);
            sqlite3_exec(s.db, "BEGIN", nullptr, nullptr, nullptr);
            for (int64_t mid = kMessages + 1; mid <= kMessages + kCatchUp; mid++) s.Message(mid);
            sqlite3_exec(s.db, "COMMIT", nullptr, nullptr, nullptr);
        }
        // The mark is saved because OpeningValues clears it. Reading then starts at the mark's
        // hwm, so the passes don't go through the first 200,000 messages again, and the two bounds
        // are raised to take in the new ones.
        TicketIndexMark mark = service.ticketFeed.mark;
        OpeningValues(&service.ticketFeed, indexPath);
        service.ticketFeed.mark = mark;
        service.ticketFeed.readPosition = mark.hwm;
        service.ticketFeed.presenceBound = kMessages + kCatchUp;
        service.ticketFeed.newestAtStart = kMessages + kCatchUp;
        service.ticketFeed.caughtUp = 0;
        auto t2 = std::chrono::steady_clock::now();
        int caught = 0;
        do {
            RunTicketIndexPass(&service.ticketFeed, &host, &report);
            caught += report.documentsAdded;
        } while (!report.caughtUp && !report.writeFailed && !report.readFailed);
        double catchUp = Seconds(t2);

        // Stored reply to first hit, with the indexer thread and its wake.
        service.ticketIndexState.exchange(kSearchIndexReady);
        ServiceConfig config;
        config.Init();
        config.dbtype = 1;
        config.dbpath.Assign(f->path.data(), (int32_t)f->path.size());
        std::vector<double> lags;
        // If the indexer doesn't start, lags stays empty and the median is reported as -1.
        if (StartSearchIndexer(&service, &config) == 0) {
            Seeder s(f->path);
            for (int i = 0; i < kReplies; i++) {
                // Ids go on after the catch-up's, from 201,001 at full size.
                int64_t mid = kMessages + kCatchUp + 1 + i;
                auto t3 = std::chrono::steady_clock::now();
                s.Message(mid);
                // The wake comes after the insert, so the row is already committed when the thread
                // looks for new messages.
                service.indexerWake.Set();
                // A reply that isn't found within 30 seconds stops being polled and still enters
                // the list, with a lag of about 30,000 ms.
                auto give = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                for (; std::chrono::steady_clock::now() < give;) {
                    std::set<uint64_t> present;
                    SearchEngineError error;
                    // The read lock is held for the look-up alone and released before the sleep,
                    // which leaves the indexer room to write. A failed look-up is simply tried
                    // again, and the 2 ms sleep limits how fine the measured lag can be.
                    service.ticketLock.LockRead();
                    bool ok = LookUpIndexedMessages(&present, {(uint64_t)mid}, indexPath.c_str(), &error);
                    service.ticketLock.UnlockRead();
                    if (ok && !present.empty()) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                lags.push_back(Seconds(t3) * 1000);
            }
            // The thread was given a pointer to config, so it is stopped before config is
            // released.
            StopSearchIndexer(&service);
        }
        config.Release();

        state.counters["ours_s"] = ours;
        state.counters["ours_msgs_per_s"] = kMessages / ours;
        state.counters["raw_s"] = raw;
        // Above 100 the feed is faster than the raw build: 60 s raw against 80 s for the feed
        // gives 75.
        state.counters["ours_vs_raw_pct"] = 100.0 * raw / ours;
        state.counters["docs"] = docs;
        state.counters["raw_docs"] = rawDocs;
        state.counters["catchup_1000_ms"] = catchUp * 1000;
        state.counters["catchup_docs"] = caught;
        state.counters["reply_to_hit_median_ms"] = lags.empty() ? -1 : hvbench::Percentile(lags, 50);
    }
    DestroySearchService(&service);
}
// One iteration only, because the body adds messages with fixed ids to the store and a second
// round would add the same ids again.
BENCHMARK(BM_TicketFeed)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
