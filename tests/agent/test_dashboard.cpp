// My dashboard (page 48) and the progress card over a running helvnd on SQLite,
// seeded relative to the real clock in a pinned zone.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "agent/hv_dashboard.h"
#include "agent/hv_progress_card.h"
#include "core/hv_text_buffer.h"
#include "tests/agent/hv_agent_server.h"
#include "tests/support/hv_browser_script.h"

namespace {

bool Has(const std::string& body, const std::string& text)
{
    return body.find(text) != std::string::npos;
}

class Dashboard : public AgentServer {
protected:
    using Values = std::vector<std::pair<std::string, std::string>>;
    void SetUp() override
    {
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        now = (int64_t)time(nullptr);
    }
    void AddTicket(uint64_t qid, Values more)
    {
        std::string id = std::to_string(qid);
        Values v = {{"qid", id},
                    {"qtag", "'T-" + id + "'"},
                    {"adddate", N(-86400)},
                    {"subject", "'Subject " + id + "'"},
                    {"deptid", "1"},
                    {"statusid", "(SELECT statusid FROM helvn_s_status WHERE code = 100)"},
                    {"lastupdated", N(-60)},
                    {"updatertype", "2"},
                    {"openchtype", "2"}};
        for (const auto& m : more) {
            bool replaced = false;
            for (auto& x : v)
                if (x.first == m.first) x.second = m.second, replaced = true;
            if (!replaced) v.push_back(m);
        }
        Insert("helvn_s_query", v);
    }
    void AddEvent(uint64_t qeid, uint64_t qid, int64_t at, int code, Values more = {})
    {
        Values v = {{"qeid", std::to_string(qeid)},
                    {"qid", std::to_string(qid)},
                    {"adddate", std::to_string(at)},
                    {"eventcode", std::to_string(code)},
                    {"deptid", "1"}};
        v.insert(v.end(), more.begin(), more.end());
        Insert("helvn_s_queryevent", v);
    }
    std::string N(int64_t offset) const { return std::to_string(now + offset); }
    int64_t TodayStart() const
    {
        time_t t = (time_t)now;
        struct tm local;
        localtime_r(&t, &local);
        local.tm_hour = local.tm_min = local.tm_sec = 0;
        local.tm_isdst = -1;
        return (int64_t)mktime(&local);
    }
    std::string Page(const std::string& user = "ann@x.org", const std::string& pass = "secret123")
    {
        std::string session = SignIn(user, pass);
        EXPECT_FALSE(session.empty());
        Reply r = Send("/agent/48", "", {CookieOf(session)});
        EXPECT_EQ(200, r.status);
        return r.body;
    }
    // Three tickets of Ann's waiting on her (two overdue), one of Max's, events
    // of today and a progress row with every badge.
    void SeedQueue()
    {
        // Waiting on the agent without an SLA policy: overdue 4 h after its last update.
        AddTicket(1, {{"sid", "1"}, {"updatertype", "1"}, {"lastupdated", N(-14400 - 180)}});
        AddTicket(2, {{"sid", "1"}, {"updatertype", "1"}, {"lastupdated", N(-14400 - 6000)}, {"escalationlevel", "1"}});
        AddTicket(3, {{"sid", "1"}, {"updatertype", "1"}, {"lastupdated", N(-14400 + 1800)}});
        AddTicket(4, {{"sid", "2"}});  // someone else's
        int64_t today = TodayStart();
        int64_t t = std::max(today + 1, now - 600);
        // Two resolving status changes of ticket 4 today count once.
        std::string resolved = "(SELECT statusid FROM helvn_s_status WHERE code = 600)";
        AddEvent(1, 4, t, 400, {{"status", resolved}, {"solverid", "1"}});
        AddEvent(2, 4, t + 1, 400, {{"status", resolved}, {"solverid", "1"}});
        // A reply and a status change of one ticket at one second show once, as the reply.
        AddEvent(3, 3, t + 2, 300, {{"solverid", "1"}, {"sfirstname", "'Ann'"}});
        AddEvent(4, 3, t + 2, 400, {{"status", "1"}, {"solverid", "1"}});
        // Ratings: 8 is positive, 7 is not.
        AddEvent(5, 1, t + 3, 280, {{"rating", "8"}, {"afirstname", "'Rita'"}});
        AddEvent(6, 2, t + 3, 280, {{"rating", "7"}});
        Insert("helvn_s_agentgame", {{"agid", "1"},
                                     {"sid", "1"},
                                     {"badges", "2047"},
                                     {"reply_total", "1"},
                                     {"res_total", "5"},
                                     {"streak_current", "1"},
                                     {"streak_best", "1"},
                                     {"badge_newest", "3"},
                                     {"badge_newest_date", N(-2 * 86400)},
                                     // Already folded up to these events: the
                                     // running progress worker leaves the card's
                                     // figures as seeded.
                                     {"foldqeid", "6"}});
    }
    int64_t now = 0;
};

TEST_F(Dashboard, EmptyDatabaseShowsEveryEmptyText)
{
    // The service greets by its own zone, read per request: in a zone where it
    // is just past noon it says good afternoon with that zone's date.
    int64_t utc = (int64_t)time(nullptr);
    int64_t offset = ((12 * 3600 + 5 - utc % 86400) % 86400 + 86400) % 86400;
    char zone[32];
    snprintf(zone, sizeof zone, "XXX-%02d:%02d:%02d", (int)(offset / 3600), (int)(offset / 60 % 60),
             (int)(offset % 60));
    setenv("TZ", zone, 1);
    tzset();
    time_t t = (time_t)utc;
    struct tm local;
    ASSERT_NE(nullptr, localtime_r(&t, &local));
    ASSERT_EQ(12, local.tm_hour);
    char date[64];
    strftime(date, sizeof date, "%A, %B %-d. ", &local);
    StartServer();
    std::string body = Page();
    EXPECT_TRUE(Has(body, std::string("Good afternoon, Ann &mdash; ") + date)) << zone;
    for (const char* text :
         {"Nothing needs your attention right now.", "No escalations or reopened tickets right now.",
          "No activity in the last 7 days.", "no tickets in the last six hours",
          "No satisfaction surveys in the last 7 days.", "0 more tickets in your queue are on track",
          "0 tickets in your queue; 0 need immediate attention.", "Badges <span class=\"om-proghd-n om-tnum\">0 of 11",
          "Your progress will appear here as you work tickets.</p>"})
        EXPECT_TRUE(Has(body, text)) << text;
}

TEST_F(Dashboard, SeededQueueCountsScoresFeedAndCard)
{
    StartServer({}, {}, [this] { SeedQueue(); });
    std::string body = Page();
    EXPECT_TRUE(Has(body, "3 tickets in your queue; 2 need immediate attention."));
    EXPECT_TRUE(Has(body, "om-dsla om-dsla--over\">3m over"));
    EXPECT_TRUE(Has(body, "om-dsla om-dsla--risk\">29m left") || Has(body, "om-dsla om-dsla--risk\">30m left"));
    // The escalated ticket overdue 100 min (98 + 10) leads, then 3 min over (88), then due soon.
    size_t a = body.find("data-qid=\"2\""), b = body.find("data-qid=\"1\""), c = body.find("data-qid=\"3\"");
    ASSERT_NE(std::string::npos, a);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_TRUE(Has(body, "T-1 &middot; via email"));
    EXPECT_TRUE(Has(body, "Solved today</span><span class=\"om-tnum\">1 of 10 target"));
    EXPECT_TRUE(Has(body, "50% positive &middot; 2 surveys"));
    EXPECT_TRUE(Has(body, "<strong>Ann</strong> replied to <span class=\"om-dact-ref\">T-3"));
    EXPECT_FALSE(Has(body, "updated the status of <span class=\"om-dact-ref\">T-3"));
    EXPECT_TRUE(Has(body, "<strong>Rita</strong> rated <span class=\"om-dact-ref\">T-1</span> &rarr; 8 of 10"));
    // The card: every badge earned, none fresh two days later, one reply.
    EXPECT_TRUE(Has(body, "11 of 11"));
    EXPECT_FALSE(Has(body, "om-progbadge--fresh"));
    EXPECT_TRUE(Has(body, "All time: 5 resolved &middot; 1 reply</p>"));
    EXPECT_TRUE(Has(body, ">1</span> <span class=\"om-progstreak-u\">day in a row"));
    EXPECT_TRUE(Has(body, "This week vs last"));
    EXPECT_TRUE(Has(body, "none last week"));
    // A first response this week and none last week: no median to compare with.
    EXPECT_TRUE(Has(body, "median first response</div><div class=\"om-progd-d\">no comparison yet"));
    EXPECT_TRUE(Has(body, "Badges <span class=\"om-proghd-n om-tnum\">11 of 11"));
    Sql("UPDATE helvn_s_solver SET sflags = 16 WHERE sid = 1");
    Restart();
    EXPECT_FALSE(Has(Page(), "My progress"));
}

TEST_F(Dashboard, ViewOnlyAssignedSeesOnlyHisTicketsAndTheirEvents)
{
    StartServer({}, {}, [this] {
        Insert("helvn_s_permissions",
               {{"permid", "9"}, {"sid", "1"}, {"deptid", "1"}, {"allowview", "1"}, {"viewonlyassigned", "1"}});
        AddTicket(1, {{"sid", "1"}, {"escalationlevel", "1"}});
        AddTicket(2, {{"sid", "2"}, {"escalationlevel", "1"}});
        AddEvent(1, 1, now - 120, 100, {{"afirstname", "'Mine'"}});
        AddEvent(2, 2, now - 120, 100, {{"afirstname", "'Other'"}});
    });
    std::string body = Page();
    EXPECT_TRUE(Has(body, "data-qid=\"1\""));
    EXPECT_FALSE(Has(body, "data-qid=\"2\""));
    EXPECT_TRUE(Has(body, "<strong>Mine</strong> opened"));
    EXPECT_FALSE(Has(body, "Other"));
    EXPECT_TRUE(Has(body, "1 ticket in your queue"));
    EXPECT_TRUE(Has(body, "<span class=\"om-dbig om-tnum\">1</span><span class=\"om-dunit\">/hr"));
}

// Debian's chromium through puppeteer-core under Node's test runner; skipped
// when either is missing (scripts/test installs both). Ann sees the seeded
// queue; Eve, who may see only tickets assigned to her, sees an empty one.
TEST_F(Dashboard, BrowserShowsTheSeededAndAnEmptyDashboard)
{
    struct stat st;
    if (hvtest::BrowserScriptFolder().empty())
        GTEST_SKIP() << "chromium or puppeteer-core (npm ci in tests/agent/browser) missing";
    StartServer({}, {}, [this] {
        SeedQueue();
        Sql("INSERT INTO helvn_s_solver (sid, adddate, isnotactive, firstname, lastname, sdesc, loginemail, "
            "password, displayorder, sflags, authsource) VALUES (4, 0, 0, 'Eve', 'Poe', '', 'eve@x.org', '" +
            StoredPassword("secret456") + "', 4, 0, 0)");
        Insert("helvn_s_permissions",
               {{"permid", "9"}, {"sid", "4"}, {"deptid", "1"}, {"allowview", "1"}, {"viewonlyassigned", "1"}});
    });
    std::string shots = hvtest::ScreenshotFolder();
    std::string url = "HV_AGENT_URL=http://127.0.0.1:" + std::to_string(port);
    std::string out = dir.Path() + "/node.txt";
    EXPECT_EQ("", hvtest::RunBrowserScript("dashboard.test.mjs", {url, "TZ=Europe/Berlin"}, dir.Path(), out));
    EXPECT_EQ(0, stat((shots + "/dashboard-seeded.png").c_str(), &st));
    EXPECT_EQ(0, stat((shots + "/dashboard-empty.png").c_str(), &st));
}

int64_t Utc(int year, int month, int day, int hour, int minute)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return (int64_t)timegm(&t);
}

// This week starts at local midnight six calendar days back, also across a
// daylight-saving change (a fixed 518,400 s lands an hour off).
TEST(DashboardWeeks, StartsAtLocalMidnightAcrossDaylightSaving)
{
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    // Saturday 31 Oct 2026 12:00 CET; the week opens on Sunday 25 Oct, the day of the change.
    int64_t october = Utc(2026, 10, 31, 11, 0);
    int64_t start = LocalMidnightDaysBack(october, 6);
    EXPECT_EQ(Utc(2026, 10, 24, 22, 0), start);
    EXPECT_GE(Utc(2026, 10, 24, 22, 30), start);  // 00:30 local on the first day counts
    // Friday 3 Apr 2026 12:00 CEST; the week opens on Saturday 28 Mar, before the change.
    int64_t march = Utc(2026, 4, 3, 10, 0);
    start = LocalMidnightDaysBack(march, 6);
    EXPECT_EQ(Utc(2026, 3, 27, 23, 0), start);
    EXPECT_LT(Utc(2026, 3, 27, 22, 30), start);  // 23:30 local the evening before does not
    EXPECT_EQ(Utc(2026, 3, 20, 23, 0), LocalMidnightDaysBack(march, 13));
}

TEST(ProgressCardText, WeekComparison)
{
    struct Case {
        int64_t a, b;
        const char* text;
    } cases[] = {{3, 0, "none last week"},
                 {0, 0, "none last week either"},
                 {10, 10, "same as last week"},
                 {10, 12, "16% fewer than last week"},
                 {12, 10, "20% more than last week"},
                 {1000, 1001, "about the same as last week"}};
    for (const Case& c : cases) {
        TextBuffer out = {};
        AppendWeekComparison(&out, c.a, c.b);
        EXPECT_STREQ(c.text, out.CStr()) << c.a << " " << c.b;
        out.Release();
    }
}

}  // namespace
