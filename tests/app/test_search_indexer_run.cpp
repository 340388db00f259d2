// The background indexer inside helvnd -console on SQLite: a seeded database
// is built into the ticket index with its line and a reply sent through the
// REST API afterwards is found by the agent search; tickets made through the
// REST API come back from the agent search best match first, a ticket merged
// into another counting once, and the portal's knowledge-base search lists
// the article an agent published holding all the words first; builds killed
// with SIGKILL
// at random moments end, after a clean run, with exactly one document per
// message with a ticket.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "search/hv_index_repository.h"
#include "search/hv_mark_files.h"
#include "search/hv_search_engine.h"
#include "tests/app/hv_seeded_service.h"

namespace {

const char* const kStarted = hvtest::kServiceStarted;

class IndexerRun : public hvtest::SeededService {
protected:
    // count messages on 1 + count / 5 tickets above the ids already there;
    // the number of messages with a ticket afterwards.
    int Seed(int count)
    {
        sqlite3* db = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_open(DbPath().c_str(), &db));
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        InsertTickets(db, 100000, count / 5 + 1, "Printer");
        sqlite3_stmt* st = PrepareMessageInsert(db);
        for (int i = 0; i < count; i++) {
            sqlite3_bind_int64(st, 1, i % 97 == 0 ? 0 : 100000 + i / 5);
            sqlite3_bind_int64(st, 2, 1700000000 + i);
            sqlite3_bind_int(st, 3, i % 4 == 0 ? 200 : 100);
            std::string text = "printer toner paper jam message " + std::to_string(i);
            sqlite3_bind_text(st, 4, text.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(st);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return (int)Scalar("SELECT COUNT(*) FROM helvn_s_message WHERE qid <> 0");
    }

    int64_t Newest() { return Scalar("SELECT MAX(mid) FROM helvn_s_message WHERE qid <> 0"); }
};

TEST_F(IndexerRun, SeededDatabaseIsBuiltWithItsLine)
{
    int withTicket = Seed(20000);
    ASSERT_GT(withTicket, 19000);
    const std::string token = "t0ken-of-the-indexer-run";
    AddAgentAndToken(token);
    // The first run may have built an empty index already; without one this
    // start builds it from the seeded rows rather than catching up.
    std::filesystem::remove_all(proc->Data() + "/hvtindex");
    unlink(proc->LogPath().c_str());
    ASSERT_TRUE(proc->Start(HELVND_PATH, {"-console"}));
    std::string built = "Search: built ticket index with " + std::to_string(withTicket) + " message documents";
    ASSERT_TRUE(proc->WaitForText(proc->Output(), built, 180000)) << hvtest::SlurpFile(proc->Output());
    EXPECT_NE(std::string::npos, hvtest::SlurpFile(proc->LogPath()).find(built));

    // A ticket and then a reply through the REST API: the reply's words are
    // found by the agent search without a restart (polled).
    const std::string bearer = "Authorization: Bearer " + token;
    hvtest::WebAnswer created =
        hvtest::WebFetch(port, "POST", "/api/v1/tickets", {bearer, "Content-Type: application/json"},
                         "{\"email\":\"req@x.org\",\"firstname\":\"Req\",\"lastname\":\"One\",\"subject\":\"Scanner\","
                         "\"description\":\"the scanner is slow\",\"deptid\":1,\"priorityid\":1}");
    ASSERT_EQ(201, created.status) << created.body;
    std::string location = hvtest::HeaderValue(created.headers, "Location");
    std::string qid = created.body.substr(created.body.find("\"qid\":") + 6);
    qid = qid.substr(0, qid.find_first_not_of("0123456789"));
    const std::vector<std::string> agent = SignIn();
    auto search = [&](const std::string& words) {
        return hvtest::WebFetch(port, "GET", "/agent/50?q=" + words, agent).body;
    };
    EXPECT_EQ(std::string::npos, search("zeppelin").find("data-qid"));
    hvtest::WebAnswer replied =
        hvtest::WebFetch(port, "POST", location + "/replies", {bearer, "Content-Type: application/json"},
                         "{\"email\":\"req@x.org\",\"text\":\"the zeppelin tray is stuck\"}");
    ASSERT_EQ(201, replied.status) << replied.body;
    const std::string row = "<tr data-qid=\"" + qid + "\"";
    bool found = false;
    for (int i = 0; i < 1200 && !found; i++) {
        found = search("zeppelin").find(row) != std::string::npos;
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(found) << search("zeppelin");
    EXPECT_EQ(0, proc->Stop());
}

TEST_F(IndexerRun, AgentAndPortalSearchesListTheBestMatchFirst)
{
    const std::string token = "t0ken-of-the-ranking-run";
    AddAgentAndToken(token);
    // Ann works in department 1: she may merge there and write and publish
    // articles.
    ASSERT_TRUE(Exec("INSERT INTO helvn_s_permissions (adddate, isnotactive, displayorder, sid, deptid, allowview, "
                     "viewonlyfrom, viewonlyto, viewonlyorg, viewonlycf, viewonlyorgname, viewonlycfname, "
                     "viewonlycfvalue, viewonlyassigned, allowassign, allowreply, allownote, changepriority, "
                     "allowescalation, changestatus, changedept, changesla, dolink, dosplit, domerge, domove, "
                     "dodelete, addkb, editkb, publishkb, deletekb, publishpredef, miscperms) VALUES (0, 0, 1, 1, 1, "
                     "1, 0, 0, 0, 0, '', '', '', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 1, 1, 0, 0, 0)"));
    unlink(proc->LogPath().c_str());  // the first run's start line
    ASSERT_TRUE(proc->Start(HELVND_PATH, {"-console"}));
    ASSERT_TRUE(proc->WaitForText(proc->LogPath(), kStarted)) << hvtest::SlurpFile(proc->Output());
    const std::string bearer = "Authorization: Bearer " + token;
    auto create = [&](const std::string& text) {
        hvtest::WebAnswer created =
            hvtest::WebFetch(port, "POST", "/api/v1/tickets", {bearer, "Content-Type: application/json"},
                             "{\"email\":\"req@x.org\",\"firstname\":\"Req\",\"lastname\":\"One\",\"subject\":\"Help\","
                             "\"description\":\"" +
                                 text + "\",\"deptid\":1,\"priorityid\":1}");
        EXPECT_EQ(201, created.status) << created.body;
        std::string qid = created.body.substr(created.body.find("\"qid\":") + 6);
        return qid.substr(0, qid.find_first_not_of("0123456789"));
    };
    // In document order the best match would come last.
    std::string printer = create("the printer is offline");
    std::string toner = create("the toner is low");
    std::string merged = create("printer toner streaks");
    std::string both = create("printer toner empty");

    const std::vector<std::string> agent = SignIn();
    hvtest::WebAnswer merging =
        hvtest::WebFetch(port, "POST", "/agent/41", agent, "qid=" + merged + "&taction=merge&tvalue=" + both);
    ASSERT_EQ(std::string::npos, merging.body.find("OMACTION-ERR")) << merging.body;

    auto rows = [&](const std::string& body) {
        std::vector<std::string> qids;
        const std::string mark = "<tr data-qid=\"";
        for (size_t at = body.find(mark); at != std::string::npos; at = body.find(mark, at + 1)) {
            size_t start = at + mark.size();
            qids.push_back(body.substr(start, body.find('"', start) - start));
        }
        return qids;
    };
    // The last ticket's message is indexed after the others: wait for it.
    std::string body;
    std::vector<std::string> found;
    for (int i = 0; i < 1800; i++) {
        body = hvtest::WebFetch(port, "GET", "/agent/50?q=printer+toner", agent).body;
        found = rows(body);
        if (std::find(found.begin(), found.end(), both) != found.end()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(3u, found.size()) << body;
    EXPECT_EQ(both, found[0]) << body;  // the merged ticket's hit stands for it too, once
    EXPECT_NE(found.end(), std::find(found.begin(), found.end(), printer));
    EXPECT_NE(found.end(), std::find(found.begin(), found.end(), toner));

    // Articles the agent publishes, the one holding all three words neither
    // the first nor the newest: the portal's search lists it first.
    auto publish = [&](const std::string& title, const std::string& content) {
        std::string form = "checkaction=save&editid=0&kbvis=pub&kbtitle=" + title + "&kbcontent=" + content;
        std::string answer = hvtest::WebFetch(port, "POST", "/agent/35", agent, form).body;
        EXPECT_NE(std::string::npos, answer.find("Article published.")) << answer.substr(0, 400);
        return std::to_string(Scalar("SELECT MAX(kbid) FROM helvn_s_kbarticle"));
    };
    publish("Toner+level", "Check+the+toner+level+on+the+settings+page");
    std::string best = publish("Swapping+cartridges", "Replace+the+toner+cartridge+behind+the+front+door");
    publish("Cartridge+recycling", "Return+an+empty+cartridge+in+its+box");
    publish("Replace+the+fuser", "Replace+the+fuser+when+the+printer+asks");
    const std::string link = "kbid=" + best + "&amp;";
    // Each article reaches the index after its save: wait for all four.
    std::string list;
    for (int i = 0; i < 1800; i++) {
        list = hvtest::WebFetch(port, "GET", "/?oid=17&q=replace%20toner%20cartridge", {}).body;
        if (list.find("<strong>4</strong> results for") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(std::string::npos, list.find("<strong>4</strong> results for")) << list;
    ASSERT_NE(std::string::npos, list.find(link)) << list;
    EXPECT_EQ(list.find("kbid="), list.find(link)) << list;
    EXPECT_EQ(0, proc->Stop());
}

TEST_F(IndexerRun, KilledBuildsResumeToOneDocumentPerMessage)
{
    int withTicket = Seed(30000);
    int64_t newest = Newest();
    std::mt19937 random(47);
    for (int round = 0; round < 10; round++) {
        ASSERT_TRUE(proc->Start(HELVND_PATH, {"-console"}));
        ASSERT_TRUE(proc->WaitForText(proc->LogPath(), kStarted));
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 1500));
        proc->Kill();
    }
    // The log keeps the killed runs' start lines: wait for this run's own.
    unlink(proc->LogPath().c_str());
    ASSERT_TRUE(proc->Start(HELVND_PATH, {"-console"}));
    ASSERT_TRUE(proc->WaitForText(proc->LogPath(), kStarted));
    // Done when the progress record says built and its committed mark reaches
    // the newest message. Its scan mark is no sign: it is written before a
    // batch, so a killed run may leave it at the newest message while the
    // batch was never committed, and this run writes that batch again.
    std::string index = proc->Data() + "/hvtindex";
    bool complete = false;
    for (int i = 0; i < 1800 && !complete; i++) {
        TicketIndexMark mark;
        complete = ReadTicketIndexMark(index.c_str(), &mark) == 2 && mark.built && mark.hwm >= (uint64_t)newest;
        if (!complete) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(complete);
    EXPECT_EQ(0, proc->Stop());
    SearchIndexReader reader;
    SearchEngineError error;
    ASSERT_EQ(0, reader.Open(index.c_str(), kTicketForwardFields, &error)) << error.text;
    EXPECT_EQ((uint32_t)withTicket, reader.DocumentCount());
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(DbPath().c_str(), &db));
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT mid, msgtype FROM helvn_s_message WHERE qid <> 0", -1, &st, nullptr);
    int wrong = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<uint32_t> docs;
        reader.FindByTerm("docno", TicketDocno(sqlite3_column_int(st, 1), (uint64_t)sqlite3_column_int64(st, 0)), &docs,
                          &error);
        if (docs.size() != 1) wrong++;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    EXPECT_EQ(0, wrong);
    reader.Close();
}

}  // namespace
