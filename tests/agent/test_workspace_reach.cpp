// Every agent page a person uses is reached from the workspace by clicks:
// tests/agent/browser/reach.test.mjs walks every section of the workspace in
// Debian's chromium against helvnd -console on SQLite, and the server's own
// request trace (one "method: ..; url: ..; ip: .." line per agent request on
// its console) must then name each of those pages. A page the walk could only
// reach by building a request itself would be a page no agent can reach, so the
// walk only clicks, types and presses keys; the test names each page missing.
// Fixture: an agent with every permission, a fake AI provider behind an active
// hook, an open ticket with an attachment, a resolved ticket, a held mail, a
// visitor who starts a chat once the agent is online, and a five-minute session
// limit, so the session's time and extension are asked.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/hv_support_store.h"
#include "tests/agent/hv_agent_server.h"
#include "tests/agent/hv_chat_visitor.h"
#include "tests/agent/hv_report_fixture.h"
#include "tests/support/hv_browser_script.h"
#include "tests/support/hv_fake_http.h"

namespace {

// The agent pages of the dispatcher's table that a person uses; 45 and 56
// belong to the portal, and 30-32, 34, 36 and 37 are reserved.
const int kAgentPages[] = {26, 27, 28, 29, 33, 35, 38, 39, 40, 41, 42, 43, 44, 46, 47,
                           48, 49, 50, 51, 52, 53, 54, 55, 57, 58, 59, 60};

class WorkspaceReach : public AgentServer {
protected:
    void SetUp() override
    {
        if (hvtest::BrowserScriptFolder().empty())
            GTEST_SKIP() << "chromium or puppeteer-core (npm ci in tests/agent/browser) missing";
        std::string error;
        ASSERT_TRUE(fake.Start("", "", false, "", &error)) << error;
        // One plain answer serves the reply draft, the summary and the article
        // (a title line, a blank line, the body).
        fake.SetReply("plain", 200, "Quokka care\n\nFeed the quokka twice a day.\n");
        StartServer({"solvseslimit = 300"}, {}, [&] { Seed(); });
        ASSERT_TRUE(visitor.Open(DbPath(), nullptr));
    }
    void Seed()
    {
        Sql("DELETE FROM helvn_s_aihook");
        Sql(hvtest::DeptSql(7, "Sales") + hvtest::PermissionSql(1, 1, 1, 0) + hvtest::PermissionSql(1, 7, 1, 0) +
            hvtest::PermissionSql(2, 1, 1, 0));
        Sql("UPDATE helvn_s_solver SET sflags = 0 WHERE sid = 2");
        Insert("helvn_s_aihook", {{"hookid", "1"},
                                  {"adddate", "1000"},
                                  {"displayorder", "1"},
                                  {"name", "'Quokka helper'"},
                                  {"hooktype", "1"},
                                  {"endpoint", hvtest::Quote(fake.Url("/r/plain"))},
                                  {"instructions", "'Be brief.'"},
                                  {"providertype", "0"}});
        int64_t now = time(nullptr);
        // 10 open with a requester's file; 20 resolved, where the article buttons show.
        Insert("helvn_s_asker", {{"aid", "101"}, {"firstname", "'Rita'"}, {"loginemail", "'rita@example.org'"}});
        const struct {
            const char *qid, *tag, *subject, *status;
        } kTickets[] = {{"10", "'HV-10'", "'Printer jams on every page'", "1"},
                        {"20", "'HV-20'", "'Quokka feeding question'", "6"}};
        for (const auto& t : kTickets) {
            Insert("helvn_s_query", {{"qid", t.qid},
                                     {"qtag", t.tag},
                                     {"adddate", std::to_string(now - 7200)},
                                     {"aid", "101"},
                                     {"subject", t.subject},
                                     {"deptid", "1"},
                                     {"priorityid", "2"},
                                     {"statusid", t.status},
                                     {"lastupdated", std::to_string(now - 3600)},
                                     {"openchtype", "2"}});
            Insert("helvn_s_message", {{"mid", std::string(t.qid) + "00"},
                                       {"qid", t.qid},
                                       {"adddate", std::to_string(now - 7200)},
                                       {"msgtype", "100"},
                                       {"aid", "101"},
                                       {"firstname", "'Rita'"},
                                       {"email", "'rita@example.org'"},
                                       {"chtype", "2"},
                                       {"textcontent", "'It happens every morning. My notes are attached.'"},
                                       {"attachcount", std::string(t.qid) == "10" ? "1" : "0"}});
        }
        SupportStore store;
        store.Open(1);
        ASSERT_EQ(0, store.connection->Connect(DbPath().c_str()));
        AttachmentPartList parts = {};
        AttachmentPartNode* part = AppendAttachmentPart(&parts);
        AssignCStringToBuffer(&part->filename, "notes.txt");
        AssignCStringToBuffer(&part->contenttype, "text/plain");
        part->content.Assign("jam at page 3", 13);
        uint64_t attid = 0;
        EXPECT_EQ(1, store.StoreMessageAttachments(1000, 10, now - 7200, &parts, &attid));
        FreeAttachmentPartList(&parts);
        store.Close();
        Sql("INSERT INTO helvn_s_heldmail (adddate, mrid, risklevel, deptid, priorityid, fromemail, fromname, "
            "subject, msgid, rulelabel, body) VALUES (" +
            std::to_string(now - 600) +
            ", 1, 1, 1, 2, 'pat@example.org', 'Pat Sender', 'Invoice 7', 'inv7@example.org', 'Invoice words', "
            "'Please pay the invoice.')");
    }
    void TearDown() override
    {
        stop = true;
        if (player.joinable()) player.join();
        AgentServer::TearDown();
    }
    // The visitor starts a chat once the agent is online in the console.
    void PlayVisitor()
    {
        for (int i = 0; i < 24000 && !stop; ++i) {  // up to 20 minutes: the walk reaches the chat late
            AgentPresenceRowList rows = {};
            visitor.Store()->ListAgentPresence(&rows);
            bool online = false;
            for (AgentPresenceRowNode* n = rows.first; n; n = n->next) online = online || (n->sid == 1 && n->status == 1);
            FreeAgentPresenceRowList(&rows);
            if (online) {
                uint64_t chat = visitor.Start("Vera Visitor", "vera@x.org", 7);
                if (chat) visitor.Say(chat, "Hello, my quokka will not eat");
                return;
            }
            usleep(50000);
        }
    }
    // The agent page ids the server's trace names ("/agent/" itself is the sign-in page, 26).
    std::set<int> TracedPages()
    {
        std::set<int> pages;
        std::string out = hvtest::SlurpFile(proc->Output());
        static const std::regex kLine("method: \\d+; url: /agent/(\\d*)[^;]*; ip: ");
        for (std::sregex_iterator it(out.begin(), out.end(), kLine), end; it != end; ++it)
            pages.insert((*it)[1].length() ? std::stoi((*it)[1].str()) : 26);
        return pages;
    }

    hvtest::FakeHttpServer fake;
    hvtest::ChatVisitor visitor;
    std::atomic<bool> stop{false};
    std::thread player;
};

TEST_F(WorkspaceReach, EveryAgentPageIsReachedByClicks)
{
    player = std::thread([&] { PlayVisitor(); });
    std::string url = "HV_AGENT_URL=http://127.0.0.1:" + std::to_string(port);
    std::string failure = hvtest::RunBrowserScript("reach.test.mjs", {url, "TZ=UTC"}, dir.Path(),
                                                   dir.Path() + "/node.txt");
    EXPECT_EQ("", failure);
    std::set<int> traced = TracedPages();
    std::string missing;
    for (int page : kAgentPages)
        if (!traced.count(page)) missing += (missing.empty() ? "" : ", ") + std::to_string(page);
    EXPECT_EQ("", missing) << "agent pages no click reached";
    struct stat st;
    EXPECT_EQ(0, stat((hvtest::ScreenshotFolder() + "/workspace-reach-signed-out.png").c_str(), &st));
    // What the clicks did reached the database: the held mail became a ticket, the article was drafted.
    EXPECT_EQ("0", Value("SELECT COUNT(*) FROM helvn_s_heldmail"));
    EXPECT_EQ("1", Value("SELECT COUNT(*) FROM helvn_s_kbarticle WHERE title = 'Quokka care'"));
    EXPECT_NE(std::string::npos, Log().find("AUDIT agent session extended by ann@x.org"));
}

}  // namespace
