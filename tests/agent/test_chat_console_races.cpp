// The agent chat console where timing decides: two claims of one chat with the
// second run between the first one's read and its update (the fault seam), the
// visitor ending a chat at that moment, and the exact expiry limits under the
// test clock. The workspace runs in process over real civetweb on loopback and
// a SQLite store; a second agent controller on its own connection plays the
// other service thread, and the visitor acts through a store of its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/hv_agent_workspace.h"
#include "core/hv_password.h"
#include "db/hv_support_store.h"
#include "tests/agent/hv_chat_visitor.h"
#include "tests/agent/hv_report_fixture.h"
#include "tests/support/hv_fault_backend.h"
#include "tests/support/hv_manual_clock.h"
#include "tests/support/hv_schema_test_db.h"
#include "tests/support/hv_web_test_client.h"
#include "web/hv_page_controllers.h"
#include "web/hv_web_server.h"

namespace {

using hvtest::FaultAction;
using hvtest::FaultKind;
using hvtest::FaultRule;

std::string Hash(const std::string& password)
{
    char digest[81];
    EXPECT_EQ(80, HashPasswordTo(password.data(), (int)password.size(), digest));
    return std::string("$hvs1$") + digest;
}

// One agent controller on its own store connection, served on its own port.
struct Workspace {
    SupportStore* store = nullptr;
    std::unique_ptr<CWGUIModelViewControllerHV_Solver> controller;
    WebServer server;
    int port = 0;

    bool Start(SupportStore* s)
    {
        store = s;
        controller.reset(new CWGUIModelViewControllerHV_Solver(store, nullptr, 43200, 0));
        port = hvtest::FreeLoopbackPort();
        server.Init();
        server.AddListeningPort("", port, 0);
        if (server.Start() != 0) return false;
        server.RegisterHandler("/agent", DispatchToController, controller.get());
        return true;
    }
    ~Workspace()
    {
        server.Stop();
        server.Release();
    }
    std::string SignIn(const std::string& user)
    {
        hvtest::WebAnswer a =
            hvtest::WebFetch(port, "POST", "/agent/27", {"User-Agent: chat-test"}, "user=" + user + "&pass=secret123");
        size_t at = a.headers.find("helvn_ses=");
        return at == std::string::npos ? "" : "Cookie: " + a.headers.substr(at, a.headers.find(';', at) - at);
    }
    std::string Chat(const std::string& cookie, const std::string& form)
    {
        hvtest::WebAnswer a = hvtest::WebFetch(port, "POST", "/agent/46", {cookie, "User-Agent: chat-test"}, form);
        EXPECT_EQ(200, a.status) << form;
        return a.body;
    }
};

class ChatConsoleRaces : public ::testing::Test {
protected:
    void SetUp() override
    {
        clock.Set(time(nullptr), 1000000);
        faults.reset(new hvtest::FaultBackend(1));
        db.reset(new hvtest::SchemaTestDb());
        ASSERT_TRUE(db->Ok());
        ASSERT_EQ(0, db->Store()->CreateSchema(nullptr, nullptr));
        ASSERT_TRUE(db->Exec(
            hvtest::DeptSql(7, "Sales") +
            "INSERT INTO helvn_s_solver (sid, adddate, isnotactive, firstname, lastname, sdesc, loginemail, password, "
            "displayorder, sflags, authsource) VALUES (1, 0, 0, 'Ann', 'Lee', '', 'ann@x.org', '" +
            Hash("secret123") + "', 1, 0, 0), (5, 0, 0, 'Bob', '', '', 'bob@x.org', '" + Hash("secret123") +
            "', 5, 0, 0);"));
        ASSERT_EQ(0, db->Store()->LoadConfiguration());
        faults->Target(db->Db());
        InstallAgentWorkspace(false);
        ASSERT_TRUE(main.Start(db->Store()));
        ASSERT_TRUE(visitor.Open(db->Path(), nullptr));
        // The other service thread: a controller of its own on a connection of its own.
        other.Open(1);
        ASSERT_EQ(0, other.connection->Connect(db->Path().c_str()));
        ASSERT_EQ(0, other.LoadConfiguration());
        ASSERT_TRUE(second.Start(&other));
        ann = main.SignIn("ann@x.org");
        bob = second.SignIn("bob@x.org");
        ASSERT_FALSE(ann.empty());
        ASSERT_FALSE(bob.empty());
    }
    void TearDown() override { other.Close(); }

    FaultRule BeforeClaimUpdate(std::function<void()> between)
    {
        FaultRule rule;
        rule.kind = FaultKind::Update;
        rule.sqlPrefix = "UPDATE helvn_s_chatsession SET claimedsid";
        rule.action = FaultAction::CallbackFirst;
        rule.callback = std::move(between);
        return rule;
    }
    std::string Id(uint64_t id) { return std::to_string(id); }

    hvtest::ManualClock clock;
    std::unique_ptr<hvtest::FaultBackend> faults;
    std::unique_ptr<hvtest::SchemaTestDb> db;
    SupportStore other;
    Workspace main, second;
    hvtest::ChatVisitor visitor;
    std::string ann, bob;
};

TEST_F(ChatConsoleRaces, TheSecondClaimBetweenReadAndUpdate)
{
    uint64_t chat = visitor.Start("Vi", "vi@x.org", 7);
    std::string bobs;
    faults->Add(BeforeClaimUpdate([&] { bobs = second.Chat(bob, "act=claim&sessid=" + Id(chat)); }));
    EXPECT_EQ("CHAT-ERR\nThat chat was already picked up.", main.Chat(ann, "act=claim&sessid=" + Id(chat)));
    EXPECT_EQ(1, faults->Fired());
    EXPECT_EQ("CHAT-OK", bobs);
    EXPECT_EQ(5u, visitor.ClaimedBy(chat));
    EXPECT_EQ(1, visitor.State(chat));
}

TEST_F(ChatConsoleRaces, TheVisitorEndsBetweenReadAndUpdate)
{
    uint64_t chat = visitor.Start("Vi", "vi@x.org", 7);
    int ended = 0;
    faults->Add(BeforeClaimUpdate([&] { ended = visitor.End(chat); }));
    EXPECT_EQ("CHAT-ERR\nThat chat was already picked up.", main.Chat(ann, "act=claim&sessid=" + Id(chat)));
    EXPECT_EQ(1, ended);
    EXPECT_EQ(3, visitor.State(chat));
    EXPECT_EQ(0u, visitor.ClaimedBy(chat));
    // The list the agent then sees no longer offers it, and a late click says why.
    EXPECT_EQ(std::string::npos, main.Chat(ann, "act=list").find("data-chatclaim=\"" + Id(chat) + "\""));
    EXPECT_EQ("CHAT-ERR\nThat chat has ended.", main.Chat(ann, "act=claim&sessid=" + Id(chat)));
    EXPECT_EQ(3, visitor.State(chat));
}

TEST_F(ChatConsoleRaces, ExpiryLimitsAtAHeartbeat)
{
    const int64_t now = clock.Wall();
    uint64_t idle301 = visitor.Start("Gone", "", 7, ChatStateWaiting, now - 301);
    uint64_t idle299 = visitor.Start("Here", "", 7, ChatStateWaiting, now - 299);
    uint64_t claimed = visitor.Start("Kept", "", 7, ChatStateWaiting, now);
    EXPECT_EQ("CHAT-OK", main.Chat(ann, "act=claim&sessid=" + Id(claimed)));
    visitor.Store()->TouchChatSession(claimed, now - 86400);
    uint64_t bot121 = visitor.Start("Bot", "", 7, ChatStateBotAnswering, now, now - 121);
    uint64_t bot119 = visitor.Start("Bot", "", 7, ChatStateBotAnswering, now, now - 119);

    // Already out of the list before any heartbeat ends it.
    std::string list = main.Chat(ann, "act=list");
    EXPECT_EQ(std::string::npos, list.find("data-chatclaim=\"" + Id(idle301) + "\""));
    EXPECT_NE(std::string::npos, list.find("data-chatclaim=\"" + Id(idle299) + "\""));
    EXPECT_EQ(0, visitor.State(idle301));

    EXPECT_EQ("CHAT-OK\n2", main.Chat(ann, "act=heartbeat&status=1"));  // idle299 and bot121 back to waiting
    EXPECT_EQ(3, visitor.State(idle301));
    EXPECT_EQ(0, visitor.State(idle299));
    EXPECT_EQ(1, visitor.State(claimed));
    EXPECT_EQ(0, visitor.State(bot121));
    EXPECT_EQ(4, visitor.State(bot119));

    // Two more seconds: the 299-s chat passes the limit; a claimed chat never idles out.
    clock.Advance(2000);
    EXPECT_EQ("CHAT-OK\n2", main.Chat(ann, "act=heartbeat&status=1"));  // the two assistant chats
    EXPECT_EQ(3, visitor.State(idle299));
    EXPECT_EQ(1, visitor.State(claimed));
    EXPECT_EQ(0, visitor.State(bot119));

    // Presence counts for 45 s after the last online heartbeat.
    EXPECT_EQ(1, visitor.Store()->CountOnlineAgents(clock.Wall()));
    clock.Advance(45000);
    EXPECT_EQ(1, visitor.Store()->CountOnlineAgents(clock.Wall()));
    clock.Advance(1000);
    EXPECT_EQ(0, visitor.Store()->CountOnlineAgents(clock.Wall()));
}

}  // namespace
