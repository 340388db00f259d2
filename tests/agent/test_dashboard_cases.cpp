// My dashboard and the progress card built in-process at chosen moments of a
// pinned zone, on SQLite and MariaDB: greeting hours, due times and scores, the
// order of the attention and review lists, the counters and charts, who sees
// what, the card's texts, and week edges across daylight-saving changes.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <utility>
#include <vector>

#include "agent/hv_dashboard.h"
#include "agent/hv_duration_text.h"
#include "agent/hv_progress_card.h"
#include "core/hv_local_day.h"
#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"
#include "db/hv_support_store.h"
#include "tests/store/hv_ticket_test_input.h"
#include "web/hv_agent_session.h"

namespace {

using hvtest::FaultAction;
using hvtest::FaultKind;
using hvtest::MakeRule;
using Values = std::vector<std::pair<std::string, std::string>>;

// A local wall-clock time of the pinned zone.
int64_t Local(int y, int mo, int d, int h, int mi, int s)
{
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return (int64_t)mktime(&t);
}

bool Has(const std::string& body, const std::string& text)
{
    return body.find(text) != std::string::npos;
}

// The text between two markers (to the end when the second is missing).
std::string Between(const std::string& body, const std::string& from, const std::string& to)
{
    size_t a = body.find(from);
    if (a == std::string::npos) return "";
    size_t b = body.find(to, a);
    return body.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// The data-qid values in the order they appear.
std::vector<int> QidsIn(const std::string& text)
{
    std::vector<int> out;
    const std::string key = "data-qid=\"";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
        out.push_back(atoi(text.c_str() + at + key.size()));
    return out;
}

// A Wednesday afternoon in winter, in the zone the fixture pins.
int64_t Wednesday()
{
    return Local(2026, 12, 9, 14, 0, 0);
}

template <class B> class DashboardCases : public hvtest::TicketStoreTest<B> {
protected:
    void SetUp() override
    {
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        hvtest::TicketStoreTest<B>::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure()) return;
        Insert("helvn_s_solver", {{"sid", "1"}, {"firstname", "'Ann'"}, {"lastname", "'Lee'"}});
        Insert("helvn_s_solver", {{"sid", "2"}, {"firstname", "'Max'"}});
        Reload();
    }
    void Reload() { ASSERT_EQ(0, this->Store()->LoadConfiguration()); }
    void Exec(const std::string& sql) { ASSERT_TRUE(this->Db().Exec(sql)) << sql; }
    // One row: the given columns, every other one 0 or '' (the key numbered by the database).
    void Insert(const std::string& table, const Values& values)
    {
        std::string cols, vals;
        RowSql(table, values, &cols, &vals);
        Exec("INSERT INTO " + table + " (" + cols + ") VALUES (" + vals + ")");
    }
    static void RowSql(const std::string& table, const Values& values, std::string* cols, std::string* vals)
    {
        const TableDesc* t = FindTableDesc(table.c_str());
        ASSERT_NE(nullptr, t) << table;
        for (int32_t i = 0; i < t->columnCount; i++) {
            const ColumnDesc& c = t->columns[i];
            std::string value;
            bool given = false;
            for (const auto& v : values)
                if (v.first == c.name) value = v.second, given = true;
            bool key = c.type == ColumnTypeKey64 || c.type == ColumnTypeKey32;
            if (!given && key) continue;
            if (!given) value = c.type >= ColumnTypeText ? "''" : "0";
            *cols += (cols->empty() ? "" : ", ") + std::string(c.name);
            *vals += (vals->empty() ? "" : ", ") + value;
        }
    }
    std::string Status(int code) { return std::to_string(this->StatusOfCode(code)); }
    // A ticket in department 1 answered by the agent a minute before now; more
    // replaces or adds columns.
    void Ticket(uint64_t qid, int64_t now, const Values& more = {})
    {
        std::string id = std::to_string(qid);
        Values v = {{"qid", id},
                    {"qtag", "'T-" + id + "'"},
                    {"adddate", std::to_string(now - 86400)},
                    {"subject", "'Subject " + id + "'"},
                    {"deptid", "1"},
                    {"priorityid", "2"},
                    {"statusid", Status(100)},
                    {"lastupdated", std::to_string(now - 60)},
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
    void Event(uint64_t qid, int64_t at, int code, const Values& more = {})
    {
        Values v = {{"qid", std::to_string(qid)},
                    {"adddate", std::to_string(at)},
                    {"eventcode", std::to_string(code)},
                    {"deptid", "1"}};
        v.insert(v.end(), more.begin(), more.end());
        Insert("helvn_s_queryevent", v);
    }
    std::string Page(int64_t now, uint64_t sid = 1, const char* first = "Ann")
    {
        AgentSession session;
        session.Init();
        session.agentId = sid;
        snprintf(session.firstName, sizeof session.firstName, "%s", first);
        TextBuffer out = {};
        BuildDashboard(this->Store(), &session, now, &out);
        std::string body = out.CStr() ? out.CStr() : "";
        out.Release();
        return body;
    }
    std::string Card(int64_t now, const WeekComparison* week = nullptr, uint64_t sid = 1)
    {
        TextBuffer out = {};
        RenderProgressCard(&out, this->Store(), sid, week, now);
        std::string body = out.CStr() ? out.CStr() : "";
        out.Release();
        return body;
    }
    // Back to the seeded state: no tickets, events, progress rows, permissions
    // or added statuses, the agents without flags, no faults.
    void ResetData()
    {
        for (const char* table : {"helvn_s_query", "helvn_s_queryevent", "helvn_s_agentgame", "helvn_s_permissions"})
            Exec(std::string("DELETE FROM ") + table);
        Exec("DELETE FROM helvn_s_status WHERE code > 1000");
        Exec("UPDATE helvn_s_solver SET sflags = 0");
        this->Faults().Clear();
        Reload();
    }

    void GreetingByLocalHourWithTheDateAndOverdueCount();
    void AttentionAndReviewListsKeepTheirOrder();
    void CountersChartsSnapshotAndFeed();
    void TheSnapshotCountsTwelveStatusesAndVisibilityDecides();
    void ProgressCardTexts();
    void WeekEdgesAcrossDaylightSaving();
};

template <class B> void DashboardCases<B>::GreetingByLocalHourWithTheDateAndOverdueCount()
{
    ResetData();
    struct Case {
        int64_t now;
        const char* greeting;
    } cases[] = {
        {Local(2026, 12, 9, 0, 0, 0), "Good morning, Ann &mdash; Wednesday, December 9. "},
        {Local(2026, 12, 9, 11, 59, 59), "Good morning, Ann &mdash; Wednesday, December 9. "},
        {Local(2026, 12, 9, 12, 0, 0), "Good afternoon, Ann &mdash; Wednesday, December 9. "},
        {Local(2026, 12, 9, 17, 59, 59), "Good afternoon, Ann &mdash; Wednesday, December 9. "},
        {Local(2026, 12, 9, 18, 0, 0), "Good evening, Ann &mdash; Wednesday, December 9. "},
        {Local(2026, 12, 31, 23, 59, 59), "Good evening, Ann &mdash; Thursday, December 31. "},
        {Local(2027, 1, 1, 0, 0, 1), "Good morning, Ann &mdash; Friday, January 1. "},
    };
    for (const Case& c : cases) EXPECT_TRUE(Has(this->Page(c.now), c.greeting)) << c.greeting;
    EXPECT_TRUE(
        Has(this->Page(Wednesday(), 1, "<Ann & \"Jo\">"), "Good afternoon, &lt;Ann &amp; &quot;Jo&quot;&gt; &mdash; "));

    // Waiting on the agent for 4 hours and more without an SLA policy: overdue.
    int64_t now = Wednesday();
    EXPECT_TRUE(Has(this->Page(now), "December 9. 0 tickets in your queue; 0 need immediate attention.</p>"));
    this->Ticket(1, now, {{"sid", "1"}, {"updatertype", "1"}, {"lastupdated", std::to_string(now - 14400)}});
    EXPECT_TRUE(Has(this->Page(now), "December 9. 1 ticket in your queue; 1 needs immediate attention.</p>"));
    this->Ticket(2, now, {{"updatertype", "1"}, {"lastupdated", std::to_string(now - 14401)}});
    this->Ticket(3, now, {{"sid", "1"}, {"updatertype", "1"}, {"lastupdated", std::to_string(now - 14399)}});
    std::string body = this->Page(now);
    EXPECT_TRUE(Has(body, "3 tickets in your queue; 2 need immediate attention.</p>"));
    // One second before its 4 hours the third is due within the hour, next.
    EXPECT_TRUE(Has(body, "Due within 1 hour</div><div class=\"om-kpi-num om-tnum\">1</div><div "
                          "class=\"om-kpi-sub\">next: T-3 in 0m</div>"));
    EXPECT_TRUE(Has(body, "Response overdue</div><div class=\"om-kpi-num om-kpi-num--danger om-tnum\">2</div>"));
}

template <class B> void DashboardCases<B>::AttentionAndReviewListsKeepTheirOrder()
{
    ResetData();
    int64_t now = Wednesday();
    auto waiting = [now](int64_t dueIn) {
        return Values{{"sid", "1"}, {"updatertype", "1"}, {"lastupdated", std::to_string(now - 14400 + dueIn)}};
    };
    // In list order (last updated first), scored with Medium's 2: two without
    // a due, then by due.
    this->Ticket(4, now, {{"sid", "1"}, {"lastupdated", std::to_string(now - 10)}});  // 16
    this->Ticket(5, now, {{"sid", "1"}, {"lastupdated", std::to_string(now - 20)}});  // 16, after 4
    this->Ticket(6, now, waiting(7200));                                              // 40
    Values urgent = waiting(1800);  // 72 + escalated 10 + reopened 6 + Urgent (weight 40) 8: 96
    urgent.insert(urgent.end(), {{"escalationlevel", "1"}, {"reopencount", "1"}, {"priorityid", "4"}});
    this->Ticket(3, now, urgent);
    this->Ticket(1, now, waiting(-180));   // 90
    this->Ticket(7, now, waiting(-300));   // 90, due sooner than 1: goes before it
    this->Ticket(2, now, waiting(-6000));  // 100
    std::string body = this->Page(now);
    std::string needs = Between(body, "Needs attention now", "om-dfoot");
    EXPECT_EQ((std::vector<int>{2, 3, 7, 1, 6}), QidsIn(needs));
    EXPECT_TRUE(Has(needs, "om-dtag om-dtag--crit\">Urgent</span>"));
    EXPECT_TRUE(Has(needs, "Subject 3<span class=\"om-dout om-dout--esc\">Escalated</span><span class=\"om-dout "
                           "om-dout--reo\">Reopened</span>"));
    EXPECT_TRUE(Has(needs, "om-dsla om-dsla--over\">100m over"));
    EXPECT_TRUE(Has(needs, "om-dsla om-dsla--risk\">30m left"));
    EXPECT_TRUE(Has(needs, "om-dsla\">2h 00m"));
    EXPECT_TRUE(Has(body, "2 more tickets in your queue are on track &mdash;"));
    this->Exec("DELETE FROM helvn_s_query WHERE qid = 5");
    EXPECT_TRUE(Has(this->Page(now), "1 more ticket in your queue is on track &mdash;"));

    // Review: a ticket with a due goes before the first without one or with a
    // later one; one without a due takes the first free place; a full list
    // keeps what it has. Someone else's tickets, so the attention list stays out.
    this->Exec("DELETE FROM helvn_s_query");
    struct Candidate {
        uint64_t qid;
        int64_t age;  // since the last update; list order
        int due;      // waiting on the agent, so due 4 h after the last update
        const char* flag;
    } candidates[] = {{11, 10, 0, "escalationlevel"}, {12, 20, 1, "escalationlevel"}, {13, 30, 0, "reopencount"},
                      {14, 40, 1, "escalationlevel"}, {15, 50, 0, "reopencount"},     {16, 60, 0, "escalationlevel"},
                      {17, 70, 0, "escalationlevel"}, {18, 80, 1, "reopencount"},     {19, 90, 0, "escalationlevel"}};
    for (const Candidate& c : candidates)
        this->Ticket(c.qid, now,
                     {{"sid", "2"},
                      {"updatertype", c.due ? "1" : "2"},
                      {"lastupdated", std::to_string(now - c.age)},
                      {c.flag, "1"}});
    body = this->Page(now);
    std::string review = Between(body, "Needs review", "Recent activity");
    EXPECT_EQ((std::vector<int>{18, 14, 12, 11, 13, 15}), QidsIn(review));
    EXPECT_TRUE(Has(review, "3 more need review &mdash; open the ticket list"));
    EXPECT_TRUE(Has(review, "Escalation</span><span class=\"om-drev-subject\">Subject 11</span></div><div "
                            "class=\"om-drev-sub\">T-11 &middot; via email &middot; with the requester</div>"));
    EXPECT_TRUE(Has(review, "Reopened</span><span class=\"om-drev-subject\">Subject 18</span></div><div "
                            "class=\"om-drev-sub\">T-18 &middot; via email &middot; SLA due in 3h 58m</div>"));
    EXPECT_TRUE(Has(review, "data-qtag=\"T-18\" data-subject=\"Subject 18\">Open</button>"));
    EXPECT_TRUE(Has(review, "data-qtag=\"T-14\" data-subject=\"Subject 14\">Review</button>"));
    EXPECT_TRUE(Has(body, "Nothing needs your attention right now."));
    this->Exec("DELETE FROM helvn_s_query WHERE qid IN (16, 17)");
    EXPECT_TRUE(Has(this->Page(now), "1 more needs review &mdash; open the ticket list"));

    // Each opening channel by its own words; one the dashboard does not know reads as the web form.
    struct Channel {
        const char* openchtype;
        const char* words;
    } channels[] = {{"1", "web form"}, {"2", "email"}, {"3", "chat"}, {"4", "social media"}, {"9", "web form"}};
    for (const Channel& c : channels) {
        this->Exec("DELETE FROM helvn_s_query");
        this->Ticket(11, now, {{"sid", "2"}, {"escalationlevel", "1"}, {"openchtype", c.openchtype}});
        EXPECT_TRUE(Has(Between(this->Page(now), "Needs review", "Recent activity"),
                        std::string("T-11 &middot; via ") + c.words + " &middot;"))
            << c.openchtype;
    }
}

template <class B> void DashboardCases<B>::CountersChartsSnapshotAndFeed()
{
    ResetData();
    int64_t now = Wednesday();
    int64_t today = Local(2026, 12, 9, 0, 0, 0);
    std::string resolved = this->Status(600);
    // Two resolving changes of one ticket today count once; another agent's
    // count for the team only; one before midnight not at all.
    this->Ticket(1, now, {{"sid", "1"}, {"statusid", resolved}});
    this->Ticket(2, now, {{"sid", "2"}, {"statusid", resolved}});
    this->Event(1, today + 60, 400, {{"status", resolved}, {"solverid", "1"}});
    this->Event(1, today + 120, 400, {{"status", resolved}, {"solverid", "1"}});
    this->Event(2, today + 180, 400, {{"status", resolved}, {"solverid", "2"}});
    this->Event(2, today - 1, 400, {{"status", resolved}, {"solverid", "2"}});
    // Ratings: 8 is positive, 7 is not; yesterday's shows in the chart only.
    this->Event(1, now - 3000, 280, {{"rating", "8"}});
    this->Event(2, now - 3000, 280, {{"rating", "7"}});
    this->Event(2, today - 3600, 280, {{"rating", "10"}});
    // Intake: one ticket five hours back, a hundred in the last hour.
    std::string many;
    for (int i = 0; i < 100; i++) {
        std::string cols, vals;
        this->RowSql("helvn_s_queryevent",
                     {{"qid", std::to_string(100 + i)},
                      {"adddate", std::to_string(now - 1800)},
                      {"eventcode", "100"},
                      {"deptid", "1"}},
                     &cols, &vals);
        if (many.empty()) many = "INSERT INTO helvn_s_queryevent (" + cols + ") VALUES ";
        many += std::string(i ? ", " : "") + "(" + vals + ")";
    }
    this->Exec(many);
    this->Event(99, now - 21600 + 5, 100);
    std::string body = this->Page(now);
    EXPECT_TRUE(Has(body, "Solved today</span><span class=\"om-tnum\">1 of 10 target</span>"));
    EXPECT_TRUE(Has(body, "om-dprog-fill\" style=\"width:10%\""));
    EXPECT_TRUE(Has(body, "Solved today</span><span class=\"om-age-bar\"><span class=\"om-age-fill\" "
                          "style=\"width:100%\"></span></span><span class=\"om-age-count om-tnum\">2</span>"));
    EXPECT_TRUE(Has(body, "<span class=\"om-dbig om-tnum\">8.3</span><div class=\"om-ddelta\">66% positive &middot; "
                          "3 surveys</div>"));
    EXPECT_TRUE(Has(body, "7.5</div><div class=\"om-dmini-c\">team CSAT today &middot; 2 surveys</div>"));
    EXPECT_TRUE(Has(body, "oldest first: no surveys, no surveys, no surveys, no surveys, no surveys, 10.0, 7.5. "
                          "Seven-day average 8.3 of 10."));
    // Today's 7.5 draws (7,500 - 7,600) / 24, raised to 1; yesterday's 10.0 draws 100.
    EXPECT_TRUE(Has(body, "style=\"height:100%\"></span><span class=\"om-dbar om-dbar--today\" "
                          "style=\"height:6%\"></span></div>"));
    EXPECT_TRUE(Has(body, "<span class=\"om-dbig om-tnum\">100</span><span class=\"om-dunit\">/hr</span><div "
                          "class=\"om-ddelta om-ddelta--warn\">5.9&times; the six-hour average</div>"));
    EXPECT_TRUE(Has(body, "oldest first: 1, 0, 0, 0, 0, 100. The last figure is the most recent hour.</span><div "
                          "class=\"om-dchart\" aria-hidden=\"true\"><span class=\"om-dbar\" style=\"height:6%\">"));
    EXPECT_TRUE(Has(body, "<span class=\"om-dbar om-dbar--hot\" style=\"height:100%\"></span></div>"));

    // The feed: events of two tickets at one second both listed; a reply and a
    // status change of one ticket at one second once, as the reply.
    this->Exec("DELETE FROM helvn_s_queryevent");
    this->Event(1, now - 30, 400, {{"status", resolved}, {"solverid", "1"}, {"sfirstname", "'Ann'"}});
    this->Event(1, now - 30, 300, {{"solverid", "1"}, {"sfirstname", "'Ann'"}});
    this->Event(2, now - 30, 650, {{"solverid", "2"}, {"sfirstname", "'Max'"}});
    this->Event(2, now - 120, 200, {{"afirstname", "'Rita'"}, {"alastname", "'Roe'"}});
    this->Event(3, now - 600, 350, {{"solverid", "2"}});
    this->Event(1, now - 604801, 100, {{"afirstname", "'Too old'"}});
    // A tag of 80 characters, most of them two bytes long, is shown whole.
    std::string tag;
    for (int i = 0; i < 40; i++) tag += "\xc3\xa9x";
    this->Ticket(5, now, {{"qtag", "'" + tag + "'"}});
    this->Event(5, now - 900, 100, {{"afirstname", "'Long'"}});
    body = this->Page(now);
    std::string feed = Between(body, "Recent activity", "My day so far");
    EXPECT_EQ((std::vector<int>{2, 1, 2, 3, 5}), QidsIn(feed));
    EXPECT_TRUE(Has(feed, "data-qtag=\"" + tag + "\" data-subject=\"Subject 5\""));
    EXPECT_TRUE(Has(feed, "<strong>Long</strong> opened <span class=\"om-dact-ref\">" + tag + "</span>"));
    EXPECT_TRUE(Has(feed, "<strong>Max</strong> escalated <span class=\"om-dact-ref\">T-2</span></span><span "
                          "class=\"om-dact-time om-tnum\">just now</span>"));
    EXPECT_TRUE(Has(feed, "<strong>Ann</strong> replied to <span class=\"om-dact-ref\">T-1</span></span>"));
    EXPECT_FALSE(Has(feed, "updated the status of"));
    EXPECT_TRUE(Has(feed, "<strong>Rita Roe</strong> replied to <span class=\"om-dact-ref\">T-2</span></span><span "
                          "class=\"om-dact-time om-tnum\">2m ago</span>"));
    // A missing ticket is shown by its number; an unnamed agent as "An agent".
    EXPECT_TRUE(Has(feed, "data-qid=\"3\" data-qtag=\"#3\" data-subject=\"\"><span class=\"om-dact-txt\"><strong>An "
                          "agent</strong> added a note to <span class=\"om-dact-ref\">#3</span>"));
    EXPECT_FALSE(Has(feed, "Too old"));
}

template <class B> void DashboardCases<B>::TheSnapshotCountsTwelveStatusesAndVisibilityDecides()
{
    ResetData();
    int64_t now = Wednesday();
    // Eight more open statuses: fourteen in all, met in list order.
    for (int i = 1; i <= 8; i++)
        this->Insert("helvn_s_status", {{"displayorder", std::to_string(20 + i)},
                                        {"name", "'Extra " + std::to_string(i) + "'"},
                                        {"code", std::to_string(1000 + i)}});
    this->Reload();
    std::vector<std::string> names = {"Opened",   "Assigned", "In Progress", "On Hold", "Awaiting Reply",
                                      "Reopened", "Extra 1",  "Extra 2",     "Extra 3", "Extra 4",
                                      "Extra 5",  "Extra 6",  "Extra 7",     "Extra 8"};
    std::vector<int> codes = {100, 200, 300, 400, 500, 900, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008};
    for (size_t i = 0; i < codes.size(); i++)
        this->Ticket(i + 1, now,
                     {{"sid", "2"},
                      {"statusid", this->Status(codes[i])},
                      {"lastupdated", std::to_string(now - 100 - (int64_t)i)}});
    // A second ticket in the first status: two in that row.
    this->Ticket(20, now, {{"sid", "2"}, {"lastupdated", std::to_string(now - 200)}});
    std::string body = this->Page(now);
    std::string snapshot = Between(body, "Team queue snapshot", "CSAT &middot;");
    for (size_t i = 0; i < names.size(); i++)
        EXPECT_EQ(i < 12, Has(snapshot, "om-age-label\">" + names[i] + "</span>")) << names[i];
    EXPECT_TRUE(Has(snapshot, "om-age-label\">Opened</span><span class=\"om-age-bar\"><span class=\"om-age-fill\" "
                              "style=\"width:100%\"></span></span><span class=\"om-age-count om-tnum\">2</span>"));
    EXPECT_TRUE(Has(snapshot, "om-age-label\">Assigned</span><span class=\"om-age-bar\"><span class=\"om-age-fill\" "
                              "style=\"width:50%\"></span></span><span class=\"om-age-count om-tnum\">1</span>"));

    // A ticket of no department that nobody holds is nobody's; with no
    // department, the assignee alone sees his ticket and its events.
    this->Exec("DELETE FROM helvn_s_query");
    this->Ticket(30, now, {{"deptid", "0"}, {"escalationlevel", "1"}});
    this->Ticket(31, now, {{"deptid", "0"}, {"sid", "1"}});
    this->Event(30, now - 300, 100, {{"deptid", "0"}, {"afirstname", "'Nobody'"}});
    this->Event(31, now - 300, 100, {{"deptid", "0"}, {"afirstname", "'Mine'"}});
    // Max sees only what is assigned to him in department 1.
    this->Insert("helvn_s_permissions", {{"sid", "2"}, {"deptid", "1"}, {"allowview", "1"}, {"viewonlyassigned", "1"}});
    this->Reload();
    this->Ticket(32, now, {{"sid", "2"}, {"escalationlevel", "1"}, {"lastupdated", std::to_string(now - 70)}});
    this->Ticket(33, now, {{"sid", "1"}, {"escalationlevel", "1"}, {"lastupdated", std::to_string(now - 80)}});
    this->Event(32, now - 200, 100, {{"afirstname", "'His'"}});
    this->Event(33, now - 200, 100, {{"afirstname", "'Other'"}});
    body = this->Page(now);
    EXPECT_TRUE(Has(body, "2 tickets in your queue"));
    EXPECT_EQ((std::vector<int>{32, 33}), QidsIn(Between(body, "Needs review", "Recent activity")));
    for (const char* name : {"Mine", "His", "Other"})
        EXPECT_TRUE(Has(body, "<strong>" + std::string(name) + "</strong> opened")) << name;
    EXPECT_FALSE(Has(body, "<strong>Nobody</strong>"));
    EXPECT_TRUE(Has(body, "<span class=\"om-dbig om-tnum\">3</span>"));  // three opened this hour
    body = this->Page(now, 2, "Max");
    EXPECT_TRUE(Has(body, "1 ticket in your queue"));
    EXPECT_EQ((std::vector<int>{32}), QidsIn(Between(body, "Needs review", "Recent activity")));
    EXPECT_TRUE(Has(body, "<strong>His</strong> opened"));
    EXPECT_FALSE(Has(body, "<strong>Other</strong>"));
    EXPECT_FALSE(Has(body, "<strong>Mine</strong>"));
    EXPECT_TRUE(Has(body, "<span class=\"om-dbig om-tnum\">1</span>"));
}

template <class B> void DashboardCases<B>::ProgressCardTexts()
{
    ResetData();
    int64_t now = Wednesday();
    int64_t today = Local(2026, 12, 9, 0, 0, 0);
    int32_t day = LocalDayNumber(now);
    // Shown to an agent without flag 16; hidden with it, when the agent is
    // missing, and when his flags cannot be read.
    EXPECT_TRUE(Has(this->Page(now), "My progress"));
    this->Exec("UPDATE helvn_s_solver SET sflags = 16 WHERE sid = 1");
    EXPECT_FALSE(Has(this->Page(now), "My progress"));
    EXPECT_FALSE(Has(this->Page(now, 7), "My progress"));
    this->Exec("UPDATE helvn_s_solver SET sflags = 8 WHERE sid = 1");
    this->Faults().Add(
        MakeRule(FaultKind::Select, "SELECT sid, adddate", FaultAction::DriverCode, 1, this->kBackEnd == 1 ? 1 : 1064));
    std::string body = this->Page(now);
    EXPECT_EQ(1, this->Faults().Fired());
    EXPECT_FALSE(Has(body, "My progress"));
    EXPECT_TRUE(Has(body, "Good afternoon, Ann"));
    EXPECT_TRUE(Has(this->Page(now), "My progress"));

    // The row, column by column, against the texts it gives.
    this->Insert("helvn_s_agentgame", {{"sid", "1"}});
    struct Case {
        Values set;
        std::vector<std::string> shown, absent;
    } cases[] = {
        {{{"reply_total", "0"}, {"streak_current", "0"}, {"streak_best", "0"}},
         {"All time: 0 resolved &middot; 0 replies</p>", "om-progflame om-progflame--off\">",
          ">0</span> <span class=\"om-progstreak-u\">days in a row", "best so far: 0 days",
          "Badges <span class=\"om-proghd-n om-tnum\">0 of 11", "<div class=\"om-progrec-v om-tnum\">&mdash;</div>"},
         {"knowledge article"}},
        {{{"reply_total", "1"}, {"res_total", "12"}, {"kb_total", "1"}, {"streak_current", "1"}, {"streak_best", "1"}},
         {"All time: 12 resolved &middot; 1 reply &middot; 1 knowledge article</p>",
          ">1</span> <span class=\"om-progstreak-u\">day in a row", "best so far: 1 day</span>"},
         {"om-progflame--off"}},
        {{{"reply_total", "2"}, {"kb_total", "2"}, {"streak_current", "2"}, {"streak_best", "30"}},
         {"2 replies &middot; 2 knowledge articles</p>", "days in a row", "best so far: 30 days"},
         {}},
        // Bits above the eleventh are ignored.
        {{{"badges", "2047"}}, {"11 of 11"}, {"Not earned yet."}},
        {{{"badges", std::to_string((1ULL << 40) | 4096 | 2)}},
         {"1 of 11", "om-progbadge om-progbadge--on\" title=\"Ten solved &mdash; Resolved 10 tickets.\">"},
         {}},
        // Fresh only on the local day it was earned: not at 23:59:59 yesterday.
        {{{"badges", "8"}, {"badge_newest", "3"}, {"badge_newest_date", std::to_string(today - 1)}},
         {"om-progbadge om-progbadge--on\" title=\"Five hundred &mdash; Resolved 500 tickets.\">"},
         {"om-progbadge--fresh", "(earned today)"}},
        {{{"badges", "8"}, {"badge_newest", "3"}, {"badge_newest_date", std::to_string(today)}},
         {"om-progbadge om-progbadge--on om-progbadge--fresh\" title=\"Five hundred &mdash; Resolved 500 tickets. "
          "(earned today)\">"},
         {}},
        {{{"badges", "8"}, {"badge_newest", "2"}, {"badge_newest_date", std::to_string(today)}},
         {},
         {"om-progbadge--fresh"}},
        // Today's note and the records' "new" marks by the local day number.
        {{{"day_epochday", std::to_string(day)}, {"day_fr_missed", "1"}, {"day_fr_total", "3"}},
         {"<p class=\"om-prognote\">1 first-response target missed today.</p>"},
         {}},
        {{{"day_epochday", std::to_string(day)}, {"day_fr_missed", "2"}},
         {"2 first-response targets missed today."},
         {}},
        {{{"day_epochday", std::to_string(day)}, {"day_fr_missed", "0"}, {"day_fr_total", "1"}},
         {"<p class=\"om-prognote\">Today counts so far.</p>"},
         {}},
        {{{"day_epochday", std::to_string(day - 1)}, {"day_fr_missed", "4"}},
         {"<p class=\"om-prognote\">Today counts once you send a first response. Days off never break a streak.</p>"},
         {}},
        {{{"rec_fastest_fr_secs", "90"},
          {"rec_fastest_fr_date", std::to_string(today + 5)},
          {"rec_bestday_n", "7"},
          {"rec_bestday_date", std::to_string(today - 1)}},
         {"om-tnum\">1m<span class=\"om-prognew\">new</span></div><div class=\"om-progrec-c\">fastest first response",
          "om-tnum\">7</div><div class=\"om-progrec-c\">most resolved in a day"},
         {}},
    };
    for (const Case& c : cases) {
        std::string set;
        for (const auto& v : c.set) set += (set.empty() ? "" : ", ") + v.first + " = " + v.second;
        this->Exec("UPDATE helvn_s_agentgame SET " + set + " WHERE sid = 1");
        body = this->Card(now);
        for (const std::string& s : c.shown) EXPECT_TRUE(Has(body, s)) << set << " shows " << s;
        for (const std::string& s : c.absent) EXPECT_FALSE(Has(body, s)) << set << " hides " << s;
    }

    // Without a row: the empty text, longer once the week has figures.
    this->Exec("DELETE FROM helvn_s_agentgame");
    WeekComparison week = {1, 0, 0, 0, -1, -1, 0, 0, 0, 0, 1};
    EXPECT_TRUE(Has(this->Card(now, &week), "<p class=\"om-progempty\">Your progress will appear here as you work "
                                            "tickets &mdash; streaks and records start once your first day is "
                                            "counted.</p>"));
    EXPECT_TRUE(Has(this->Card(now), "Your progress will appear here as you work tickets.</p>"));
    EXPECT_TRUE(Has(this->Card(now, nullptr, 0), "Badges <span class=\"om-proghd-n om-tnum\">0 of 11"));
}

// Each case is its own test on SQLite; MariaDB runs them all on one server.
template <class B> class DashboardOnSqlite : public DashboardCases<B> {
};
TYPED_TEST_SUITE(DashboardOnSqlite, ::testing::Types<hvtest::SqliteBackend>, hvtest::StoreBackendNames);
TYPED_TEST(DashboardOnSqlite, GreetingByLocalHourWithTheDateAndOverdueCount)
{
    this->GreetingByLocalHourWithTheDateAndOverdueCount();
}
TYPED_TEST(DashboardOnSqlite, AttentionAndReviewListsKeepTheirOrder)
{
    this->AttentionAndReviewListsKeepTheirOrder();
}
TYPED_TEST(DashboardOnSqlite, CountersChartsSnapshotAndFeed)
{
    this->CountersChartsSnapshotAndFeed();
}
TYPED_TEST(DashboardOnSqlite, TheSnapshotCountsTwelveStatusesAndVisibilityDecides)
{
    this->TheSnapshotCountsTwelveStatusesAndVisibilityDecides();
}
TYPED_TEST(DashboardOnSqlite, ProgressCardTexts)
{
    this->ProgressCardTexts();
}
TYPED_TEST(DashboardOnSqlite, WeekEdgesAcrossDaylightSaving)
{
    this->WeekEdgesAcrossDaylightSaving();
}

template <class B> class DashboardOnMariaDb : public DashboardCases<B> {
};
TYPED_TEST_SUITE(DashboardOnMariaDb, ::testing::Types<hvtest::MariaDbBackend>, hvtest::StoreBackendNames);
TYPED_TEST(DashboardOnMariaDb, EveryPageCaseOnOneServer)
{
    this->GreetingByLocalHourWithTheDateAndOverdueCount();
    this->AttentionAndReviewListsKeepTheirOrder();
    this->CountersChartsSnapshotAndFeed();
    this->TheSnapshotCountsTwelveStatusesAndVisibilityDecides();
    this->ProgressCardTexts();
    this->WeekEdgesAcrossDaylightSaving();
}

// Cases that read no more than the cached configuration and an empty progress
// table run on SQLite only.
template <class B> class DashboardUnits : public DashboardCases<B> {
};
TYPED_TEST_SUITE(DashboardUnits, ::testing::Types<hvtest::SqliteBackend>, hvtest::StoreBackendNames);

// The four figures of this week against last, from the comparison the page fills.
TYPED_TEST(DashboardUnits, WeekFiguresOnTheCard)
{
    struct Case {
        WeekComparison w;
        std::vector<std::string> shown;
    } cases[] = {
        {{3, 0, 0, 0, 600, 0, 1, 2, 1, 1, 1},
         {"om-tnum\">3</div><div class=\"om-progd-c\">replies sent</div><div class=\"om-progd-d\">none last week</div>",
          "tickets resolved</div><div class=\"om-progd-d\">none last week either</div>",
          // A median of 0 s last week gives nothing to compare with.
          "om-tnum\">10m</div><div class=\"om-progd-c\">median first response</div><div class=\"om-progd-d\">no "
          "comparison yet</div>",
          "om-tnum\">50%</div><div class=\"om-progd-c\">first responses on target</div><div class=\"om-progd-d\">50 "
          "points lower than last week</div>"}},
        {{10, 10, 10, 12, 3600, 3000, 2, 3, 1, 1, 1},
         {"replies sent</div><div class=\"om-progd-d\">same as last week</div>",
          "tickets resolved</div><div class=\"om-progd-d\">16% fewer than last week</div>",
          "1h 0m</div><div class=\"om-progd-c\">median first response</div><div class=\"om-progd-d\">20% slower than "
          "last week</div>",
          "66%</div><div class=\"om-progd-c\">first responses on target</div><div class=\"om-progd-d\">34 points "
          "lower than last week</div>"}},
        {{0, 4, 12, 10, 3000, 3001, 1, 1, 99, 100, 1},
         {"om-tnum\">0</div><div class=\"om-progd-c\">replies sent</div><div class=\"om-progd-d\">100% fewer than "
          "last week</div>",
          "20% more than last week", "median first response</div><div class=\"om-progd-d\">about the same as last week",
          "100%</div><div class=\"om-progd-c\">first responses on target</div><div class=\"om-progd-d\">1 point "
          "higher than last week</div>"}},
        {{1, 1, 0, 0, 60, 120, 1, 1, 1, 1, 1},
         {"median first response</div><div class=\"om-progd-d\">50% faster than last week",
          "first responses on target</div><div class=\"om-progd-d\">same as last week"}},
        // No first response this week: no median and no share.
        {{1, 1, 0, 0, -1, 60, 0, 0, 1, 1, 1},
         {"&mdash;</div><div class=\"om-progd-c\">median first response</div><div class=\"om-progd-d\">no comparison "
          "yet",
          "&mdash;</div><div class=\"om-progd-c\">first responses on target</div><div class=\"om-progd-d\">no "
          "comparison yet"}},
    };
    for (const Case& c : cases) {
        std::string body = this->Card(Wednesday(), &c.w);
        EXPECT_TRUE(Has(body, "<div class=\"om-proghd\">This week vs last</div>"));
        for (const std::string& s : c.shown) EXPECT_TRUE(Has(body, s)) << s;
    }
    WeekComparison none = {0, 0, 0, 0, -1, -1, 0, 0, 0, 0, 0};
    EXPECT_FALSE(Has(this->Card(Wednesday(), &none), "This week vs last"));
}

// Week edges and chart days are local midnights, also in a week with a
// daylight-saving change.
template <class B> void DashboardCases<B>::WeekEdgesAcrossDaylightSaving()
{
    ResetData();
    // Saturday 31 Oct 2026; the week opens on Sunday 25 Oct, the day the clocks go back.
    int64_t october = Local(2026, 10, 31, 12, 0, 0);
    this->Ticket(1, october, {{"statusid", this->Status(200)}});
    this->Event(1, Local(2026, 10, 25, 0, 30, 0), 300, {{"solverid", "1"}});
    this->Event(1, Local(2026, 10, 25, 0, 30, 0), 280, {{"rating", "8"}});
    this->Event(1, Local(2026, 10, 24, 23, 59, 59), 300, {{"solverid", "1"}});
    std::string body = this->Page(october);
    EXPECT_TRUE(Has(body, "om-tnum\">1</div><div class=\"om-progd-c\">replies sent</div><div "
                          "class=\"om-progd-d\">same as last week</div>"));
    // The rating of the first day's 00:30 is the oldest bar.
    EXPECT_TRUE(Has(body, "oldest first: 8.0, no surveys, no surveys, no surveys, no surveys, no surveys, no "
                          "surveys. Seven-day average 8.0 of 10."));

    // Friday 3 Apr 2026; the week opens on Saturday 28 Mar, the day before the clocks go forward.
    this->Exec("DELETE FROM helvn_s_queryevent");
    int64_t march = Local(2026, 4, 3, 12, 0, 0);
    this->Event(1, Local(2026, 3, 27, 23, 30, 0), 300, {{"solverid", "1"}});
    body = this->Page(march);
    EXPECT_TRUE(Has(body, "om-tnum\">0</div><div class=\"om-progd-c\">replies sent</div><div "
                          "class=\"om-progd-d\">100% fewer than last week</div>"));
    // Last week opens at midnight thirteen days back: 00:00 of Saturday 21 Mar counts, a second before does not.
    this->Exec("DELETE FROM helvn_s_queryevent");
    this->Event(1, Local(2026, 3, 21, 0, 0, 0), 300, {{"solverid", "1"}});
    this->Event(1, Local(2026, 3, 20, 23, 59, 59), 300, {{"solverid", "1"}});
    this->Event(1, Local(2026, 3, 28, 0, 0, 0), 300, {{"solverid", "1"}});
    body = this->Page(march);
    EXPECT_TRUE(Has(body, "om-tnum\">1</div><div class=\"om-progd-c\">replies sent</div><div "
                          "class=\"om-progd-d\">same as last week</div>"));
}

// Due times without and with an SLA state, and the attention score of each.
TYPED_TEST(DashboardUnits, DueTimesAndScores)
{
    int64_t now = Wednesday();
    QueryRow t = {};
    t.updatertype = 1;
    t.lastupdated = now - 14400;
    TicketDue d = ComputeTicketDue(&t, kStatusBucketOpen, now, nullptr);
    EXPECT_EQ(1, d.waitingOnMe);
    EXPECT_EQ(1, d.hasDue);
    EXPECT_EQ(0, d.seconds);
    d = ComputeTicketDue(&t, kStatusBucketResolved, now, nullptr);  // waits on nobody
    EXPECT_EQ(0, d.waitingOnMe);
    EXPECT_EQ(0, d.hasDue);
    t.updatertype = 2;
    EXPECT_EQ(0, ComputeTicketDue(&t, kStatusBucketOpen, now, nullptr).hasDue);
    SLAStateRow sla = {};
    sla.slalotid = 3;
    sla.firstrespdue = now + 900;
    sla.resolvedue = now + 600;
    d = ComputeTicketDue(&t, kStatusBucketPending, now, &sla);
    EXPECT_EQ(1, d.hasDue);
    EXPECT_EQ(600, d.seconds);
    sla.slalotid = 0;  // a state without a policy: the 4-hour rule
    EXPECT_EQ(0, ComputeTicketDue(&t, kStatusBucketOpen, now, &sla).hasDue);

    struct Case {
        int hasDue;
        int64_t seconds;
        int escalated, reopened;
        uint32_t priorityid;  // seeded: 1 Low (10) .. 4 Urgent (40), 5 Emergency (50)
        int score;
    } cases[] = {
        {1, -180, 0, 0, 1, 88},   {1, -599, 0, 0, 1, 88}, {1, -600, 0, 0, 1, 89},  {1, -6000, 0, 0, 1, 98},
        {1, -99999, 0, 0, 1, 98}, {1, 0, 0, 0, 1, 88},    {1, 1, 0, 0, 1, 81},     {1, 1800, 1, 1, 4, 96},
        {1, 3599, 0, 0, 1, 62},   {1, 3600, 0, 0, 1, 38}, {1, 28799, 0, 0, 1, 38}, {1, 28800, 0, 0, 1, 14},
        {0, -500, 0, 0, 1, 14},   {0, 0, 1, 0, 5, 32},    {0, 0, 0, 1, 3, 25},     {0, 0, 0, 0, 2, 16},
        {0, 0, 0, 0, 99, 14},
    };
    for (const Case& c : cases) {
        QueryRow row = {};
        row.escalationlevel = c.escalated;
        row.priorityid = c.priorityid;
        TicketDue due = {1, c.hasDue, c.seconds};
        EXPECT_EQ(c.score, AttentionScore(&row, this->Store(), due, c.reopened))
            << c.hasDue << " " << c.seconds << " " << c.priorityid;
    }
}

}  // namespace
