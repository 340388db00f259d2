// The chat console in Debian's chromium through puppeteer-core under Node's test
// runner, against helvnd -console on SQLite, with the visitor's side played by
// this program through the store as the browser acts: it starts a chat once the
// agent is online, replies with text and a file once answered, and later ends a
// second chat from its side. Skipped when chromium or puppeteer-core is missing
// (scripts/test installs them).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "tests/agent/hv_agent_server.h"
#include "tests/agent/hv_chat_visitor.h"
#include "tests/agent/hv_report_fixture.h"
#include "tests/support/hv_browser_script.h"

namespace {

class ChatBrowser : public AgentServer {
protected:
    // Polls the condition every 50 ms until it holds or the browser walk is over (which has deadlines of its
    // own for every step); 20 minutes at most, so a walk that never ends cannot keep the visitor forever.
    bool WaitFor(const std::function<bool()>& condition)
    {
        for (int i = 0; i < 24000 && !stop; ++i) {
            if (condition()) return true;
            usleep(50000);
        }
        return false;
    }
    int AgentStatus(uint64_t sid)
    {
        AgentPresenceRowList rows = {};
        visitor.Store()->ListAgentPresence(&rows);
        int status = -1;
        for (AgentPresenceRowNode* n = rows.first; n; n = n->next)
            if (n->sid == sid) status = n->status;
        FreeAgentPresenceRowList(&rows);
        return status;
    }
    // The newest agent reply of the chat's ticket, or none.
    bool AgentReply(uint64_t qid, std::string* first, std::string* last)
    {
        MessageRowList rows = {};
        visitor.Store()->ListTicketMessages(qid, &rows);
        bool found = false;
        for (MessageRowNode* m = rows.first; m; m = m->next)
            if (m->msgtype == 200) {
                *first = m->firstname.CStr();
                *last = m->lastname.CStr();
                found = true;
            }
        FreeMessageRowList(&rows);
        return found;
    }
    // What the visitor does, step by step, as the agent's actions reach the database.
    void PlayVisitor()
    {
        if (!WaitFor([&] { return AgentStatus(1) == 1; })) return;
        chat = visitor.Start("Vera Visitor", "vera@x.org", 7);
        if (!visitor.Say(chat, "Hello, my order is late")) return;
        if (!WaitFor([&] { return visitor.ClaimedBy(chat) == 1 && AgentReply(visitor.Ticket(chat), &first, &last); }))
            return;
        visitor.Say(chat, "Thanks! Here is the receipt");
        visitor.SendFile(chat, "receipt.txt", "paid 42");
        if (!WaitFor([&] { return visitor.State(chat) == ChatStateEnded; })) return;
        second = visitor.Start("Leo Leaving", "", 7);
        visitor.Say(second, "Never mind");
        if (!WaitFor([&] { return visitor.ClaimedBy(second) == 1; })) return;
        endedBySecond = visitor.End(second);
    }

    // The console walk against a server with the extra settings; the visitor plays its part meanwhile.
    void RunConsoleWalk(const std::vector<std::string>& cnf)
    {
        struct stat st;
        StartServer(cnf, {hvtest::DeptSql(7, "Sales"), hvtest::PermissionSql(1, 7, 1, 0)});
        ASSERT_TRUE(visitor.Open(DbPath(), nullptr));
        std::string shots = hvtest::ScreenshotFolder();
        std::string url = "HV_AGENT_URL=http://127.0.0.1:" + std::to_string(port);
        std::string out = dir.Path() + "/node.txt";
        std::thread player([&] { PlayVisitor(); });
        std::string failure = hvtest::RunBrowserScript("chat.test.mjs", {url, "TZ=UTC"}, dir.Path(), out);
        stop = true;
        player.join();
        EXPECT_EQ("", failure);
        // What the visitor's widget shows under the answer: the agent's first name (and its letter).
        EXPECT_EQ("Ann", first);
        EXPECT_EQ("Lee", last);
        EXPECT_EQ(ChatStateEnded, visitor.State(chat));
        EXPECT_EQ(1, endedBySecond);
        for (const char* shot : {"chat-agent-2-waiting.png", "chat-agent-4-file.png", "chat-agent-6-visitor-left.png"})
            EXPECT_EQ(0, stat((shots + "/" + shot).c_str(), &st)) << shot;
    }
    void SetUp() override
    {
        if (hvtest::BrowserScriptFolder().empty())
            GTEST_SKIP() << "chromium or puppeteer-core (npm ci in tests/agent/browser) missing";
    }

    hvtest::ChatVisitor visitor;
    std::atomic<bool> stop{false};
    uint64_t chat = 0, second = 0;
    int endedBySecond = 0;
    std::string first, last;
};

TEST_F(ChatBrowser, AgentAnswersAVisitorInTheConsole)
{
    RunConsoleWalk({});
}

// The session travels in a header: the file chip's download carries it, and the file is saved as sent.
TEST_F(ChatBrowser, AgentAnswersAVisitorInHeaderSessionMode)
{
    RunConsoleWalk({"wwwsescookie = 0"});
}

}  // namespace
