// The agent's session in Debian's chromium through puppeteer-core under Node's
// test runner (tests/agent/browser/session.test.mjs), against helvnd -console on
// SQLite with seeded agents and one ticket: sign-out in both session modes (a
// must-change agent's too), an <img> sign-out from another port, the password
// change and the must-change agent, the session's extension and end (also with
// a full session storage), the branding's agent colours and name, and a name
// saved as the control panel saves it showing at the workspace's next load.
// Skipped when chromium or puppeteer-core is missing (scripts/test installs them).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "db/hv_dbu.h"
#include "db/hv_support_store.h"
#include "tests/agent/hv_agent_server.h"
#include "tests/support/hv_browser_script.h"

namespace {

class SessionBrowser : public AgentServer {
protected:
    void SetUp() override
    {
        if (hvtest::BrowserScriptFolder().empty())
            GTEST_SKIP() << "chromium or puppeteer-core (npm ci in tests/agent/browser) missing";
    }
    // Pat changes a password; ticket 1 is there to be opened.
    void Start(std::vector<std::string> cnf = {})
    {
        StartServer(cnf, {}, [&] {
            Sql("INSERT INTO helvn_s_solver (sid, adddate, isnotactive, firstname, lastname, sdesc, loginemail, "
                "password, displayorder, sflags, authsource) VALUES (4, 0, 0, 'Pat', 'Kim', '', 'pat@x.org', '" +
                StoredPassword("oldpass12") + "', 4, 0, 0)");
            Insert("helvn_s_asker", {{"aid", "101"}, {"firstname", "'Req'"}, {"loginemail", "'req1@example.org'"}});
            Insert("helvn_s_query", {{"qid", "1"},
                                     {"qtag", "'ABC-00001-261213'"},
                                     {"adddate", "1765000000"},
                                     {"aid", "101"},
                                     {"subject", "'Subject 1'"},
                                     {"deptid", "1"},
                                     {"priorityid", "2"},
                                     {"statusid", "1"},
                                     {"lastupdated", "1765000000"},
                                     {"openchtype", "2"}});
        });
    }
    // Runs one walk of the script; "" when it passed.
    std::string Walk(const std::string& name)
    {
        return hvtest::RunBrowserScript("session.test.mjs",
                                        {"HV_AGENT_URL=http://127.0.0.1:" + std::to_string(port), "HV_WALKS=" + name},
                                        dir.Path(), dir.Path() + "/node-" + name + ".txt");
    }
    // The brand-reload walk: the organisation is "Old Name Inc" until the walk
    // has shown it; then "New Name Ltd" is saved through a store of its own, as
    // the control panel saves its Support System Settings, while helvnd runs.
    std::string BrandReloadWalk()
    {
        Sql("UPDATE helvn_s_branding SET isenabled = 1, orgname = 'Old Name Inc'");
        std::string flag = dir.Path() + "/brand";
        std::atomic<bool> walked{false};
        std::thread save([&] {
            struct stat st;
            while (stat((flag + ".ready").c_str(), &st) != 0) {
                if (walked) return;  // the walk ended before it showed the old name
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            SupportStore panel;
            panel.Open(1);
            int32_t created = 0;
            bool saved = panel.connection && panel.connection->Connect(DbPath().c_str()) == 0 &&
                         panel.CreateSchema(&created, nullptr) == 0 && panel.LoadConfiguration() == 0 &&
                         panel.brandingList.first;
            if (saved) {
                panel.brandingList.first->orgname.Assign("New Name Ltd", 12);
                saved = panel.SaveConfiguration(&panel) == 0;
            }
            if (panel.connection) panel.connection->Disconnect();
            panel.Close();
            EXPECT_TRUE(saved);
            std::ofstream(flag + ".go") << "";
        });
        std::string failure = hvtest::RunBrowserScript(
            "session.test.mjs",
            {"HV_AGENT_URL=http://127.0.0.1:" + std::to_string(port), "HV_WALKS=brand-reload", "HV_FLAG=" + flag},
            dir.Path(), dir.Path() + "/node-brand-reload.txt");
        walked = true;
        save.join();
        return failure;
    }
    static bool Shot(const std::string& name)
    {
        struct stat st;
        return stat((hvtest::ScreenshotFolder() + "/" + name).c_str(), &st) == 0;
    }
    static size_t Occurrences(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
        return n;
    }
    bool PasswordIs(uint64_t sid, const std::string& password)
    {
        std::string stored = Value("SELECT password FROM helvn_s_solver WHERE sid = " + std::to_string(sid));
        return stored.size() == 86 && stored.rfind("$hvs1$", 0) == 0 &&
               VerifyPassword(password.data(), (int)password.size(), stored.c_str() + 6) == 1;
    }
};

TEST_F(SessionBrowser, CookieModeSignOutPasswordsAndColours)
{
    Start();
    EXPECT_EQ("", Walk("colours-none"));
    EXPECT_TRUE(Shot("agent-colours-default.png"));

    EXPECT_EQ("", Walk("signout-cookie"));
    EXPECT_TRUE(Shot("agent-signout-cookie.png"));
    EXPECT_EQ(1u, Occurrences(Log(), "AUDIT agent sign-out by ann@x.org"));

    // The <img> reached the server as a GET of the sign-out page with the
    // session cookie (the walk checks what the browser sent) and signed nobody out.
    EXPECT_EQ("", Walk("img-signout"));
    EXPECT_TRUE(Shot("agent-img-signout-refused.png"));
    EXPECT_TRUE(proc->WaitForText(proc->Output(), "url: /agent/29"));
    EXPECT_EQ(1u, Occurrences(Log(), "AUDIT agent sign-out by ann@x.org"));

    EXPECT_EQ("", Walk("password"));
    EXPECT_TRUE(Shot("agent-password-too-short.png"));
    EXPECT_TRUE(Shot("agent-password-changed.png"));
    EXPECT_TRUE(PasswordIs(4, "newpass-77"));
    EXPECT_NE(std::string::npos, Log().find("AUDIT agent password change by pat@x.org"));

    // Max signs out before the password is due, then signs in again to change it.
    EXPECT_EQ("", Walk("mustchange-signout"));
    EXPECT_TRUE(Shot("agent-mustchange-signout-cookie.png"));
    EXPECT_EQ("", Walk("quota"));
    EXPECT_TRUE(Shot("agent-session-ended-storage-full.png"));

    EXPECT_EQ("", Walk("mustchange"));
    EXPECT_TRUE(Shot("agent-mustchange-form.png"));
    EXPECT_TRUE(Shot("agent-mustchange-done.png"));
    EXPECT_TRUE(PasswordIs(2, "brand-new-1"));
    EXPECT_EQ("0", Value("SELECT sflags FROM helvn_s_solver WHERE sid = 2"));

    // Both agent colours in the branding row reach the next page 28.
    Sql("UPDATE helvn_s_branding SET isenabled = 1, agentprimary = '#7a1f5c', agentnav = '#203a2e', "
        "orgname = 'Northwind & Co'");
    EXPECT_EQ("", Walk("colours-set"));
    EXPECT_TRUE(Shot("agent-colours-set.png"));

    EXPECT_EQ("", BrandReloadWalk());
    EXPECT_TRUE(Shot("agent-brand-reloaded-cookie.png"));
}

// In header session mode the browser signs in (the walk does), and the
// start-up line says so.
TEST_F(SessionBrowser, HeaderModeSignOut)
{
    Start({"wwwsescookie = 0"});
    EXPECT_NE(std::string::npos,
              Log().find("[NOTE] wwwsescookie=0 selected: header session mode - agents sign in via a browser as "
                         "usual; the workspace keeps the session in its browser tab and sends it in a request "
                         "header, and no session cookie is set."));
    EXPECT_EQ(std::string::npos, Log().find("cannot sign in via a browser"));
    EXPECT_EQ("", Walk("signout-header"));
    EXPECT_TRUE(Shot("agent-signout-header.png"));
    EXPECT_EQ("", Walk("mustchange-signout"));
    EXPECT_TRUE(Shot("agent-mustchange-signout-header.png"));
    EXPECT_NE(std::string::npos, Log().find("AUDIT agent sign-out by ann@x.org"));

    // The shell comes without a session here, and still shows the name saved a moment ago.
    EXPECT_EQ("", BrandReloadWalk());
    EXPECT_TRUE(Shot("agent-brand-reloaded-header.png"));
}

// A 90-second session: long enough for the walk's steps on a loaded machine,
// short enough that its end comes while the walk waits for it.
TEST_F(SessionBrowser, ExtensionNearTheLimitAndTheEndKeepsTheReply)
{
    Start({"solvseslimit = 90"});
    EXPECT_EQ("", Walk("limit"));
    for (const char* shot :
         {"agent-session-last-extension.png", "agent-session-ended.png", "agent-session-reply-kept.png"})
        EXPECT_TRUE(Shot(shot)) << shot;
    std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("AUDIT agent session extended by ann@x.org: extension 10 of 10"));
    EXPECT_EQ(std::string::npos, log.find("extension 11 of 10"));
}

}  // namespace
