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

#include "core/hv_password.h"
#include "search/hv_index_repository.h"
#include "search/hv_mark_files.h"
#include "search/hv_search_engine.h"
#include "tests/support/hv_config_expected.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_web_test_client.h"

namespace {

const char kStarted[] = "Successfully started Web interface";

class IndexerRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        proc.reset(new hvtest::HelvndProcess(dir.Path()));
        mkdir(proc->Data().c_str(), 0700);
        mkdir((dir.Path() + "/run").c_str(), 0700);
        setenv("HELVN_RUNDIR", (dir.Path() + "/run").c_str(), 1);
        port = hvtest::FreeLoopbackPort();
        std::ofstream(proc->Data() + "/helvnd.cnf", std::ios::binary)
            << hvtest::CnfLines({"httpisen = 1", "httpport = " + std::to_string(port), "httpsisen = 0"});
        // A first run makes the database.
        ASSERT_TRUE(proc->Start(HELVND_PATH, {"-console"}));
        ASSERT_TRUE(proc->WaitForText(proc->LogPath(), kStarted)) << hvtest::SlurpFile(proc->Output());
        ASSERT_EQ(0, proc->Stop());
    }
    void TearDown() override { unsetenv("HELVN_RUNDIR"); }

    // count messages on 1 + count / 5 tickets above the ids already there;
    // the number of messages with a ticket afterwards.
    int Seed(int count)
    {
        sqlite3* db = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_open((proc->Data() + "/helvn.db").c_str(), &db));
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (int q = 0; q <= count / 5; q++) {
            std::string sql = "INSERT INTO helvn_s_query (qid, qtag, adddate, aid, subject, deptid, priorityid, "
                              "statusid, escalationlevel, slalotid, sid, prevsid, lastupdated, updatertype, updaterid, "
                              "updaterfirstname, updaterlastname, updateremail, reopencount, rating, ratingtext, "
                              "openchtype, openchid, qflags, mergedto) VALUES (" +
                              std::to_string(100000 + q) + ", 'T" + std::to_string(q) +
                              "', 1, 0, 'Printer', 1, 1, 1, 0, 0, 0, 0, 1, 0, 0, '', '', '', 0, 0, '', 1, 0, 0, 0)";
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        }
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO helvn_s_message (qid, adddate, msgtype, authorid, firstname, lastname, email, "
                           "chtype, chid, langid, subject, format, content, textcontent, attachcount, overflowmid) "
                           "VALUES (?, ?, ?, 0, 'A', 'B', 'a@b.c', 1, 0, 0, 'S', 1, '', ?, 0, 0)",
                           -1, &st, nullptr);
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
        sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM helvn_s_message WHERE qid <> 0", -1, &st, nullptr);
        sqlite3_step(st);
        int withTicket = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(db);
        return withTicket;
    }

    // An agent (ann@x.org / secret123) and a REST token that may write.
    void AddAgentAndToken(const std::string& token)
    {
        char agent[81], api[81];
        ASSERT_EQ(80, HashPasswordTo("secret123", 9, agent));
        ASSERT_EQ(80, HashPasswordTo(token.data(), (int)token.size(), api));
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open((proc->Data() + "/helvn.db").c_str(), &db));
        std::string sql = "INSERT INTO helvn_s_solver (sid, adddate, isnotactive, firstname, lastname, sdesc, "
                          "loginemail, password, displayorder, sflags, authsource) VALUES (1, 0, 0, 'Ann', 'Lee', '', "
                          "'ann@x.org', '$hvs1$" +
                          std::string(agent) +
                          "', 1, 0, 0); INSERT INTO helvn_s_apitoken (adddate, isnotactive, name, tokenhash, canwrite, "
                          "deptid) VALUES (0, 0, 'search', '" +
                          std::string(api) + "', 1, 0)";
        char* err = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err)) << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(db);
    }

    int64_t Newest()
    {
        sqlite3* db = nullptr;
        sqlite3_open((proc->Data() + "/helvn.db").c_str(), &db);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT MAX(mid) FROM helvn_s_message WHERE qid <> 0", -1, &st, nullptr);
        sqlite3_step(st);
        int64_t mid = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(db);
        return mid;
    }

    hvtest::WebTempDir dir;
    std::unique_ptr<hvtest::HelvndProcess> proc;
    int port = 0;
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
    hvtest::WebAnswer signin =
        hvtest::WebFetch(port, "POST", "/agent/27", {"User-Agent: test-browser/1"}, "user=ann@x.org&pass=secret123");
    std::string cookie = hvtest::HeaderValue(signin.headers, "Set-Cookie");
    ASSERT_EQ(0u, cookie.rfind("helvn_ses=", 0)) << signin.headers;
    cookie = "Cookie: " + cookie.substr(0, cookie.find(';'));
    auto search = [&](const std::string& words) {
        return hvtest::WebFetch(port, "GET", "/agent/50?q=" + words, {"User-Agent: test-browser/1", cookie}).body;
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
    {
        // Ann works in department 1: she may merge there and write and
        // publish articles.
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open((proc->Data() + "/helvn.db").c_str(), &db));
        char* err = nullptr;
        EXPECT_EQ(SQLITE_OK,
                  sqlite3_exec(db,
                               "INSERT INTO helvn_s_permissions (adddate, isnotactive, displayorder, sid, deptid, "
                               "allowview, viewonlyfrom, viewonlyto, viewonlyorg, viewonlycf, viewonlyorgname, "
                               "viewonlycfname, viewonlycfvalue, viewonlyassigned, allowassign, allowreply, allownote, "
                               "changepriority, allowescalation, changestatus, changedept, changesla, dolink, dosplit, "
                               "domerge, domove, dodelete, addkb, editkb, publishkb, deletekb, publishpredef, "
                               "miscperms) VALUES (0, 0, 1, 1, 1, 1, 0, 0, 0, 0, '', '', '', 0, 0, 0, 0, 0, 0, 0, 0, 0, "
                               "0, 0, 1, 0, 0, 1, 1, 1, 0, 0, 0)",
                               nullptr, nullptr, &err))
            << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(db);
    }
    unlink(proc->LogPath().c_str());  // the first run's start line
    ASSERT_TRUE(proc->Start(HELVND_PATH, {"-console"}));
    ASSERT_TRUE(proc->WaitForText(proc->LogPath(), kStarted)) << hvtest::SlurpFile(proc->Output());
    const std::string bearer = "Authorization: Bearer " + token;
    auto create = [&](const std::string& text) {
        hvtest::WebAnswer created = hvtest::WebFetch(
            port, "POST", "/api/v1/tickets", {bearer, "Content-Type: application/json"},
            "{\"email\":\"req@x.org\",\"firstname\":\"Req\",\"lastname\":\"One\",\"subject\":\"Help\","
            "\"description\":\"" + text + "\",\"deptid\":1,\"priorityid\":1}");
        EXPECT_EQ(201, created.status) << created.body;
        std::string qid = created.body.substr(created.body.find("\"qid\":") + 6);
        return qid.substr(0, qid.find_first_not_of("0123456789"));
    };
    // In document order the best match would come last.
    std::string printer = create("the printer is offline");
    std::string toner = create("the toner is low");
    std::string merged = create("printer toner streaks");
    std::string both = create("printer toner empty");

    hvtest::WebAnswer signin =
        hvtest::WebFetch(port, "POST", "/agent/27", {"User-Agent: test-browser/1"}, "user=ann@x.org&pass=secret123");
    std::string cookie = hvtest::HeaderValue(signin.headers, "Set-Cookie");
    ASSERT_EQ(0u, cookie.rfind("helvn_ses=", 0)) << signin.headers;
    cookie = "Cookie: " + cookie.substr(0, cookie.find(';'));
    const std::vector<std::string> agent = {"User-Agent: test-browser/1", cookie};
    hvtest::WebAnswer merging = hvtest::WebFetch(port, "POST", "/agent/41", agent,
                                                 "qid=" + merged + "&taction=merge&tvalue=" + both);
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
        sqlite3* db = nullptr;
        sqlite3_open((proc->Data() + "/helvn.db").c_str(), &db);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT MAX(kbid) FROM helvn_s_kbarticle", -1, &st, nullptr);
        sqlite3_step(st);
        std::string kbid = std::to_string(sqlite3_column_int64(st, 0));
        sqlite3_finalize(st);
        sqlite3_close(db);
        return kbid;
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
    ASSERT_EQ(SQLITE_OK, sqlite3_open((proc->Data() + "/helvn.db").c_str(), &db));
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
