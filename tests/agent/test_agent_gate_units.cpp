// The gate's pieces without a server: the sign-in attempt table (lockout,
// case folding, addresses apart, the full table), the session cookie search,
// the session page set, seconds left across a daylight-saving change, and the
// audit line forms.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "agent/hv_agent_desks.h"
#include "agent/hv_agent_gate.h"
#include "agent/hv_agent_text.h"
#include "agent/hv_signin_attempts.h"
#include "agent/hv_signin_audit.h"
#include "core/hv_log.h"
#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "web/hv_page_controllers.h"
#include "web/hv_session_store.h"

namespace {

std::vector<std::string> g_lines;

uint64_t g_now = 0;
uint64_t FixedNow()
{
    return g_now;
}

int CaptureLine(const char* text)
{
    g_lines.push_back(text);
    return 0;
}

class SignInAttempts : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_lines.clear();
        SetLogSink(CaptureLine);
        ResetSignInFailureLines();
    }
    void TearDown() override
    {
        SetLogSink(nullptr);
        store.ClearLists();  // the agents a test added
    }
    SupportStore store;
    CWGUIModelViewControllerHV_Solver controller{&store, nullptr, 43200, 0};
};

TEST_F(SignInAttempts, FifthIsCheckedSixthIsLockedAndTheLockLastsItsWindow)
{
    const int64_t t0 = 1700000000;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(CountSignInAttemptAt(&controller, "Ann@X.org", "10.0.0.1", t0 + i));
    EXPECT_FALSE(CountSignInAttemptAt(&controller, "ann@x.org", "10.0.0.1", t0 + 10));  // case folded: same key
    EXPECT_TRUE(CountSignInAttemptAt(&controller, "ann@x.org", "10.0.0.2", t0 + 10));   // another address
    EXPECT_FALSE(CountSignInAttemptAt(&controller, "ann@x.org", "10.0.0.1", t0 + 4 + 899));
    EXPECT_TRUE(CountSignInAttemptAt(&controller, "ann@x.org", "10.0.0.1", t0 + 4 + 900));
    ASSERT_EQ(1u, g_lines.size());
    // No agent has that login here: the line never carries the typed text.
    EXPECT_EQ("AUDIT login lockout by an unknown name (9 characters): too many failed sign-in attempts", g_lines[0]);
}

TEST_F(SignInAttempts, SuccessClearsTheCountAndAQuietWindowStartsAgain)
{
    const int64_t t0 = 1700000000;
    for (int i = 0; i < 4; ++i) CountSignInAttemptAt(&controller, "bob", "a", t0);
    ClearSignInAttempts(&controller, "bob", "a");
    for (int i = 0; i < 4; ++i) CountSignInAttemptAt(&controller, "bob", "a", t0 + 1);
    CountSignInAttemptAt(&controller, "bob", "a", t0 + 1000);  // a new window: count 1
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(CountSignInAttemptAt(&controller, "bob", "a", t0 + 1001));
    EXPECT_TRUE(CountSignInAttemptAt(&controller, "bob", "a", t0 + 1001));  // the fifth: checked, now locked
    EXPECT_FALSE(CountSignInAttemptAt(&controller, "bob", "a", t0 + 1002));
}

TEST_F(SignInAttempts, FullTableGivesTheOldestSlotToANewKey)
{
    for (int i = 0; i < HV_SIGNIN_THROTTLE_SLOTS; ++i)
        CountSignInAttemptAt(&controller, ("u" + std::to_string(i)).c_str(), "a", 1000 + (i == 7 ? -500 : i));
    CountSignInAttemptAt(&controller, "newcomer", "a", 5000);
    char key[192];
    BuildSignInKey(key, "newcomer", "a");
    EXPECT_STREQ(key, controller.throttle[7].key);
    BuildSignInKey(key, std::string(200, 'N').c_str(), "addr");
    EXPECT_EQ(std::string(191, 'n'), key);  // a full name leaves no room for "|"
}

// A flood of made-up names from the locked address fills the table many
// times over: the lock stays until it ends. A table full of locks gives up
// the one whose lock ends first, and a lock that has ended frees its slot.
TEST_F(SignInAttempts, FloodOfNamesLeavesTheLockAndAFullTableOfLocksStillAdmits)
{
    const int64_t t0 = 1700000000;
    for (int i = 0; i < 5; ++i) CountSignInAttemptAt(&controller, "ann@x.org", "10.0.0.1", t0);
    for (int i = 0; i < 4 * HV_SIGNIN_THROTTLE_SLOTS; ++i)
        EXPECT_TRUE(CountSignInAttemptAt(&controller, ("made-up" + std::to_string(i)).c_str(), "10.0.0.1", t0 + 1));
    EXPECT_FALSE(CountSignInAttemptAt(&controller, "ann@x.org", "10.0.0.1", t0 + 2));
    EXPECT_FALSE(CountSignInAttemptAt(&controller, "ann@x.org", "10.0.0.1", t0 + 899));
    EXPECT_TRUE(CountSignInAttemptAt(&controller, "ann@x.org", "10.0.0.1", t0 + 900));

    // Every slot locked: no lock is given up; the table grows for a fresh pair.
    SCOPED_TRACE("a table full of locks");
    controller.throttle.assign(HV_SIGNIN_THROTTLE_SLOTS, SignInThrottleSlot{});
    for (int i = 0; i < HV_SIGNIN_THROTTLE_SLOTS; ++i)
        for (int k = 0; k < 5; ++k)
            CountSignInAttemptAt(&controller, ("u" + std::to_string(i)).c_str(), "a", t0 + (i == 0 ? 0 : 10));
    EXPECT_FALSE(CountSignInAttemptAt(&controller, "u1", "a", t0 + 20));
    EXPECT_TRUE(CountSignInAttemptAt(&controller, "fresh", "b", t0 + 20));
    EXPECT_EQ((size_t)HV_SIGNIN_THROTTLE_SLOTS + 1, controller.throttle.size());
    for (int i = 0; i < HV_SIGNIN_THROTTLE_SLOTS; ++i)
        ASSERT_FALSE(CountSignInAttemptAt(&controller, ("u" + std::to_string(i)).c_str(), "a", t0 + 21)) << i;
    // Past its bound the table gives up no lock either: a new pair goes on uncounted.
    while (controller.throttle.size() < HV_SIGNIN_THROTTLE_SLOTS_MAX) {
        SignInThrottleSlot slot{};
        BuildSignInKey(slot.key, ("v" + std::to_string(controller.throttle.size())).c_str(), "a");
        slot.count = 5;
        slot.windowStart = t0 + 30;
        slot.lockedUntil = t0 + 30 + 900;
        controller.throttle.push_back(slot);
    }
    for (int k = 0; k < 5; ++k) CountSignInAttemptAt(&controller, "fresh", "b", t0 + 30);
    for (int k = 0; k < 10; ++k) EXPECT_TRUE(CountSignInAttemptAt(&controller, "beyond", "c", t0 + 31));
    EXPECT_EQ((size_t)HV_SIGNIN_THROTTLE_SLOTS_MAX, controller.throttle.size());
    EXPECT_FALSE(CountSignInAttemptAt(&controller, "u0", "a", t0 + 31));
    EXPECT_FALSE(CountSignInAttemptAt(&controller, "fresh", "b", t0 + 31));
    // Once the locks have ended, their slots serve new pairs again.
    EXPECT_TRUE(CountSignInAttemptAt(&controller, "later", "c", t0 + 30 + 900));
    EXPECT_EQ((size_t)HV_SIGNIN_THROTTLE_SLOTS_MAX, controller.throttle.size());
}

// Guesses at one agent spread over many addresses: 200 from 40 addresses lock
// the agent whatever the address; the lock ends by itself after its time and
// attempts during it do not make it longer. Another agent, signing in from its
// own address meanwhile, is not touched.
TEST_F(SignInAttempts, GuessesFromManyAddressesLockTheAgentForAFixedTime)
{
    SolverRowNode* ann = AppendSolverRow(&store.solverList);
    ann->sid = 1;
    ann->loginemail.AppendCStr("ann@x.org");
    SolverRowNode* bob = AppendSolverRow(&store.solverList);
    bob->sid = 2;
    bob->loginemail.AppendCStr("bob@x.org");
    const int64_t t0 = 1700000000;
    int allowed = 0;
    for (int a = 0; a < 40; ++a)
        for (int k = 0; k < 5; ++k)
            allowed += CountSignInAttemptAt(&controller, "ann@x.org", ("10.0.1." + std::to_string(a)).c_str(), t0 + a);
    EXPECT_EQ(HV_SIGNIN_ACCOUNT_LOCK_COUNT, allowed);  // checked until the lock, then none
    EXPECT_FALSE(CountSignInAttemptAt(&controller, "ANN@x.org", "10.0.2.41", t0 + 50));
    EXPECT_TRUE(CountSignInAttemptAt(&controller, "bob@x.org", "10.0.9.9", t0 + 50));
    // Made-up names from many addresses never lock across addresses.
    for (int a = 0; a < 40; ++a)
        for (int k = 0; k < 4; ++k)
            EXPECT_TRUE(CountSignInAttemptAt(&controller, "nobody@x.org", ("10.0.3." + std::to_string(a)).c_str(), t0));
    // The lock was set at the twentieth attempt, at t0 + 3.
    const int64_t lockedAt = t0 + 3;
    EXPECT_FALSE(
        CountSignInAttemptAt(&controller, "ann@x.org", "10.0.2.42", lockedAt + HV_SIGNIN_ACCOUNT_LOCK_SECONDS - 1));
    EXPECT_TRUE(CountSignInAttemptAt(&controller, "ann@x.org", "10.0.2.43", lockedAt + HV_SIGNIN_ACCOUNT_LOCK_SECONDS));
    // Success clears the agent's count: nineteen more failures leave it open.
    ClearSignInAttempts(&controller, "ann@x.org", "10.0.2.43");
    const int64_t t1 = lockedAt + HV_SIGNIN_ACCOUNT_LOCK_SECONDS + 1;
    for (int a = 0; a < HV_SIGNIN_ACCOUNT_LOCK_COUNT - 1; ++a)
        EXPECT_TRUE(CountSignInAttemptAt(&controller, "ann@x.org", ("10.0.4." + std::to_string(a)).c_str(), t1));
    EXPECT_TRUE(CountSignInAttemptAt(&controller, "ann@x.org", "10.0.5.1", t1));  // the twentieth: checked, now locked
    EXPECT_FALSE(CountSignInAttemptAt(&controller, "ann@x.org", "10.0.5.2", t1));
    int lockLines = 0;
    for (const std::string& line : g_lines)
        if (line == "AUDIT login lockout by ann@x.org: too many failed sign-in attempts from all addresses - sign-in "
                    "refused for 15 minutes")
            ++lockLines;
    EXPECT_EQ(2, lockLines);
    store.ClearLists();
}

// Failed sign-in lines about unknown names are capped process-wide: past the
// cap one line says so, the rest are counted, and the first line after the
// window sums them up.
TEST_F(SignInAttempts, FailedSignInLinesAreCappedAndSummedUp)
{
    const int64_t t0 = 1700000000;
    for (int i = 0; i < HV_SIGNIN_AUDIT_LINES_PER_WINDOW + 150; ++i)
        WriteSignInFailureLine("failed sign-in attempt",
                               ("an unknown name (" + std::to_string(i) + " characters)").c_str(), "", nullptr, t0);
    ASSERT_EQ((size_t)HV_SIGNIN_AUDIT_LINES_PER_WINDOW + 1, g_lines.size());
    EXPECT_EQ("AUDIT failed sign-in attempt by an unknown name (99 characters)", g_lines[99]);
    EXPECT_EQ("AUDIT failed sign-in summary by many sign-in attempts: further failed sign-in lines within 600 seconds "
              "are counted, not written",
              g_lines[100]);
    WriteSignInFailureLine("failed sign-in attempt", "ann@x.org", "", "ann@x.org", t0 + HV_SIGNIN_AUDIT_WINDOW_SECONDS);
    ASSERT_EQ((size_t)HV_SIGNIN_AUDIT_LINES_PER_WINDOW + 3, g_lines.size());
    EXPECT_EQ("AUDIT failed sign-in summary by many sign-in attempts: 150 failed sign-in lines left out in the last "
              "600 seconds",
              g_lines[101]);
    EXPECT_EQ("AUDIT failed sign-in attempt by ann@x.org", g_lines[102]);
}

// A flood of made-up names that locks 150 of them, then guesses at Ann from
// four addresses: every lockout of Ann is written though the cap was reached,
// and once the window has ended the flood's summary comes though no further
// failure does.
TEST_F(SignInAttempts, AnAgentsLockoutsAreWrittenPastTheCapAndAStoppedFloodIsSummedUp)
{
    SolverRowNode* ann = AppendSolverRow(&store.solverList);
    ann->sid = 1;
    ann->loginemail.AppendCStr("ann@x.org");
    const int64_t t0 = 1700000000;
    for (int n = 0; n < 150; ++n)
        for (int k = 0; k < HV_SIGNIN_LOCK_COUNT; ++k)
            CountSignInAttemptAt(&controller, ("made-up" + std::to_string(n)).c_str(), "10.0.0.1", t0);
    ASSERT_EQ((size_t)HV_SIGNIN_AUDIT_LINES_PER_WINDOW + 1, g_lines.size());
    for (int a = 0; a < 4; ++a)
        for (int k = 0; k < HV_SIGNIN_LOCK_COUNT; ++k)
            CountSignInAttemptAt(&controller, "ann@x.org", ("10.0.1." + std::to_string(a)).c_str(), t0 + 1);
    std::vector<std::string> annLines(g_lines.begin() + HV_SIGNIN_AUDIT_LINES_PER_WINDOW + 1, g_lines.end());
    std::vector<std::string> expected(4, "AUDIT login lockout by ann@x.org: too many failed sign-in attempts");
    expected.push_back("AUDIT login lockout by ann@x.org: too many failed sign-in attempts from all addresses - "
                       "sign-in refused for 15 minutes");
    EXPECT_EQ(expected, annLines);

    size_t before = g_lines.size();
    WriteDueSignInSummary(t0 + HV_SIGNIN_AUDIT_WINDOW_SECONDS - 1);
    EXPECT_EQ(before, g_lines.size());
    WriteDueSignInSummary(t0 + HV_SIGNIN_AUDIT_WINDOW_SECONDS);
    ASSERT_EQ(before + 1, g_lines.size());
    EXPECT_EQ("AUDIT failed sign-in summary by many sign-in attempts: 50 failed sign-in lines left out in the last "
              "600 seconds",
              g_lines.back());
    WriteDueSignInSummary(t0 + 2 * HV_SIGNIN_AUDIT_WINDOW_SECONDS);
    EXPECT_EQ(before + 1, g_lines.size());
}

// Past the cap an agent's first failed sign-in of the window is written; its
// lockout brings the count of the failures against it; the window's end sums
// up each agent whose lines were left out.
TEST_F(SignInAttempts, EachAgentGetsALineAndItsCountPastTheCap)
{
    const int64_t t0 = 1700000000;
    for (int i = 0; i < HV_SIGNIN_AUDIT_LINES_PER_WINDOW; ++i)
        WriteSignInFailureLine("failed sign-in attempt", "an unknown name (5 characters)", "", nullptr, t0);
    g_lines.clear();
    for (int i = 0; i < 5; ++i) WriteSignInFailureLine("failed sign-in attempt", "ann@x.org", "", "ann@x.org", t0 + 1);
    WriteAgentLockoutLine("ann@x.org", "too many failed sign-in attempts", "ann@x.org", t0 + 2);
    WriteSignInFailureLine("failed sign-in attempt", "bob@x.org (typed as its directory name)", "", "bob@x.org",
                           t0 + 3);
    WriteSignInFailureLine("failed sign-in attempt", "an unknown name (5 characters)", "", nullptr, t0 + 3);
    WriteDueSignInSummary(t0 + HV_SIGNIN_AUDIT_WINDOW_SECONDS);
    std::vector<std::string> expected = {
        "AUDIT failed sign-in attempt by ann@x.org",
        "AUDIT login lockout by ann@x.org: too many failed sign-in attempts",
        "AUDIT failed sign-in summary by ann@x.org: 5 failed sign-in attempts against this agent in the last 2 "
        "seconds, 4 of them not written",
        "AUDIT failed sign-in attempt by bob@x.org (typed as its directory name)",
        "AUDIT failed sign-in summary by many sign-in attempts: 5 failed sign-in lines left out in the last 600 "
        "seconds",
        "AUDIT failed sign-in summary by ann@x.org: 5 failed sign-in attempts against this agent in the last 600 "
        "seconds, 4 of them not written",
    };
    EXPECT_EQ(expected, g_lines);
}

// The right password from a network where the agent signed in within 30 days
// passes the lock on the agent from all addresses (an IPv6 address by its
// /64); its pair lock still holds; other addresses stay locked, also after the
// agent signed in from its desk. A few desks per agent are kept.
TEST_F(SignInAttempts, TheAgentsOwnDeskPassesTheLockFromAllAddresses)
{
    SolverRowNode* ann = AppendSolverRow(&store.solverList);
    ann->sid = 1;
    ann->loginemail.AppendCStr("ann@x.org");
    const int64_t t0 = 1700000000;
    ClearSignInAttemptsAt(&controller, "ann@x.org", "10.1.1.5", t0);
    ClearSignInAttemptsAt(&controller, "ann@x.org", "2001:db8:1:2::5", t0);
    auto lockFromAllAddresses = [&](int64_t at, int net) {
        for (int a = 0; a < 4; ++a)
            for (int k = 0; k < HV_SIGNIN_LOCK_COUNT; ++k)
                CountSignInAttemptAt(&controller, "ann@x.org",
                                     ("10." + std::to_string(net) + ".0." + std::to_string(a)).c_str(), at);
    };
    lockFromAllAddresses(t0 + 10, 2);
    EXPECT_FALSE(CountSignInAttemptAt(&controller, "ann@x.org", "10.3.0.1", t0 + 11));
    EXPECT_FALSE(CountSignInAttemptAt(&controller, "ann@x.org", "10.1.1.6", t0 + 11));  // an IPv4 desk is one address
    EXPECT_FALSE(CountSignInAttemptAt(&controller, "ann@x.org", "2001:db8:1:3::5", t0 + 11));
    EXPECT_TRUE(CountSignInAttemptAt(&controller, "ann@x.org", "2001:db8:1:2:ffff::1", t0 + 11));
    // The desk's own pair: the fifth is checked, then it is locked.
    for (int k = 0; k < HV_SIGNIN_LOCK_COUNT; ++k)
        EXPECT_TRUE(CountSignInAttemptAt(&controller, "ann@x.org", "10.1.1.5", t0 + 12)) << k;
    EXPECT_FALSE(CountSignInAttemptAt(&controller, "ann@x.org", "10.1.1.5", t0 + 12));
    // A sign-in from the desk leaves the lock on the others.
    ClearSignInAttemptsAt(&controller, "ann@x.org", "2001:db8:1:2::5", t0 + 13);
    EXPECT_FALSE(CountSignInAttemptAt(&controller, "ann@x.org", "10.3.0.2", t0 + 14));

    // Thirty days after that sign-in the desk no longer passes.
    const int64_t lastAtDesk = t0 + 13, monthLater = lastAtDesk + HV_AGENT_DESK_SECONDS;
    lockFromAllAddresses(monthLater - 100, 4);
    EXPECT_TRUE(CountSignInAttemptAt(&controller, "ann@x.org", "2001:db8:1:2::5", monthLater - 1));
    EXPECT_FALSE(CountSignInAttemptAt(&controller, "ann@x.org", "2001:db8:1:2::5", monthLater));

    // Eight newer desks push out the oldest.
    const int64_t t1 = monthLater + HV_SIGNIN_ACCOUNT_LOCK_SECONDS;
    ClearSignInAttemptsAt(&controller, "ann@x.org", "10.7.0.1", t1);
    for (int d = 0; d < HV_AGENT_DESKS; ++d)
        ClearSignInAttemptsAt(&controller, "ann@x.org", ("10.8.0." + std::to_string(d)).c_str(), t1 + 1 + d);
    lockFromAllAddresses(t1 + 20, 5);
    EXPECT_FALSE(CountSignInAttemptAt(&controller, "ann@x.org", "10.7.0.1", t1 + 21));
    EXPECT_TRUE(CountSignInAttemptAt(&controller, "ann@x.org", "10.8.0.0", t1 + 21));
    EXPECT_EQ(1u, controller.agentDesks.size());
}

TEST(AgentGateUnits, SessionCookieSearch)
{
    const char* id = "0123456789abcdef0123456789abcdef01234567";
    struct Case {
        std::string cookie;
        int found;
        std::string value;
    } cases[] = {
        {std::string("a=1; helvn_ses=\"") + id + "\"", 0, id},
        {std::string("helvn_ses=") + id + "; b=2", 0, id},
        {std::string("xhelvn_ses=") + id, 1, ""},
        {std::string("helvn_sesx=1; helvn_ses=") + id, 0, id},
        {"helvn_ses=; helvn_ses=abc", 1, ""},  // an empty value ends the search
        {"helvn_ses=\"\"", 0, "\"\""},
        {"helvn_ses=" + std::string(391, 'a'), 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cookie);
        char out[400];
        EXPECT_EQ(c.found, FindSessionCookie(c.cookie.c_str(), out, sizeof out));
        if (c.found == 0) EXPECT_EQ(c.value, out);
    }
}

TEST(AgentGateUnits, PagesThatNeedASession)
{
    for (uint32_t p : {26u, 28u, 44u, 46u, 55u, 57u, 60u}) EXPECT_TRUE(PageNeedsSession(p)) << p;
    for (uint32_t p : {0u, 25u, 45u, 56u, 61u, 0xffffffffu}) EXPECT_FALSE(PageNeedsSession(p)) << p;
}

TEST(AgentGateUnits, SessionAgeCountsUtcAcrossTheSpringChange)
{
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    // 2026-03-29 00:30 UTC, half an hour before clocks in Berlin jump from 02:00 to 03:00.
    const uint64_t start = (1774744200ull + 11644473600ull) * 10000000ull;
    SetFileTimeClock(FixedNow);
    g_now = start + 3600ull * 10000000ull;  // an hour later by the wall clock in UTC
    EXPECT_EQ(43200 - 3600, SessionSecondsLeft(43200, start));
    g_now = start - 1;
    EXPECT_EQ(43200, SessionSecondsLeft(43200, start));
    g_now = start + 50000ull * 10000000ull;
    EXPECT_EQ(0, SessionSecondsLeft(43200, start));
    EXPECT_EQ(0, SessionSecondsLeft(0, start));
    EXPECT_EQ(0, SessionSecondsLeft(43200, 0));
    SetFileTimeClock(nullptr);
    unsetenv("TZ");
    tzset();
}

TEST(AgentGateUnits, SweepOnEverySignInLeavesOnlyLiveSessions)
{
    SupportStore store;
    CWGUIModelViewControllerHV_Solver controller{&store, nullptr, 60, 0};
    SetFileTimeClock(FixedNow);
    g_now = 1000ull * 10000000ull;
    char id[41];
    for (int i = 0; i < 100; ++i) controller.sessions.Create(id);
    g_now += 120ull * 10000000ull;  // all of them expired
    for (int i = 0; i < kSessionSweepInterval; ++i) {
        controller.sessions.Sweep();
        controller.sessions.Create(id);
        if (i + 1 < kSessionSweepInterval) g_now += 1;  // these stay alive
    }
    EXPECT_EQ((size_t)kSessionSweepInterval, controller.sessions.tree.Count());
    SetFileTimeClock(nullptr);
}

TEST(AgentGateUnits, DisplayNames)
{
    SupportStore store;
    SolverRowNode* a = AppendSolverRow(&store.solverList);
    a->sid = 4;
    a->lastname.AppendCStr("Lee");
    SolverRowNode* b = AppendSolverRow(&store.solverList);
    b->sid = 5;
    TextBuffer out;
    out.Init();
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "Unassigned"}, {9, "(former agent)"}, {4, "Lee"}, {5, "(unnamed agent)"}};
    for (const auto& c : cases) {
        AgentDisplayName(&out, &store, c.first);
        EXPECT_STREQ(c.second, out.CStr()) << c.first;
    }
    out.Release();
    store.ClearLists();
}

TEST(AgentGateUnits, AuditLinesAndClassWords)
{
    g_lines.clear();
    SetLogSink(CaptureLine);
    WriteAuditLine("agent sign-out", "ann@x.org", "");
    WriteAuditLine(nullptr, "", "a\nb");
    SetLogSink(nullptr);
    ASSERT_EQ(2u, g_lines.size());
    EXPECT_EQ("AUDIT agent sign-out by ann@x.org", g_lines[0]);
    EXPECT_EQ("AUDIT activity by (unknown): a b", g_lines[1]);
    EXPECT_STREQ("om-pill--low", PriorityPillClass(10));
    EXPECT_STREQ("om-pill--normal", PriorityPillClass(11));
    EXPECT_STREQ("om-pill--high", PriorityPillClass(30));
    EXPECT_STREQ("om-pill--urgent", PriorityPillClass(40));
    EXPECT_STREQ("om-badge--warn", StatusBadgeClass(500));
    EXPECT_STREQ("om-badge--success", StatusBadgeClass(850));
    EXPECT_STREQ("om-badge--info", StatusBadgeClass(0));
}

}  // namespace
