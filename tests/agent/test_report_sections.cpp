// Report sections on small hand-made figures: change lines, heat levels, the
// evaluation verdicts and their order, issue order, the workload bar, escaping
// and the knowledge-base panel.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "agent/hv_report_data.h"
#include "agent/hv_report_sections.h"
#include "core/hv_text_buffer.h"
#include "tests/agent/hv_report_fixture.h"
#include "tests/support/hv_schema_test_db.h"

namespace {

// The tests fill a ReportData by hand, render one section of it into a TextBuffer and search the
// resulting HTML for expected pieces. Blank gives the starting figures, AddAgent appends rows to
// them, and Take moves the HTML into a string and leaves the buffer ready for the next render, so
// one buffer serves a whole test. Without that step the next section would be appended to the
// last, and checks that a text is absent would read old output. Tests needing names, supervision
// or articles run on the SectionStore fixture, the others pass a null store.
std::string Take(TextBuffer* out)
{
    std::string s(out->CStr(), (size_t)out->Length());
    out->Release();
    out->Init();
    return s;
}

// Loading with a null store gives figures without database rows; the load's result is ignored
// because the tests set what they need themselves.
ReportData Blank(int32_t days = 7)
{
    ReportData d;
    LoadReportData(nullptr, 1, days, 1749643200, 1749600000, &d);
    return d;
}

// The returned pointer refers to the row inside d, so d must outlive it. No capacity is checked
// here, so callers add only a few agents.
ReportAgent* AddAgent(ReportData* d, uint64_t sid)
{
    ReportAgent* a = &d->agents[d->agentCount++];
    memset(a, 0, sizeof *a);
    a->sid = sid;
    // Zero would be a real median, so -1 marks both as not set; a test that wants a median or a
    // change against the prior period must assign them.
    a->frMedian = a->priorFrMedian = -1;
    return a;
}

// A missing part is reported but does not stop the test. The result is then npos, the largest
// size_t, so an order check after it may still pass; the failure recorded here is what counts.
size_t At(const std::string& text, const std::string& part)
{
    size_t at = text.find(part);
    EXPECT_NE(std::string::npos, at) << part;
    return at;
}

TEST(ReportSections, ChangeLinesAndHeatLevels)
{
    TextBuffer out = {};
    // A rise from 0 to 3 has no base to divide by and is shown as 100%. With the last argument
    // false the rise counts as worse.
    RenderKpiDelta(&out, 7, 3, 0, false);
    std::string up = Take(&out);
    EXPECT_NE(std::string::npos, up.find("rp-kpi-delta--worse"));
    EXPECT_NE(std::string::npos, up.find("<span class=\"rp-down\">&#9650; 100%</span>"));
    EXPECT_NE(std::string::npos, up.find("<span class=\"rp-kpi-sent\">worse</span> vs prior 7 days"));
    // Both figures are zero, which must give an unchanged 0% line. The whole string is compared,
    // so any change to this markup fails here.
    RenderKpiDelta(&out, 30, 0, 0, true);
    EXPECT_EQ("<div class=\"rp-kpi-delta rp-kpi-delta--same\"><span class=\"rp-up\">&bull; 0%</span> <span "
              "class=\"rp-kpi-sub\">vs prior 30 days</span></div>",
              Take(&out));

    ReportData d = Blank();
    int values[] = {1, 2, 3, 7, 10};
    for (int i = 0; i < 5; ++i) d.heat[i][i] = values[i];
    // The cells are written directly, so the peak has to be set by hand as well. The expected
    // levels agree with quarters of the peak rounded up: 3 * 4 / 10 = 1.2 gives level 2, 7 gives
    // 2.8 and so level 3, and 10 gives 4.
    d.heatMax = 10;
    RenderReportDemand(&out, &d, nullptr, 1);
    std::string demand = Take(&out);
    for (const char* cell : {"rp-heat-1\">1<", "rp-heat-1\">2<", "rp-heat-2\">3<", "rp-heat-3\">7<", "rp-heat-4\">10<"})
        EXPECT_NE(std::string::npos, demand.find(cell)) << cell;
    EXPECT_NE(std::string::npos, demand.find("<th scope=\"col\" class=\"rp-heat-hr\">8a</th>"));
    EXPECT_NE(std::string::npos, demand.find("<th scope=\"col\" class=\"rp-heat-hr\">12p</th>"));
    EXPECT_NE(std::string::npos, demand.find("<th scope=\"col\" class=\"rp-heat-hr\">4p</th>"));
    // Without a store the department list fails: only that panel says so.
    EXPECT_NE(std::string::npos, demand.find("The report could not be loaded - please try again."));
    EXPECT_NE(std::string::npos, demand.find("No published articles yet."));
}

TEST(ReportSections, IssuesLevelTwoFirstAndWorkloadBar)
{
    ReportData d = Blank();
    d.openUnassigned = 2;     // level 1, first generated
    d.openByIdle[3] = 1;      // level 2
    d.cohortMultiAssign = 1;  // level 1
    TextBuffer out = {};
    RenderReportIssues(&out, &d, false);
    std::string issues = Take(&out);
    size_t aged = At(issues, "Clear the aged backlog");
    size_t queue = At(issues, "Unassigned tickets are waiting to be picked up.");
    size_t handoffs = At(issues, "Cut multi-agent handoffs");
    EXPECT_LT(aged, queue);
    EXPECT_LT(queue, handoffs);
    EXPECT_NE(std::string::npos, issues.find("data-rsec=\"service\">See evidence</button>"));
    // The printed form has nothing to click, so the evidence button becomes a plain reference to
    // the section's name.
    RenderReportIssues(&out, &d, true);
    std::string printed = Take(&out);
    EXPECT_NE(std::string::npos, printed.find("<span class=\"rp-issue-ref\">&rarr; Service Performance</span>"));
    EXPECT_EQ(std::string::npos, printed.find("See evidence</button>"));

    ReportData busy = Blank();
    ReportAgent* a = AddAgent(&busy, 7);
    // 12 open tickets against a limit of 10 would be 120%, but the bar's width stops at 100% while
    // the text keeps 12 / 10. With no store there is no name for sid 7, hence the former agent
    // row.
    a->openAssigned = 12;
    busy.flagTeam = 2;
    RenderReportTeam(&out, &busy, nullptr, 1, false);
    std::string team = Take(&out);
    size_t workload = At(team, "Workload &mdash; right now");
    // The search starts at the workload heading, so a chip earlier in the section cannot satisfy
    // it.
    EXPECT_NE(std::string::npos, team.find("rp-chip--action\">Action needed</span>", workload));
    EXPECT_NE(std::string::npos, team.find("12 / 10"));
    EXPECT_NE(std::string::npos, team.find("rp-hbar-fill rp-fill--warn\" style=\"width:100%\""));
    EXPECT_NE(std::string::npos, team.find("<tr class=\"rp-other\"><td>(former agent)</td>"));
    RenderReportIssues(&out, &busy, false);
    EXPECT_NE(std::string::npos, Take(&out).find("An agent is at or over the working limit"));
    EXPECT_EQ(2, ReportSectionLevel(&busy, "issues"));
    EXPECT_EQ(0, ReportSectionLevel(&busy, "overview"));

    ReportData calm = Blank();
    RenderReportIssues(&out, &calm, false);
    EXPECT_NE(std::string::npos, Take(&out).find("everything is on target."));
}

class SectionStore : public ::testing::Test {
protected:
    // The schema must exist before the rows go in, and the configuration is loaded last so that it
    // sees them. Agent 1 supervises 2 and 3 in department 1, and 4 in both departments. The
    // supervision row for agent 3 in department 2 ends in 0 and must not count, which is why
    // Billing & Co later shows one agent.
    void SetUp() override
    {
        ASSERT_TRUE(db.Ok());
        int32_t created = 0, failures = 0;
        db.Store()->CreateSchema(&created, &failures);
        for (std::string sql :
             {hvtest::AgentSql(1, "Sue", "Visor"), hvtest::AgentSql(2, "Al", "On<track>", "Tier 2"),
              hvtest::AgentSql(3, "Bea", "Star"), hvtest::AgentSql(4, "Cal", "Coach"),
              hvtest::DeptSql(2, "Billing & Co"), hvtest::SupervisionSql(1, 2, 1), hvtest::SupervisionSql(1, 3, 1),
              hvtest::SupervisionSql(1, 4, 2), hvtest::SupervisionSql(1, 4, 1), hvtest::SupervisionSql(1, 3, 2, 0),
              hvtest::ArticleSql(3, "Reset <b>password</b>", 50, 1000, 2000),
              hvtest::ArticleSql(2, "Hidden draft", 90, 1000, 1000, 1, 1), hvtest::ArticleSql(2, "Third", 10),
              hvtest::ArticleSql(2, "Fourth", 5)})
            ASSERT_TRUE(db.Exec(sql));
        ASSERT_EQ(0, db.Store()->LoadConfiguration());
    }
    hvtest::SchemaTestDb db;
};

TEST_F(SectionStore, EvaluationVerdictsOrderAndBreakdown)
{
    // The agents are added in the reverse of the expected order (on track, recognize, coach), so
    // the order checks cannot pass on insertion order alone.
    ReportData d = Blank();
    ReportAgent* al = AddAgent(&d, 2);  // 94 %: on track
    al->frMeasured = 100;
    al->frWithin = 94;
    al->frMedian = 600;
    al->resolved = 5;
    al->resolvedAmongFr = 10;
    ReportAgent* bea = AddAgent(&d, 3);  // 95 %, 3.0 % reopens, at the team median: recognize
    bea->frMeasured = 100;
    bea->frWithin = 95;
    bea->frMedian = 600;
    // 900 down to 600 seconds is the 5m improvement expected below.
    bea->priorFrMedian = 900;
    bea->resolved = 6;
    bea->resolvedAmongFr = 1000;
    bea->reopenedAmongFr = 30;
    bea->oneTouchAmongFr = 500;
    bea->urgentFr = 25;
    ReportAgent* cal = AddAgent(&d, 4);  // 6.1 % reopens: coach whatever the share
    cal->frMeasured = 100;
    cal->frWithin = 99;
    cal->frMedian = 600;
    cal->resolved = 9;
    cal->resolvedAmongFr = 1000;
    cal->reopenedAmongFr = 61;
    // The counts are indexed by column, not by department id, so the id has to go through
    // ReportDeptColumn.
    cal->resolvedByDept[ReportDeptColumn(&d, 2)] = 4;
    TextBuffer out = {};
    RenderAgentEvaluations(&out, &d, db.Store(), 1, false);
    std::string html = Take(&out);
    EXPECT_NE(std::string::npos,
              html.find("<p class=\"rp-sub\">3 agents you supervise across 2 departments &middot; this week.</p>"));
    size_t coach = At(html, "<tr class=\"ag-row ag-row--coach\" data-agdepts=\"2 1\">");
    size_t star = At(html, "<tr class=\"ag-row ag-row--recognize\" data-agdepts=\"1\">");
    size_t ontrack = At(html, "<tr class=\"ag-row\" data-agdepts=\"1\">");
    EXPECT_LT(coach, star);
    EXPECT_LT(star, ontrack);
    EXPECT_NE(std::string::npos, html.find("Al On&lt;track&gt; <span class=\"ag-role\">&middot; Tier 2</span>"));
    EXPECT_NE(std::string::npos, html.find("data-ageval-dept=\"2\" aria-pressed=\"false\">Billing &amp; Co (1)"));
    EXPECT_NE(std::string::npos, html.find("All departments (3)"));
    // Cal resolved 9 and Bea 6, yet the sentence names Bea: an agent due for coaching is not
    // praised for volume.
    EXPECT_NE(std::string::npos, html.find("<b>Bea Star solved the most this period while holding strong SLA and low "
                                           "reopens &mdash; recognize.</b> Cal Coach is below target"));
    EXPECT_NE(std::string::npos, html.find("1 other is on track."));
    EXPECT_NE(std::string::npos, html.find("<div class=\"ag-sub ag-sub--good\">&#9660; 5m</div>"));
    EXPECT_NE(std::string::npos, html.find("Billing &amp; Co: <span class=\"om-tnum\">4</span> solved this period"));
    EXPECT_NE(std::string::npos, html.find("50% first-contact resolution &middot; 25% P1/P2 ticket mix"));
    // Bea's article has an update time after its creation (2000 against 1000). Al's draft has
    // equal times, so it counts as written but not as updated.
    EXPECT_NE(std::string::npos, html.find("<b>Knowledge:</b> 1 article written &middot; 1 later updated"));
    EXPECT_NE(std::string::npos, html.find("<b>Knowledge:</b> 3 articles written &middot; 0 later updated"));
    EXPECT_NE(std::string::npos, html.find("ag-break ag-break--hidden"));
    EXPECT_NE(std::string::npos, html.find("<tr class=\"ag-medrow\"><td>Team median</td>"));

    RenderAgentEvaluations(&out, &d, db.Store(), 1, true);
    std::string printed = Take(&out);
    EXPECT_EQ(std::string::npos, printed.find("data-ageval-toggle"));
    EXPECT_EQ(std::string::npos, printed.find("ag-deptchips"));
    EXPECT_NE(std::string::npos, printed.find("<td colspan=\"8\">"));

    // Agent 2 supervises nobody, so the agents present in the figures must not appear for that
    // viewer.
    RenderAgentEvaluations(&out, &d, db.Store(), 2, false);
    EXPECT_NE(std::string::npos, Take(&out).find("You don't supervise any agents."));
}

TEST_F(SectionStore, KnowledgePanelListsMostViewedOfAnyState)
{
    ReportData d = Blank();
    TextBuffer out = {};
    RenderReportDemand(&out, &d, db.Store(), 1);
    std::string html = Take(&out);
    size_t first = At(html, "Hidden draft</span><span class=\"rp-kbviews om-tnum\">90 views");
    size_t second = At(html, "Reset &lt;b&gt;password&lt;/b&gt;");
    size_t third = At(html, "Third");
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    // The views are 90, 50, 10 and 5, and the panel stops after three articles.
    EXPECT_EQ(std::string::npos, html.find("Fourth"));
    EXPECT_NE(std::string::npos, html.find("No tickets in this period."));
}

}  // namespace
