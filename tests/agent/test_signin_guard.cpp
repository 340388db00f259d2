// The sign-in guard and the sessions of a changed agent, end to end: a real
// helvnd -console (HELVND_PATH) on SQLite, with attackers bound to their own
// 127.0.0.N source addresses. Locks stay through floods of other names, guesses
// spread over many addresses lock the agent, an agent under no attack still
// signs in during a flood, an agent's lockout is logged after a flood of
// made-up names, the agent's own desk passes the lock from all addresses, a
// deactivated agent's or a changed password's sessions end (but not the one
// that made the change), and a sign-in flood leaves the earlier audit lines in
// the log.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agent/hv_signin_attempts.h"
#include "tests/agent/hv_agent_server.h"

namespace {

class SignInGuard : public AgentServer {
protected:
    // One sign-in form post from a source address: the answer's body, and the
    // session id when a cookie came.
    struct Attempt {
        std::string body, session;
    };
    Attempt PostFrom(CURL* curl, const std::string& from, const std::string& user, const std::string& pass)
    {
        Attempt a;
        std::string head;
        std::string url = "http://127.0.0.1:" + std::to_string(port) + "/agent/27";
        std::string form = "user=" + user + "&pass=" + pass;
        curl_easy_reset(curl);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_INTERFACE, from.c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "test-browser/1");
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Collect);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &head);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
        if (curl_easy_perform(curl) != CURLE_OK) a.body = "(no answer)";
        size_t at = head.find("Set-Cookie: helvn_ses=");
        if (at != std::string::npos) a.session = head.substr(at + 22, 40);
        return a;
    }
    Attempt PostFrom(const std::string& from, const std::string& user, const std::string& pass)
    {
        CURL* curl = curl_easy_init();
        Attempt a = PostFrom(curl, from, user, pass);
        curl_easy_cleanup(curl);
        return a;
    }
    // Made-up names from the given addresses, five tries each, until stop is
    // set or every name has had its tries; counts the answers.
    void Flood(const std::vector<std::string>& from, int names, const std::string& tag, std::atomic<bool>* stop,
               std::atomic<int>* answered)
    {
        CURL* curl = curl_easy_init();
        for (int n = 0; n < names && !(stop && stop->load()); ++n)
            for (int k = 0; k < 5; ++k) {
                std::string name = tag + std::to_string(n) + "@made.up";
                PostFrom(curl, from[(size_t)n % from.size()], name, "guess" + std::to_string(k));
                if (answered) ++*answered;
            }
        curl_easy_cleanup(curl);
    }
    static std::vector<std::string> Addresses(int third, int count)
    {
        std::vector<std::string> out;
        for (int i = 1; i <= count; ++i) out.push_back("127.0." + std::to_string(third) + "." + std::to_string(i));
        return out;
    }
    // Asks page 51 with the session until it is answered as having none (the
    // gate reads the agent's row at most a few seconds old); false at the deadline.
    bool WaitUntilSessionEnds(const std::string& id)
    {
        uint64_t end = hvtest::NowMs() + 60000;
        while (hvtest::NowMs() < end) {
            if (Send("/agent/51", "", {CookieOf(id)}).status == 401) return true;
            usleep(50000);
        }
        return false;
    }
    bool SessionAlive(const std::string& id)
    {
        Reply r = Send("/agent/51", "", {CookieOf(id)});
        return r.status == 200 && r.body.find("\"auth\":true") != std::string::npos;
    }
};

// A lock on one name and address stays through 530 made-up names locked from
// that address and through a flood from 40 more; an agent under no attack
// signs in from its own address while the flood runs.
TEST_F(SignInGuard, FloodsOfOtherNamesLiftNoLockAndLeaveOthersSigningIn)
{
    StartServer();
    const std::string victim = "127.0.0.2";
    for (int i = 0; i < 5; ++i) EXPECT_EQ("login-failed", PostFrom(victim, "ann@x.org", "wrong").body);
    EXPECT_EQ("login-locked", PostFrom(victim, "ann@x.org", "secret123").body);

    Flood({victim}, 530, "one", nullptr, nullptr);
    EXPECT_EQ("login-locked", PostFrom(victim, "ann@x.org", "secret123").body);

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> flood;
    for (int t = 0; t < 4; ++t) {
        std::vector<std::string> from;
        for (int i = 1; i <= 10; ++i) from.push_back("127.0.3." + std::to_string(t * 10 + i));
        flood.emplace_back([this, from, t, &stop, &answered] {
            Flood(from, 400, "many" + std::to_string(t) + "-", &stop, &answered);
        });
    }
    // Once the flood has passed the size of the attempt table, Max signs in
    // from his own address.
    uint64_t end = hvtest::NowMs() + 300000;
    while (answered.load() < 3000 && hvtest::NowMs() < end) usleep(20000);
    EXPECT_GE(answered.load(), 3000);
    Attempt max = PostFrom("127.0.0.60", "max@x.org", "changeme1");
    EXPECT_EQ("/agent/28", max.body);
    EXPECT_EQ(40u, max.session.size());
    EXPECT_EQ("login-locked", PostFrom(victim, "ann@x.org", "secret123").body);
    stop = true;
    for (std::thread& t : flood) t.join();
    EXPECT_EQ("login-locked", PostFrom(victim, "ann@x.org", "secret123").body);
    // Ann from any other address is not locked by that pair.
    EXPECT_EQ("/agent/28", PostFrom("127.0.0.61", "ann@x.org", "secret123").body);
}

// 200 wrong guesses from 40 addresses, five each, lock Ann whatever the
// address: the right password from a 41st address does not sign in.
TEST_F(SignInGuard, GuessesSpreadOverManyAddressesLockTheAgent)
{
    StartServer();
    std::vector<std::string> from = Addresses(4, 40);
    int failed = 0, locked = 0;
    CURL* curl = curl_easy_init();
    for (const std::string& a : from)
        for (int k = 0; k < 5; ++k) {
            std::string body = PostFrom(curl, a, "ann@x.org", "guess" + std::to_string(k)).body;
            failed += body == "login-failed";
            locked += body == "login-locked";
        }
    curl_easy_cleanup(curl);
    EXPECT_EQ(200, failed + locked);
    EXPECT_LE(failed, 20);
    Attempt right = PostFrom("127.0.5.1", "ann@x.org", "secret123");
    EXPECT_EQ("login-locked", right.body);
    EXPECT_EQ("", right.session);
    EXPECT_NE(std::string::npos,
              Log().find("AUDIT login lockout by ann@x.org: too many failed sign-in attempts from all addresses"));
    // Another agent is not touched.
    EXPECT_EQ("/agent/28", PostFrom("127.0.5.1", "max@x.org", "changeme1").body);
}

// A deactivated agent's session ends, each page answering as without one; a
// password set elsewhere (the control panel writes the row) ends every
// session; a change through page 52 ends the others and keeps its own.
TEST_F(SignInGuard, SessionsEndWithTheAgentOrItsPassword)
{
    StartServer();
    std::string signInPage = Send("/agent/").body;
    std::string first = SignIn("ann@x.org", "secret123");
    ASSERT_EQ(40u, first.size());
    ASSERT_TRUE(SessionAlive(first));

    Sql("UPDATE helvn_s_solver SET isnotactive = 1 WHERE sid = 1");
    ASSERT_TRUE(WaitUntilSessionEnds(first));
    Reply expired = Send("/agent/39", "", {CookieOf(first)});
    EXPECT_EQ(401, expired.status);
    EXPECT_EQ("OMAUTH-EXPIRED", expired.body);
    EXPECT_EQ(signInPage, Send("/agent/28", "", {CookieOf(first)}).body);
    EXPECT_EQ(signInPage, Send("/agent/54", "", {CookieOf(first)}).body);
    // The session was ended, not hidden: active again, the agent must sign in again.
    Sql("UPDATE helvn_s_solver SET isnotactive = 0 WHERE sid = 1");
    EXPECT_EQ(401, Send("/agent/51", "", {CookieOf(first)}).status);

    SCOPED_TRACE("a password set elsewhere");
    std::string a = SignIn("ann@x.org", "secret123"), b = SignIn("ann@x.org", "secret123");
    ASSERT_TRUE(SessionAlive(a));
    ASSERT_TRUE(SessionAlive(b));
    Sql("UPDATE helvn_s_solver SET password = '" + StoredPassword("set-by-admin1") + "' WHERE sid = 1");
    EXPECT_TRUE(WaitUntilSessionEnds(a));
    EXPECT_TRUE(WaitUntilSessionEnds(b));

    SCOPED_TRACE("a change through page 52");
    std::string changer = SignIn("ann@x.org", "set-by-admin1"), other = SignIn("ann@x.org", "set-by-admin1");
    ASSERT_TRUE(SessionAlive(changer));
    ASSERT_TRUE(SessionAlive(other));
    Reply done = Send("/agent/52", "currentpassword=set-by-admin1&newpassword=brand-new-1&newpassword2=brand-new-1",
                      {CookieOf(changer)});
    EXPECT_NE(std::string::npos, done.body.find("Continue to the workspace")) << done.body;
    EXPECT_EQ(401, Send("/agent/51", "", {CookieOf(other)}).status);  // at once, not a few seconds later
    EXPECT_NE(401, Send("/agent/33", "", {CookieOf(changer)}).status);
    // The changing session outlives every later read of the row.
    uint64_t until = hvtest::NowMs() + 5000;
    int asked = 0;
    while (hvtest::NowMs() < until || asked < 3) {
        ASSERT_TRUE(SessionAlive(changer)) << "request " << asked;
        ++asked;
        usleep(100000);
    }
    EXPECT_EQ(401, Send("/agent/51", "", {CookieOf(other)}).status);
}

// A hundred made-up names fill the window's share of failed sign-in lines;
// then 25 wrong passwords at Ann from five addresses: her lockouts are in the
// log, and so is the count of the failures against her.
TEST_F(SignInGuard, AnAgentsLockoutIsLoggedAfterAFloodOfMadeUpNames)
{
    StartServer();
    CURL* curl = curl_easy_init();
    for (int n = 0; n < 100; ++n)
        EXPECT_EQ("login-failed", PostFrom(curl, "127.0.20." + std::to_string(n % 50 + 1),
                                           "made-up" + std::to_string(n) + "@nowhere.test", "guess")
                                      .body);
    ASSERT_TRUE(proc->WaitForText(proc->LogPath(),
                                  "further failed sign-in lines within 600 seconds are counted, "
                                  "not written",
                                  300000, logStart));
    int failed = 0, locked = 0;
    for (int a = 1; a <= 5; ++a)
        for (int k = 0; k < 5; ++k) {
            std::string body = PostFrom(curl, "127.0.21." + std::to_string(a), "ann@x.org", "guess").body;
            failed += body == "login-failed";
            locked += body == "login-locked";
        }
    curl_easy_cleanup(curl);
    EXPECT_EQ(HV_SIGNIN_ACCOUNT_LOCK_COUNT, failed);
    EXPECT_EQ(25 - HV_SIGNIN_ACCOUNT_LOCK_COUNT, locked);
    EXPECT_EQ("login-locked", PostFrom("127.0.22.1", "ann@x.org", "secret123").body);
    std::string log = Log();
    // Four pairs locked, the fourth pair's fifth attempt also locking Ann.
    size_t lockouts = 0;
    const std::string lockout = "AUDIT login lockout by ann@x.org: too many failed sign-in attempts";
    for (size_t at = log.find(lockout); at != std::string::npos; at = log.find(lockout, at + 1)) ++lockouts;
    EXPECT_EQ(5u, lockouts) << log;
    EXPECT_NE(std::string::npos, log.find(lockout + " from all addresses - sign-in refused for 15 minutes"));
    // The account lock came at the twentieth attempt, before its own failure line.
    EXPECT_NE(std::string::npos, log.find("AUDIT failed sign-in summary by ann@x.org: 19 failed sign-in attempts "
                                          "against this agent in the last "))
        << log;
}

// Ann signed in at her desk before; guesses from four other addresses lock
// her login from all addresses. Her right password still signs her in at her
// desk, not from a new address, and five wrong ones from her desk lock that
// pair as before.
TEST_F(SignInGuard, TheAgentsOwnDeskPassesTheLockFromAllAddresses)
{
    StartServer();
    const std::string desk = "127.0.30.1";
    ASSERT_EQ("/agent/28", PostFrom(desk, "ann@x.org", "secret123").body);
    CURL* curl = curl_easy_init();
    for (int a = 1; a <= 4; ++a)
        for (int k = 0; k < 5; ++k) PostFrom(curl, "127.0.31." + std::to_string(a), "ann@x.org", "guess");
    curl_easy_cleanup(curl);
    ASSERT_NE(std::string::npos, Log().find("AUDIT login lockout by ann@x.org: too many failed sign-in attempts from "
                                            "all addresses"));
    EXPECT_EQ("login-locked", PostFrom("127.0.32.1", "ann@x.org", "secret123").body);
    Attempt atDesk = PostFrom(desk, "ann@x.org", "secret123");
    EXPECT_EQ("/agent/28", atDesk.body);
    EXPECT_EQ(40u, atDesk.session.size());
    EXPECT_EQ("login-locked", PostFrom("127.0.32.2", "ann@x.org", "secret123").body);
    for (int k = 0; k < 5; ++k) EXPECT_EQ("login-failed", PostFrom(desk, "ann@x.org", "wrong").body) << k;
    EXPECT_EQ("login-locked", PostFrom(desk, "ann@x.org", "secret123").body);
}

// A flood of failed sign-ins from many addresses on a small rollover size,
// which the flood's capped lines pass once: the audit lines from before it are
// still in helvnd.log or the kept file. (Uncapped, its 3,000 lines would roll
// the file over many times.)
TEST_F(SignInGuard, SignInFloodLeavesTheEarlierAuditLines)
{
    StartServer({"logrollison = 1", "logrollbytes = 12000"});
    ASSERT_EQ(40u, SignIn("ann@x.org", "secret123").size());
    ASSERT_TRUE(proc->WaitForText(proc->LogPath(), "AUDIT agent sign-in by ann@x.org"));
    std::vector<std::thread> flood;
    for (int t = 0; t < 4; ++t)
        flood.emplace_back(
            [this, t] { Flood(Addresses(10 + t, 10), 150, "roll" + std::to_string(t) + "-", nullptr, nullptr); });
    for (std::thread& t : flood) t.join();  // 3,000 failed sign-ins
    std::string current = hvtest::SlurpFile(proc->LogPath()), kept = hvtest::SlurpFile(proc->LogPath() + ".1");
    // The flood rolled the file over: its first lines are in the kept file.
    ASSERT_NE(std::string::npos, current.find("Rolled file (rollover size was set to 12000 bytes)")) << current;
    ASSERT_NE(std::string::npos, kept.find("AUDIT failed sign-in attempt by an unknown name")) << kept;
    std::string log = current + kept;
    EXPECT_NE(std::string::npos, log.find("AUDIT agent sign-in by ann@x.org"));
    EXPECT_NE(std::string::npos, log.find("AUDIT failed sign-in summary by many sign-in attempts: further failed "
                                          "sign-in lines within 600 seconds are counted, not written"));
}

}  // namespace
