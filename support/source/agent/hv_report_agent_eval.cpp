// hv_report_agent_eval.cpp - the agent evaluations section: the viewer's
// supervised agents with their figures, a suggested verdict each, the team
// medians and a per-agent breakdown.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "agent/hv_agent_permissions.h"
#include "agent/hv_agent_text.h"
#include "agent/hv_report_data.h"
#include "agent/hv_report_sections.h"
#include "core/hv_text_buffer.h"
#include "db/hv_config_cache.h"
#include "db/hv_support_store.h"
#include "web/hv_page_answers.h"

namespace {

// Renders the evaluation panel for the agents a viewer supervises. RenderAgentEvaluations drives
// it in a fixed order: BuildRoster collects agents and departments from the supervision rows,
// FillFigures derives each agent's rates, the team medians are taken, and only then can VerdictOf
// judge, since it compares an agent with the team. Digest, DeptChips and AgentRow then write HTML
// from the finished Roster, which stays unsorted while a separate index array gives the row order.
// Throughout, -1 marks a figure as unknown; it is shown as a dash and left out of the medians.
enum Verdict {
    kCoach = 0,
    kRecognize = 1,
    kOnTrack = 2
};

// Cleared with memset in BuildRoster, so it must stay a plain struct without members that need
// construction.
struct RosterAgent {
    uint64_t sid;
    int32_t deptCount;
    // The departments in which the viewer supervises this agent, each once, not all the agent
    // works in.
    uint32_t depts[kReportMaxDeptColumns];
    const ReportAgent* figures;  // none: every figure unknown
    int32_t resolved;
    int64_t median;        // -1 unknown
    // Whole percent of measured first responses that were within target, rounded down.
    int32_t share;         // -1 unknown
    // Tenths of a percent: 63 means 6.3%.
    int32_t reopenTenths;  // -1 unknown
    int32_t csatTenths;    // -1 unknown
    // Indexes kRowClass, kChip and kRank, so the Verdict values and those three tables must change
    // together. After the memset it reads as kCoach until RenderAgentEvaluations sets it.
    int32_t verdict;
};

// Only the first count and deptCount entries of the arrays hold data; the rest are left
// uninitialized.
struct Roster {
    int32_t count = 0;
    RosterAgent agents[kReportMaxAgents];
    int32_t deptCount = 0;
    uint32_t depts[kReportMaxDeptColumns];
};

const char* Plural(int64_t n)
{
    return n == 1 ? "" : "s";
}

// One supervision row stands for one agent in one department, so an agent may turn up several
// times and is merged by sid. A null store leaves the roster empty.
void BuildRoster(SupportStore* store, uint64_t viewer, Roster* roster)
{
    for (const SupervisionRowNode* s = store ? store->supervisionList.first : nullptr; s; s = s->next) {
        // Only active rows of this viewer that grant viewmetrics count; a supervision without that
        // right does not show the agent here.
        if (s->sid != viewer || s->isnotactive || !s->viewmetrics) continue;
        if (!IsActiveAgent(store, s->supervisedsid)) continue;
        const DeptRow* dept = FindCachedDepartment(store, s->deptid);
        if (!dept || dept->isnotactive) continue;
        RosterAgent* agent = nullptr;
        for (int32_t i = 0; i < roster->count; ++i)
            if (roster->agents[i].sid == s->supervisedsid) agent = &roster->agents[i];
        if (!agent) {
            // A full roster skips new agents but keeps reading, so later rows can still add
            // departments to agents already in it.
            if (roster->count >= kReportMaxAgents) continue;
            agent = &roster->agents[roster->count++];
            memset(agent, 0, sizeof *agent);
            agent->sid = s->supervisedsid;
        }
        bool known = false;
        // Each department is kept once per agent; DeptChips relies on this when it counts agents
        // by counting matches.
        for (int32_t i = 0; i < agent->deptCount; ++i) known = known || agent->depts[i] == s->deptid;
        if (!known && agent->deptCount < kReportMaxDeptColumns) agent->depts[agent->deptCount++] = s->deptid;
        known = false;
        // The same check for the roster as a whole, which gives the list of filter chips and the
        // department count in the heading.
        for (int32_t i = 0; i < roster->deptCount; ++i) known = known || roster->depts[i] == s->deptid;
        if (!known && roster->deptCount < kReportMaxDeptColumns) roster->depts[roster->deptCount++] = s->deptid;
    }
}

// An agent missing from the report data gets 0 resolved and -1 for the rest, so the page can tell
// no data from a bad figure.
void FillFigures(const ReportData* data, RosterAgent* a)
{
    const ReportAgent* f = FindReportAgent(data, a->sid);
    a->figures = f;
    a->resolved = f ? f->resolved : 0;
    a->median = f ? f->frMedian : -1;
    // Rounds down so that a near miss stays a miss: 899 of 1000 gives 89, below the target of 90,
    // where rounding to nearest would show 90.
    a->share = f && f->frMeasured > 0 ? (int32_t)((int64_t)f->frWithin * 100 / f->frMeasured) : -1;
    // Rounds to the nearest tenth of a percent by adding half the divisor: 1 reopened of 16 gives
    // (1000 + 8) / 16 = 63, shown as 6.3%.
    a->reopenTenths =
        f && f->resolvedAmongFr > 0
            ? (int32_t)(((int64_t)f->reopenedAmongFr * 1000 + f->resolvedAmongFr / 2) / f->resolvedAmongFr)
            : -1;
    // The average rating in tenths, rounded the same way: a sum of 25 over 3 surveys gives (1 +
    // 250) / 3 = 83, shown as 8.3.
    a->csatTenths =
        f && f->csatCount > 0 ? (int32_t)((f->csatCount / 2 + (int64_t)f->csatSum * 10) / f->csatCount) : -1;
}

int32_t VerdictOf(const RosterAgent& a, int64_t teamMedian)
{
    // An unknown share or reopen rate never leads to coaching: the share is tested for being
    // known, and -1 cannot exceed 60.
    if ((a.share >= 0 && a.share < 90) || a.reopenTenths > 60) return kCoach;
    // Recognition needs a share of at least 95, some resolved tickets and a known median no slower
    // than the team's. An unknown share fails as -1 < 95, while an unknown reopen rate passes. A
    // share of 92 with 2.0% reopens is therefore on track.
    if (a.share < 95 || a.reopenTenths > 30 || a.resolved == 0 || a.median < 0 ||
        (teamMedian >= 0 && a.median > teamMedian))
        return kOnTrack;
    return kRecognize;
}

void AppendTenths(TextBuffer* out, int32_t tenths, const char* suffix)
{
    if (tenths < 0)
        out->AppendCStr("&mdash;");
    else
        ReportAppendF(out, "%d.%d%s", tenths / 10, tenths % 10, suffix);
}

void AppendName(TextBuffer* out, SupportStore* store, uint64_t sid, TextBuffer* scratch)
{
    AgentDisplayName(scratch, store, sid);
    AppendHtmlEscaped(out, scratch->CStr());
}

void AppendDeptName(TextBuffer* out, SupportStore* store, uint32_t deptId)
{
    // A department no longer in the cache gets an empty name instead of stopping the page.
    const DeptRow* dept = FindCachedDepartment(store, deptId);
    AppendHtmlEscaped(out, dept ? dept->deptname.CStr() : "");
}

// Reads the verdicts, so it must run after they are set. It walks the roster in its own order, not
// that of the table, so the agent named for coaching need not be the first row.
void Digest(TextBuffer* out, SupportStore* store, const Roster& r, TextBuffer* scratch)
{
    out->AppendCStr("<div class=\"ag-digest\">");
    const RosterAgent* best = nullptr;
    const RosterAgent* firstCoach = nullptr;
    int32_t coaches = 0;
    for (int32_t i = 0; i < r.count; ++i) {
        const RosterAgent& a = r.agents[i];
        // The strict comparison keeps the earlier agent when two have resolved equally many.
        if (a.verdict == kRecognize && (!best || a.resolved > best->resolved)) best = &a;
        if (a.verdict == kCoach) {
            if (!firstCoach) firstCoach = &a;
            coaches++;
        }
    }
    if (best) {
        out->AppendCStr("<b>");
        AppendName(out, store, best->sid, scratch);
        out->AppendCStr(
            " solved the most this period while holding strong SLA and low reopens &mdash; recognize.</b> ");
    } else {
        out->AppendCStr("<b>No standout to recognize this period.</b> ");
    }
    if (firstCoach) {
        AppendName(out, store, firstCoach->sid, scratch);
        out->AppendCStr(" is below target on first-response SLA or reopens &mdash; coaching recommended");
        if (coaches > 1) ReportAppendF(out, " (%d agents flagged)", coaches);
        out->AppendCStr(". ");
    }
    // The best agent is never a coaching case, so nobody is subtracted twice: 6 agents with one
    // best and 2 to coach leave 3. Further agents with a recognize verdict are part of this
    // remainder.
    int32_t others = r.count - (best ? 1 : 0) - coaches;
    if (others > 0) ReportAppendF(out, "%d other%s on track.", others, others == 1 ? " is" : "s are");
    out->AppendCStr("</div>");
}

void DeptChips(TextBuffer* out, SupportStore* store, const Roster& r)
{
    ReportAppendF(out,
                  "<div class=\"ag-deptchips\" role=\"group\" aria-label=\"Department filter\"><button type=\"button\" "
                  "class=\"om-btn om-btn--sm is-active\" data-ageval-dept=\"all\" aria-pressed=\"true\">All "
                  "departments (%d)</button>",
                  r.count);
    for (int32_t d = 0; d < r.deptCount; ++d) {
        int32_t n = 0;
        // An agent in two departments counts in both, so the chip numbers can add up to more than
        // the total on the first chip.
        for (int32_t i = 0; i < r.count; ++i)
            for (int32_t k = 0; k < r.agents[i].deptCount; ++k) n += r.agents[i].depts[k] == r.depts[d];
        ReportAppendF(out,
                      "<button type=\"button\" class=\"om-btn om-btn--sm\" data-ageval-dept=\"%u\" "
                      "aria-pressed=\"false\">",
                      r.depts[d]);
        AppendDeptName(out, store, r.depts[d]);
        ReportAppendF(out, " (%d)</button>", n);
    }
    out->AppendCStr("</div>");
}

// Writes two table rows per agent, the figures and the breakdown below them. Both carry the same
// data-agdepts list, so a filter by department can treat them as a pair.
void AgentRow(TextBuffer* out, SupportStore* store, const ReportData* data, const RosterAgent& a,
              const KBArticleRowList* articles, bool print, TextBuffer* scratch)
{
    static const char* const kRowClass[3] = {" ag-row--coach", " ag-row--recognize", ""};
    TextBuffer depts = {};
    // Department ids separated by blanks, such as "3 7"; they are the same ids the chips carry in
    // data-ageval-dept.
    for (int32_t k = 0; k < a.deptCount; ++k) ReportAppendF(&depts, "%s%u", k ? " " : "", a.depts[k]);
    ReportAppendF(out, "<tr class=\"ag-row%s\" data-agdepts=\"%s\"><td><div class=\"ag-name\">", kRowClass[a.verdict],
                  depts.CStr());
    AppendName(out, store, a.sid, scratch);
    const SolverRow* solver = FindCachedAgent(store, a.sid);
    if (solver && solver->sdesc.Length() > 0) {
        out->AppendCStr(" <span class=\"ag-role\">&middot; ");
        AppendHtmlEscaped(out, solver->sdesc.CStr());
        out->AppendCStr("</span>");
    }
    out->AppendCStr("</div><div class=\"ag-depts\">");
    for (int32_t k = 0; k < a.deptCount; ++k) {
        if (k) out->AppendCStr(" &middot; ");
        AppendDeptName(out, store, a.depts[k]);
    }
    // Resolved per day in tenths, rounded: 25 in 7 days gives (3 + 250) / 7 = 36, shown as 3.6.
    // The divisor is at least 1, so a period of 0 days does not divide by zero.
    int32_t perDay = (int32_t)((data->days / 2 + (int64_t)a.resolved * 10) / (data->days > 0 ? data->days : 1));
    ReportAppendF(out, "</div></td><td class=\"om-tnum\">%d<div class=\"ag-sub\">%d.%d/day</div></td>", a.resolved,
                  perDay / 10, perDay % 10);

    out->AppendCStr("<td class=\"om-tnum\">");
    RenderReportDuration(out, a.median);
    int64_t prior = a.figures ? a.figures->priorFrMedian : -1;
    // A shorter response time is the better one, so here the falling arrow is marked good, unlike
    // for the share further down. Equal or unknown medians show a dash.
    if (a.median >= 0 && prior >= 0 && a.median < prior) {
        out->AppendCStr("<div class=\"ag-sub ag-sub--good\">&#9660; ");
        RenderReportDuration(out, prior - a.median);
        out->AppendCStr("</div>");
    } else if (a.median >= 0 && prior >= 0 && a.median > prior) {
        out->AppendCStr("<div class=\"ag-sub ag-sub--bad\">&#9650; ");
        RenderReportDuration(out, a.median - prior);
        out->AppendCStr("</div>");
    } else {
        out->AppendCStr("<div class=\"ag-sub ag-sub--neu\">&mdash;</div>");
    }
    out->AppendCStr("</td>");

    const ReportAgent* f = a.figures;
    // Rounded down just like the share in FillFigures, so the difference in points is taken
    // between like numbers.
    int32_t priorShare =
        f && f->priorFrMeasured > 0 ? (int32_t)((int64_t)f->priorFrWithin * 100 / f->priorFrMeasured) : -1;
    if (a.share >= 0) {
        // The 90 here and the 60 for reopens below are the coaching limits of VerdictOf; the
        // footer text names them too, so change all of them together.
        ReportAppendF(out, "<td class=\"om-tnum%s\">%d%%", a.share < 90 ? " ag-bad" : "", a.share);
        if (priorShare >= 0 && a.share != priorShare)
            ReportAppendF(out, "<div class=\"ag-sub %s\">%s %d pt</div>",
                          a.share > priorShare ? "ag-sub--good" : "ag-sub--bad",
                          a.share > priorShare ? "&#9650;" : "&#9660;",
                          a.share > priorShare ? a.share - priorShare : priorShare - a.share);
        else
            out->AppendCStr("<div class=\"ag-sub ag-sub--neu\">&mdash;</div>");
    } else {
        out->AppendCStr("<td class=\"om-tnum\">&mdash;<div class=\"ag-sub ag-sub--neu\">&mdash;</div>");
    }
    out->AppendCStr("</td><td class=\"om-tnum\">");
    if (a.csatTenths >= 0) {
        AppendTenths(out, a.csatTenths, "");
        // f is not null here, because csatTenths is only 0 or more when FillFigures found figures.
        ReportAppendF(out, "<div class=\"ag-sub\">%d survey%s</div>", f->csatCount, Plural(f->csatCount));
    } else {
        out->AppendCStr("&mdash;<div class=\"ag-sub\">no surveys</div>");
    }
    out->AppendCStr("</td><td class=\"om-tnum\">&mdash;<div class=\"ag-sub\">not audited</div></td>");
    ReportAppendF(out, "<td class=\"om-tnum%s\">", a.reopenTenths > 60 ? " ag-bad" : "");
    AppendTenths(out, a.reopenTenths, "%");
    static const char* const kChip[3] = {"<span class=\"ag-chip ag-chip--coach\">Coach</span>",
                                         "<span class=\"ag-chip ag-chip--recognize\">Recognize</span>",
                                         "<span class=\"ag-chip ag-chip--ontrack\">On track</span>"};
    ReportAppendF(out, "</td><td>%s</td>", kChip[a.verdict]);
    if (!print)
        out->AppendCStr("<td><button type=\"button\" class=\"om-btn om-btn--sm\" data-ageval-toggle>&#9656; "
                        "Breakdown</button></td>");
    out->AppendCStr("</tr>");

    // The cell spans the whole table: 8 columns in print, 9 on screen, where the button column is
    // added. In print the breakdown is visible from the start, as there is no button to open it.
    ReportAppendF(out, "<tr class=\"ag-break%s\" data-agdepts=\"%s\"><td colspan=\"%d\">",
                  print ? "" : " ag-break--hidden", depts.CStr(), print ? 8 : 9);
    // The id list is needed for both rows, so it can be released only now.
    depts.Release();
    for (int32_t k = 0; k < a.deptCount; ++k) {
        // Stays 0 when the agent has no figures or the report has no column for this department.
        int32_t solved = 0;
        for (int32_t c = 0; c < data->deptColumnCount && f; ++c)
            if (data->deptColumns[c] == a.depts[k]) solved = f->resolvedByDept[c];
        out->AppendCStr("<div class=\"ag-bline\">");
        AppendDeptName(out, store, a.depts[k]);
        ReportAppendF(out, ": <span class=\"om-tnum\">%d</span> solved this period</div>", solved);
    }
    out->AppendCStr("<div class=\"ag-bline\"><b>Quality &amp; mix:</b> ");
    // Percent rounded to nearest: 2 of 3 gives (200 + 1) / 3 = 67.
    if (f && f->resolvedAmongFr > 0)
        ReportAppendF(out, "%d%% first-contact resolution",
                      (int)(((int64_t)f->oneTouchAmongFr * 100 + f->resolvedAmongFr / 2) / f->resolvedAmongFr));
    else
        out->AppendCStr("first-contact resolution &mdash;");
    if (f && f->frMeasured > 0)
        ReportAppendF(out, " &middot; %d%% P1/P2 ticket mix",
                      (int)(((int64_t)f->urgentFr * 100 + f->frMeasured / 2) / f->frMeasured));
    out->AppendCStr("</div>");
    int32_t written = 0, updated = 0;
    for (const KBArticleRowNode* art = articles->first; art; art = art->next) {
        if (art->authorid != a.sid) continue;
        written++;
        // An article counts as updated only if its last change is later than its creation, so
        // updated is a part of written.
        if (art->lastupdated > art->adddate) updated++;
    }
    ReportAppendF(out, "<div class=\"ag-bline\"><b>Knowledge:</b> %d article%s written &middot; %d later updated</div>",
                  written, Plural(written), updated);
    out->AppendCStr("<div class=\"ag-bline ag-muted\"><b>Coaching &amp; supervisor note:</b> not captured in this "
                    "system yet &mdash; add a coaching/notes store to record plans and follow-through.</div>");
    out->AppendCStr("</td></tr>");
}

}  // namespace

void RenderAgentEvaluations(TextBuffer* out, const ReportData* data, SupportStore* store, uint64_t viewer, bool print)
{
    // On the heap because of its fixed arrays; each return below has to delete it. If the
    // allocation fails, the output is marked as failed instead of showing a panel without agents.
    Roster* roster = new (std::nothrow) Roster;
    if (!roster) {
        out->FailAndFree();
        return;
    }
    Roster& r = *roster;
    BuildRoster(store, viewer, &r);
    out->AppendCStr("<div class=\"rp-panel ag-panel\"><div class=\"rp-panel-head\"><h3 class=\"rp-panel-ttl\">Agent "
                    "evaluations</h3>");
    RenderReportChip(out, data->flagAgeval);
    const char* span = data->days == 7    ? "this week"
                       : data->days == 30 ? "this month"
                       : data->days == 90 ? "this quarter"
                                          : "this period";
    ReportAppendF(out, "</div><p class=\"rp-sub\">%d agent%s you supervise across %d department%s &middot; %s.</p>",
                  r.count, Plural(r.count), r.deptCount, Plural(r.deptCount), span);
    // This branch closes the panel itself, so the code below can count on at least one agent.
    if (r.count == 0) {
        out->AppendCStr("<div class=\"om-empty\" style=\"padding:16px 0\">You don't supervise any agents. Agent "
                        "evaluations appear here for supervisors, scoped to the agents and departments you "
                        "supervise.</div></div>");
        delete roster;
        return;
    }
    // The roster never holds more than kReportMaxAgents, so these arrays cannot overflow.
    int32_t resolvedValues[kReportMaxAgents], medians[kReportMaxAgents], shares[kReportMaxAgents],
        reopens[kReportMaxAgents], csats[kReportMaxAgents];
    int32_t nMedian = 0, nShare = 0, nReopen = 0, nCsat = 0;
    for (int32_t i = 0; i < r.count; ++i) {
        RosterAgent& a = r.agents[i];
        FillFigures(data, &a);
        resolvedValues[i] = a.resolved;
        // The median is 64-bit but the list for MedianOfInts is 32-bit, so larger values are
        // clamped instead of wrapping to negative ones.
        if (a.median >= 0) medians[nMedian++] = a.median > INT32_MAX ? INT32_MAX : (int32_t)a.median;
        if (a.share >= 0) shares[nShare++] = a.share;
        if (a.reopenTenths >= 0) reopens[nReopen++] = a.reopenTenths;
        if (a.csatTenths >= 0) csats[nCsat++] = a.csatTenths;
    }
    // Agents without figures enter this median with 0 resolved; the other medians leave unknown
    // values out and may rest on fewer agents.
    int32_t teamResolved = MedianOfInts(resolvedValues, r.count);
    int32_t teamMedian = MedianOfInts(medians, nMedian);
    int32_t teamShare = MedianOfInts(shares, nShare);
    int32_t teamReopen = MedianOfInts(reopens, nReopen);
    int32_t teamCsat = MedianOfInts(csats, nCsat);
    // A second pass, because the team median is known only after all agents have been through the
    // first.
    for (int32_t i = 0; i < r.count; ++i) r.agents[i].verdict = VerdictOf(r.agents[i], teamMedian);

    // Coach, then recognize, then on track; more resolved first within each.
    int32_t order[kReportMaxAgents];
    bool taken[kReportMaxAgents] = {false};
    static const int32_t kRank[3] = {0, 1, 2};
    // Selection sort into order, so the agents themselves do not move. On a full tie the strict
    // comparisons keep roster order: coach with 5, recognize with 9 and coach with 8 give the
    // indices 2, 0, 1.
    for (int32_t pos = 0; pos < r.count; ++pos) {
        int32_t best = -1;
        for (int32_t i = 0; i < r.count; ++i) {
            if (taken[i]) continue;
            if (best < 0 || kRank[r.agents[i].verdict] < kRank[r.agents[best].verdict] ||
                (r.agents[i].verdict == r.agents[best].verdict && r.agents[i].resolved > r.agents[best].resolved))
                best = i;
        }
        // best is valid in each round, since before round pos only pos of the count agents are
        // taken.
        taken[best] = true;
        order[pos] = best;
    }

    // One buffer for all names, lent to Digest and AgentRow and released after the last row.
    TextBuffer scratch = {};
    if (!print) DeptChips(out, store, r);
    Digest(out, store, r, &scratch);
    out->AppendCStr("<table class=\"om-table ag-tbl\"><thead><tr><th>Agent</th><th>Solved</th><th>Avg first "
                    "response</th><th>SLA &middot; target 90%</th><th>CSAT</th><th>QA &middot; target "
                    "85</th><th>Reopens</th><th>Verdict</th>");
    if (!print) out->AppendCStr("<th></th>");
    out->AppendCStr("</tr></thead><tbody>");
    KBArticleRowList articles;
    // Initialized even without a store, so that the loops in AgentRow and the free below work on
    // an empty list.
    InitRowList(&articles);
    // Loaded once for the whole table; AgentRow picks out each agent's articles by author.
    if (store) store->ListKBArticles(0, 1, 1, nullptr, &articles);
    for (int32_t pos = 0; pos < r.count; ++pos)
        AgentRow(out, store, data, r.agents[order[pos]], &articles, print, &scratch);
    FreeKBArticleRowList(&articles);
    scratch.Release();

    ReportAppendF(out,
                  "<tr class=\"ag-medrow\"><td>Team median</td><td class=\"om-tnum\">%d</td><td class=\"om-tnum\">",
                  teamResolved < 0 ? 0 : teamResolved);
    RenderReportDuration(out, teamMedian);
    out->AppendCStr("</td><td class=\"om-tnum\">");
    if (teamShare >= 0)
        ReportAppendF(out, "%d%%", teamShare);
    else
        out->AppendCStr("&mdash;");
    out->AppendCStr("</td><td class=\"om-tnum\">");
    AppendTenths(out, teamCsat, "");
    out->AppendCStr("</td><td class=\"om-tnum\">&mdash;</td><td class=\"om-tnum\">");
    AppendTenths(out, teamReopen, "%");
    // The number of cells must match the header, which has one column more on screen than in
    // print.
    out->AppendCStr(print ? "</td><td></td></tr>" : "</td><td></td><td></td></tr>");
    out->AppendCStr(
        "</tbody></table><p class=\"rp-foot\">Evaluations combine each agent's work across the departments you "
        "supervise; the department chips filter the roster (figures stay each agent's overall). Deltas compare to the "
        "prior period. First-response SLA below 90% and reopens above 6% show in red. Verdicts are suggested from "
        "first-response SLA, reopens and response time. CSAT is the 1&ndash;10 rating requesters give via the link in "
        "closure emails, attributed to the resolving agent. QA is shown for completeness but is not yet captured (no "
        "audit rubric in this system). Service-wide reporting is in the other report sections.</p></div>");
    delete roster;
}
