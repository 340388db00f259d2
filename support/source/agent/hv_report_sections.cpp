// hv_report_sections.cpp - the section table and six of the seven section
// renderers (overview, service, satisfaction, demand, team, issues); the agent
// evaluations have their own file.
#include "agent/hv_report_sections.h"

#include <string.h>

#include "agent/hv_agent_permissions.h"
#include "agent/hv_agent_text.h"
#include "agent/hv_report_data.h"
#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "web/hv_page_answers.h"

// Turns a filled report record into HTML panels, and supplies the verdict levels and agent ranking
// used around them. RenderReportSection picks a section function by key, and that function calls
// chart and table helpers which append to the same buffer in reading order. Several helpers open
// elements that their caller must close, so the order of appends is the structure of the page.
// Figures come from the record, except that department counts, articles and names are looked up
// through the store while rendering. The first entry of the table is the section shown at the
// start.
const ReportSectionInfo kReportSections[kReportSectionCount] = {
    {"overview", "Overview", "What changed &amp; key numbers"},
    {"service", "Service Performance", "Are we keeping up?"},
    {"csat", "Customer Satisfaction", "How do customers feel?"},
    {"demand", "Demand &amp; Forecasting", "Where is the work coming from?"},
    {"team", "Team Performance", "How is the team doing?"},
    {"ageval", "Agent evaluation", "How is each of my agents doing?"},
    {"issues", "Issues to Address", "What to fix next"},
};

namespace {

// Shown inside an already open panel when the ticket list for the department bars cannot be read,
// so the rest of the report still appears.
const char kLoadFailed[] =
    "<div class=\"om-empty\" style=\"padding:10px 0\">The report could not be loaded - please try again.</div>";
// Shared by the workload panel and the issue list, so both call an agent overloaded at the same
// count. The workload bar multiplies by 10 to get a percentage, which is right only for a limit of
// 10.
const int32_t kWorkingLimit = 10;

const char* Plural(int64_t n)
{
    return n == 1 ? "" : "s";
}

// Leaves the panel div open, and the caller must append the closing tag. A negative chip level
// means no chip, while 0 still draws one; a null sub omits the line below the heading. Title and
// sub are inserted as HTML without escaping.
void PanelOpen(TextBuffer* out, const char* title, int32_t chipLevel, const char* sub, const char* extraClass = "")
{
    ReportAppendF(out, "<div class=\"rp-panel%s%s\"><div class=\"rp-panel-head\"><h3 class=\"rp-panel-ttl\">%s</h3>",
                  extraClass[0] ? " " : "", extraClass, title);
    if (chipLevel >= 0) RenderReportChip(out, chipLevel);
    out->AppendCStr("</div>");
    if (sub) ReportAppendF(out, "<p class=\"rp-sub\">%s</p>", sub);
}

// A chart height: value x 100 / max, drawn at 3 % when the value is above 0 but smaller.
int32_t BarHeight(int64_t value, int64_t max)
{
    // Stops a zero maximum from being used as divisor and gives empty buckets no bar at all.
    // Otherwise 1 of 200 works out at 0 and is lifted to 3 so that it stays visible, and 50 of 200
    // gives 25.
    if (max <= 0 || value <= 0) return 0;
    int64_t h = value * 100 / max;
    if (h < 3) h = 3;
    return h > 100 ? 100 : (int32_t)h;
}

// A whole percentage that is cut, not rounded, so 2 of 3 is 66 and 179 of 200 is 89. An empty
// total gives 0, so callers that want to show a dash must test the total themselves.
int32_t Share(int64_t part, int64_t total)
{
    return total > 0 ? (int32_t)(part * 100 / total) : 0;
}

// Writes two or three sentences: the one on first responses is left out when none were measured,
// while the ticket counts and the aged backlog are stated in every case.
void Digest(TextBuffer* out, const ReportData* d)
{
    // Widened before the subtraction. A minus sign comes from the number itself, so only zero and
    // positive differences get a plus put in front: 12 after 9 reads +3, 9 after 12 reads -3.
    long diff = (long)d->created - d->createdPrior;
    out->AppendCStr("<div class=\"rp-digest\"><h3>What changed</h3><ul>");
    ReportAppendF(out, "<li>%d ticket%s created this period (%s%ld vs the prior %d days), %d resolved.</li>",
                  d->created, Plural(d->created), diff >= 0 ? "+" : "", diff, d->days, d->resolved);
    if (d->frMeasured > 0) {
        ReportAppendF(out, "<li>First response met the SLA target %d%% of the time; median first response was ",
                      Share(d->frWithin, d->frMeasured));
        RenderReportDuration(out, d->medianFirstResponse);
        out->AppendCStr(".</li>");
    }
    // The last of the four idle groups holds the open tickets without an update for more than 7
    // days, matching the labels in BacklogAge.
    if (d->openByIdle[3] == 0)
        out->AppendCStr("<li>No open tickets have aged past 7 days.</li>");
    else
        ReportAppendF(out, "<li>%d open ticket%s aged past 7 days &mdash; the backlog needs attention.</li>",
                      d->openByIdle[3], Plural(d->openByIdle[3]));
    out->AppendCStr("</ul></div>");
}

// Opens two elements, the card and its value. The caller closes the value first, may then add a
// delta or a sub line, and closes the card last.
void KpiOpen(TextBuffer* out, const char* label)
{
    ReportAppendF(out, "<div class=\"rp-kpi\"><div class=\"rp-kpi-label\">%s</div><div class=\"rp-kpi-val om-tnum\">",
                  label);
}

void KpiSub(TextBuffer* out, const char* sub)
{
    ReportAppendF(out, "<div class=\"rp-kpi-sub\">%s</div>", sub);
}

// Six cards in a fixed order. A card whose base count is zero shows a dash or a note, not a rate
// worked out from nothing.
void KpiRow(TextBuffer* out, const ReportData* d)
{
    out->AppendCStr("<div class=\"rp-kpirow\">");
    KpiOpen(out, "New tickets");
    ReportAppendF(out, "%d</div>", d->created);
    RenderKpiDelta(out, d->days, d->created, d->createdPrior, false);
    out->AppendCStr("</div>");
    KpiOpen(out, "Solved");
    ReportAppendF(out, "%d</div>", d->resolved);
    RenderKpiDelta(out, d->days, d->resolved, d->resolvedPrior, true);
    out->AppendCStr("</div>");
    KpiOpen(out, "First-response SLA");
    if (d->frMeasured > 0)
        ReportAppendF(out, "%d%%", Share(d->frWithin, d->frMeasured));
    else
        out->AppendCStr("&mdash;");
    out->AppendCStr("</div>");
    KpiSub(out, "within the SLA target");
    out->AppendCStr("</div>");
    KpiOpen(out, "Median first response");
    RenderReportDuration(out, d->medianFirstResponse);
    out->AppendCStr("</div>");
    // Both periods need a median, as a negative one stands for no value and would give a
    // meaningless change. The values are turned from seconds into minutes before they are
    // compared.
    if (d->medianFirstResponse >= 0 && d->medianFirstResponsePrior >= 0)
        RenderKpiDelta(out, d->days, d->medianFirstResponse / 60, d->medianFirstResponsePrior / 60, false);
    out->AppendCStr("</div>");
    KpiOpen(out, "CSAT");
    RenderAverageTenths(out, d->ratingSum, d->ratingCount);
    out->AppendCStr("</div>");
    if (d->ratingCount == 0)
        KpiSub(out, "no surveys yet");
    else
        ReportAppendF(out, "<div class=\"rp-kpi-sub\">%d survey%s</div>", d->ratingCount, Plural(d->ratingCount));
    out->AppendCStr("</div>");
    KpiOpen(out, "Reopen rate");
    if (d->created > 0)
        RenderRate(out, d->reopened, d->created);
    else
        out->AppendCStr("&mdash;");
    out->AppendCStr("</div>");
    KpiSub(out, "closed, then reopened");
    out->AppendCStr("</div></div>");
}

void FlowChart(TextBuffer* out, const ReportData* d)
{
    PanelOpen(out, "Created vs. solved", -1, nullptr);
    out->AppendCStr("<div class=\"rp-legend\"><span class=\"rp-key rp-key--c\">Created</span><span class=\"rp-key "
                    "rp-key--s\">Solved</span></div><div class=\"rp-flow\">");
    // Created and solved share one maximum, so the two bars of a bucket can be compared with each
    // other as well as across the chart. With maximum 20, 10 created and 5 solved give heights of
    // 50 and 25. If everything is zero, BarHeight draws no bars.
    int64_t max = 0;
    for (int32_t i = 0; i < d->bucketCount; ++i) {
        if (d->bucketCreated[i] > max) max = d->bucketCreated[i];
        if (d->bucketResolved[i] > max) max = d->bucketResolved[i];
    }
    for (int32_t i = 0; i < d->bucketCount; ++i) {
        ReportAppendF(
            out,
            "<div class=\"rp-flow-col\"><div class=\"rp-flow-bars\"><div class=\"rp-flow-bar rp-flow-bar--c\" "
            "style=\"height:%d%%\"><span class=\"om-tnum\">%d</span></div><div class=\"rp-flow-bar "
            "rp-flow-bar--s\" style=\"height:%d%%\"><span class=\"om-tnum\">%d</span></div></div>"
            "<div class=\"rp-flow-lbl\">",
            BarHeight(d->bucketCreated[i], max), d->bucketCreated[i], BarHeight(d->bucketResolved[i], max),
            d->bucketResolved[i]);
        RenderBucketLabel(out, d, i);
        out->AppendCStr("</div></div>");
    }
    out->AppendCStr("</div></div>");
}

void SlaChart(TextBuffer* out, const ReportData* d)
{
    PanelOpen(out, "First-response SLA compliance", d->flagService, "Bars below the 90% target are red.");
    out->AppendCStr("<div class=\"rp-slachart\">");
    for (int32_t i = 0; i < d->bucketCount; ++i) {
        // A bucket without measured replies shows a dash and keeps the neutral good class, so a
        // quiet day does not look like a missed target. A measured bucket turns bad below 90;
        // exactly 90 is still good.
        bool measured = d->bucketMeasured[i] > 0;
        int32_t value = measured ? Share(d->bucketWithin[i], d->bucketMeasured[i]) : 0;
        out->AppendCStr("<div class=\"rp-slacol\"><div class=\"rp-slaval om-tnum\">");
        if (measured)
            ReportAppendF(out, "%d%%", value);
        else
            out->AppendCStr("&mdash;");
        // The height is taken against a fixed 100, not the highest bucket, because the value is
        // already a percentage and the target is the same for each column.
        ReportAppendF(out, "</div><div class=\"rp-slabar %s\" style=\"height:%d%%\"></div><div class=\"rp-slalbl\">",
                      measured && value < 90 ? "rp-slabar--bad" : "rp-slabar--good", BarHeight(value, 100));
        RenderBucketLabel(out, d, i);
        out->AppendCStr("</div></div>");
    }
    out->AppendCStr("</div><div class=\"rp-target\">Target 90%</div></div>");
}

// Scales the columns against the largest backlog of the period and highlights the last bucket as
// the current one.
void BacklogChart(TextBuffer* out, const ReportData* d)
{
    PanelOpen(out, "Backlog trend &mdash; open at period end", 0, "The level the created-vs-solved flow adds up to.");
    int64_t max = 0;
    for (int32_t i = 0; i < d->bucketCount; ++i)
        if (d->bucketBacklog[i] > max) max = d->bucketBacklog[i];
    out->AppendCStr("<div class=\"rp-slachart\">");
    for (int32_t i = 0; i < d->bucketCount; ++i) {
        ReportAppendF(out,
                      "<div class=\"rp-slacol\"><div class=\"rp-slaval om-tnum\">%d</div><div class=\"rp-slabar "
                      "rp-slabar--neutral%s\" style=\"height:%d%%\"></div><div class=\"rp-slalbl\">",
                      d->bucketBacklog[i], i == d->bucketCount - 1 ? " rp-slabar--now" : "",
                      BarHeight(d->bucketBacklog[i], max));
        RenderBucketLabel(out, d, i);
        out->AppendCStr("</div></div>");
    }
    out->AppendCStr("</div></div>");
}

// One ticket past 7 days is enough to raise the chip to watch and to mark the last bar. The order
// of the labels must follow the order of openByIdle.
void BacklogAge(TextBuffer* out, const ReportData* d)
{
    PanelOpen(out, "Backlog age &mdash; right now", d->openByIdle[3] > 0 ? 1 : 0, nullptr);
    ReportAppendF(out, "<p class=\"rp-sub\">%d open ticket%s in the queue.</p>", d->openNow, Plural(d->openNow));
    static const char* const kLabels[4] = {"Under 24 hours", "1 - 3 days", "3 - 7 days", "Over 7 days"};
    int64_t max = 0;
    for (int32_t i = 0; i < 4; ++i)
        if (d->openByIdle[i] > max) max = d->openByIdle[i];
    for (int32_t i = 0; i < 4; ++i) {
        char value[16];
        snprintf(value, sizeof value, "%d", d->openByIdle[i]);
        // Widths are relative to the fullest group, not to the total: with 4, 8, 2 and 1 tickets
        // the bars are 50, 100, 25 and 12 percent wide. An empty queue has a maximum of 0 and
        // skips the division.
        RenderReportBar(out, kLabels[i], value, max > 0 ? d->openByIdle[i] * 100 / max : 0,
                        i == 3 ? "rp-fill--bad" : "rp-fill--neutral", i == 3 && d->openByIdle[3] > 0);
    }
    if (d->hasOldest) {
        out->AppendCStr("<p class=\"rp-foot\">Oldest open: ");
        // Prefers the ticket's tag, which is escaped as it is text from the record, and falls back
        // to the number when the tag is empty.
        if (d->oldestTag[0])
            AppendHtmlEscaped(out, d->oldestTag);
        else
            ReportAppendF(out, "#%llu", (unsigned long long)d->oldestQid);
        out->AppendCStr(" &mdash; ");
        RenderReportDuration(out, d->now - d->oldestLastUpdated);
        out->AppendCStr(" since the last update.</p>");
    }
    out->AppendCStr("</div>");
}

// Shows the overall median and p90, then one bar for each priority in the record. The store is
// needed only for priority names and may be null.
void TimeToResolve(TextBuffer* out, const ReportData* d, SupportStore* store)
{
    PanelOpen(out, "Time to resolve", 0, "p90 = 9 in 10 tickets resolve faster than this.");
    out->AppendCStr("<div class=\"rp-bignums\"><div class=\"rp-bignum\"><div class=\"rp-bignum-val om-tnum\">");
    RenderReportDuration(out, d->medianResolution);
    out->AppendCStr("</div><div class=\"rp-bignum-cap\">median</div></div><div class=\"rp-bignum\"><div "
                    "class=\"rp-bignum-val om-tnum\">");
    RenderReportDuration(out, d->p90Resolution);
    out->AppendCStr("</div><div class=\"rp-bignum-cap\">p90</div></div></div>");
    int64_t maxP90 = 0;
    // The slowest p90 sets the scale for all priorities. If it is 10 hours, a priority with a p90
    // of 5 hours and a median of 2 gets a bar 50 percent wide with its tick at 20 percent.
    for (int32_t i = 0; i < d->priorityCount; ++i)
        if (d->priorities[i].p90 > maxP90) maxP90 = d->priorities[i].p90;
    for (int32_t i = 0; i < d->priorityCount; ++i) {
        const ReportPriority& p = d->priorities[i];
        const char* name = "Priority";
        // The record holds only the priority id, so the name is searched in the store's list. An
        // id that is not found there, or a null store, keeps the general word Priority. The name
        // stays owned by the list row.
        for (const PriorityRowNode* row = store ? store->priorityList.first : nullptr; row; row = row->next)
            if (row->priorityid == p.priorityid) {
                name = row->name.CStr();
                break;
            }
        out->AppendCStr("<div class=\"rp-ttr\"><div class=\"rp-ttr-top\"><span class=\"rp-ttr-name\">");
        AppendHtmlEscaped(out, name);
        out->AppendCStr("</span><span class=\"rp-ttr-val om-tnum\">");
        RenderReportDuration(out, p.median);
        out->AppendCStr(" &middot; ");
        RenderReportDuration(out, p.p90);
        ReportAppendF(
            out,
            "</span></div><div class=\"rp-ttr-track\"><span class=\"rp-ttr-fill\" style=\"width:%d%%\"></span>"
            "<span class=\"rp-ttr-tick\" style=\"left:%d%%\"></span></div></div>",
            maxP90 > 0 ? (int)(p.p90 * 100 / maxP90) : 0, maxP90 > 0 ? (int)(p.median * 100 / maxP90) : 0);
    }
    ReportAppendF(out, "<p class=\"rp-foot\">%s</p></div>",
                  d->priorityCount > 0 ? "Bar reaches p90; the tick marks the median."
                                       : "No resolutions recorded in this period yet.");
}

// Leaves both the row and its value span open; the caller appends the value and then closes the
// span and the div.
void StatRow(TextBuffer* out, const char* label, bool bad)
{
    ReportAppendF(out,
                  "<div class=\"rp-statrow%s\"><span class=\"rp-stat-label\">%s</span><span class=\"rp-stat-val "
                  "om-tnum\">",
                  bad ? " rp-statrow--bad" : "", label);
}

void HeatTable(TextBuffer* out, const ReportData* d)
{
    PanelOpen(out, "Busiest hours", -1, "New tickets per weekday and hour in this period. Darker = busier.");
    out->AppendCStr("<table class=\"rp-heat\"><caption class=\"om-sr-only\">New tickets by weekday and "
                    "hour</caption><thead><tr><th scope=\"col\"></th>");
    // Writes nine column heads, 8a to 4p, with noon as 12p and 13 as 1p. The cells below are
    // counted by kReportHeatHours, so that constant and this range have to change together.
    for (int32_t h = 8; h <= 16; ++h)
        ReportAppendF(out, "<th scope=\"col\" class=\"rp-heat-hr\">%d%s</th>", h > 12 ? h - 12 : h, h < 12 ? "a" : "p");
    out->AppendCStr("</tr></thead><tbody>");
    // Indexed by the day loop, so kReportHeatDays must not grow beyond these five names.
    static const char* const kDays[5] = {"Mon", "Tue", "Wed", "Thu", "Fri"};
    for (int32_t day = 0; day < kReportHeatDays; ++day) {
        ReportAppendF(out, "<tr><th scope=\"row\">%s</th>", kDays[day]);
        for (int32_t h = 0; h < kReportHeatHours; ++h) {
            int64_t n = d->heat[day][h];
            int64_t level = 0;
            if (d->heatMax > 0) {
                // Rounds n x 4 / heatMax up, spreading the counts over shades 1 to 4. With a
                // maximum of 10, a count of 3 gives (10 + 12 - 1) / 10 = 2 and a count of 10 gives
                // 4. The lines after it hold the result in range and keep shade 0 for empty hours.
                level = (d->heatMax + n * 4 - 1) / d->heatMax;
                if (level > 4) level = 4;
                if (n > 0 && level < 1) level = 1;
                if (n == 0) level = 0;
            }
            ReportAppendF(out, "<td class=\"rp-heat-c rp-heat-%d\">%d</td>", (int)level, (int)n);
        }
        out->AppendCStr("</tr>");
    }
    out->AppendCStr("</tbody></table></div>");
}

// Counts the tickets of the period by department while rendering, as the record holds no such
// figures. Only tickets this viewer may see are counted, so two agents can get different bars for
// the same period.
void DepartmentBars(TextBuffer* out, const ReportData* d, SupportStore* store, uint64_t viewer)
{
    PanelOpen(out, "What tickets are about", -1, "New tickets this period by department.");
    QueryRowList tickets;
    // The list is initialised before the first test because the failure branch frees it too, even
    // when the store was null and the query never ran.
    InitRowList(&tickets);
    if (!store || store->ListUnmergedTicketsForReport(&tickets) < 0) {
        out->AppendCStr(kLoadFailed);
        out->AppendCStr("</div>");
        FreeQueryRowList(&tickets);
        return;
    }
    // Two parallel arrays: counts[i] belongs to depts[i]. The entries point into the store's
    // department list and are not owned here. Only active departments are entered, and the loop
    // stops at 256 to stay within the arrays.
    int32_t counts[256];
    const DeptRowNode* depts[256];
    int32_t n = 0;
    for (const DeptRowNode* dept = store->deptList.first; dept && n < 256; dept = dept->next) {
        if (dept->isnotactive) continue;
        depts[n] = dept;
        counts[n++] = 0;
    }
    for (const QueryRowNode* t = tickets.first; t; t = t->next) {
        // The date is compared first, so the permission check runs only for tickets from the
        // period. A ticket whose department is not among those collected is not counted anywhere.
        if (t->adddate < d->periodStart || !CanViewTicket(store, t, viewer)) continue;
        for (int32_t i = 0; i < n; ++i)
            if (depts[i]->deptid == t->deptid) {
                counts[i]++;
                break;
            }
    }
    FreeQueryRowList(&tickets);
    int32_t max = 0;
    for (int32_t i = 0; i < n; ++i)
        if (counts[i] > max) max = counts[i];
    for (int32_t i = 0; i < n; ++i) {
        // Departments without tickets get no bar. This also keeps the division below valid, since
        // a count above 0 means that max is above 0.
        if (counts[i] == 0) continue;
        char value[16];
        snprintf(value, sizeof value, "%d", counts[i]);
        RenderReportBar(out, depts[i]->deptname.CStr(), value, (int64_t)counts[i] * 100 / max, "rp-fill--neutral",
                        false);
    }
    if (max == 0) out->AppendCStr("<div class=\"om-empty\" style=\"padding:10px 0\">No tickets in this period.</div>");
    out->AppendCStr("</div>");
}

// Channel 0 is the web form and channel 1 is email, so the names must stay in the order of the
// record's channel array.
void ChannelTable(TextBuffer* out, const ReportData* d)
{
    PanelOpen(out, "Channels", d->flagDemand, nullptr);
    out->AppendCStr("<table class=\"om-table rp-table\"><thead><tr><th>Channel</th><th>New</th><th>First "
                    "reply</th><th>FCR</th><th>CSAT</th></tr></thead><tbody>");
    static const char* const kNames[2] = {"Web form", "Email"};
    for (int32_t c = 0; c < 2; ++c) {
        const ReportChannel& ch = d->channels[c];
        // 14400 seconds are four hours; a median above that turns the cell red, while exactly four
        // hours does not. A missing, negative median stays unmarked.
        ReportAppendF(out, "<tr><td>%s</td><td class=\"om-tnum\">%d</td><td class=\"om-tnum%s\">", kNames[c],
                      ch.created, ch.medianFirstResponse > 14400 ? " rp-cell--bad" : "");
        RenderReportDuration(out, ch.medianFirstResponse);
        // Share answers 0 when the channel has no resolved tickets, so this column reads 0% in
        // that case and not a dash.
        ReportAppendF(out, "</td><td class=\"om-tnum\">%d%%</td><td class=\"om-tnum\">",
                      Share(ch.oneTouch, ch.cohortResolved));
        RenderAverageTenths(out, ch.ratingSum, ch.ratingCount);
        out->AppendCStr("</td></tr>");
    }
    out->AppendCStr("</tbody></table><p class=\"rp-foot\">FCR = first-contact resolution (solved with a single agent "
                    "reply).</p></div>");
}

// Lists up to three articles with the most views. A null store leaves the list empty and leads to
// the note that there are no articles.
void KnowledgePanel(TextBuffer* out, SupportStore* store)
{
    PanelOpen(out, "Knowledge base", -1, "Most-viewed published articles &mdash; strong articles deflect tickets.");
    KBArticleRowList articles;
    InitRowList(&articles);
    if (store) store->ListKBArticles(0, 1, 1, nullptr, &articles);
    const KBArticleRowNode* top[3] = {nullptr, nullptr, nullptr};
    for (const KBArticleRowNode* a = articles.first; a; a = a->next) {
        // Inserts each article into a sorted list of three, moving smaller entries down and
        // dropping the fourth. Views of 5, 9 and 7 give first 5, then 9 5, then 9 7 5. On a tie
        // the article met earlier keeps its place.
        for (int32_t i = 0; i < 3; ++i) {
            if (top[i] && top[i]->viewcount >= a->viewcount) continue;
            for (int32_t k = 2; k > i; --k) top[k] = top[k - 1];
            top[i] = a;
            break;
        }
    }
    if (!top[0]) out->AppendCStr("<div class=\"om-empty\">No published articles yet.</div>");
    for (int32_t i = 0; i < 3 && top[i]; ++i) {
        out->AppendCStr("<div class=\"rp-kbrow\"><span class=\"rp-kbtitle\">");
        AppendHtmlEscaped(out, top[i]->title.CStr());
        ReportAppendF(out, "</span><span class=\"rp-kbviews om-tnum\">%llu views</span></div>",
                      (unsigned long long)top[i]->viewcount);
    }
    // The top entries point into this list, so it may be freed only after their titles have been
    // written.
    FreeKBArticleRowList(&articles);
    out->AppendCStr("</div>");
}

// Open tickets alone are enough, so an agent who solved and answered nothing in the period is
// still listed while holding work.
bool AgentActive(const ReportAgent& a)
{
    return a.resolved > 0 || a.replies > 0 || a.openAssigned > 0;
}

// One line of the issue list. Level 2 is action needed and 1 is watch. The key drives the evidence
// button on screen, and the title names the same section in print, where a button is of no use.
// All strings are literals, so nothing is freed.
struct IssueItem {
    int32_t level;
    const char* action;
    const char* why;
    const char* key;
    const char* title;
};

}  // namespace

// Gives 0, 1 for watch or 2 for action. An unknown key gives 0, as does the overview, which has no
// flag of its own. The key must not be null, because it goes straight to strcmp.
int32_t ReportSectionLevel(const ReportData* d, const char* key)
{
    if (!strcmp(key, "service")) return d->flagService;
    if (!strcmp(key, "csat")) return d->flagCsat;
    if (!strcmp(key, "demand")) return d->flagDemand;
    if (!strcmp(key, "team")) return d->flagTeam;
    if (!strcmp(key, "ageval")) return d->flagAgeval;
    if (!strcmp(key, "issues")) {
        int32_t level = d->flagService;
        // The issue section takes the worst of the service, satisfaction, demand and team flags:
        // 1, 0, 2 and 1 give 2. The evaluation flag is not part of it.
        for (int32_t v : {d->flagCsat, d->flagDemand, d->flagTeam})
            if (v > level) level = v;
        return level;
    }
    return 0;
}

// Agents of the table that resolved, replied or hold open tickets, by resolved
// count, highest first (an earlier agent wins a tie).
int32_t RankActiveAgents(const ReportData* d, int32_t order[kReportMaxAgents])
{
    // Fills order with indexes into the agent table, not agent ids, and returns how many were
    // written. The caller's array needs kReportMaxAgents places, since every agent may be active.
    int32_t n = 0;
    for (int32_t i = 0; i < d->agentCount; ++i)
        if (AgentActive(d->agents[i])) order[n++] = i;
    for (int32_t i = 1; i < n; ++i) {
        int32_t v = order[i], k = i;
        // An insertion sort whose strict comparison keeps equal agents in table order. Solved
        // counts of 3, 0 and 5 for active agents 0, 1 and 2 give the order 2, 0, 1.
        while (k > 0 && d->agents[order[k - 1]].resolved < d->agents[v].resolved) {
            order[k] = order[k - 1];
            --k;
        }
        order[k] = v;
    }
    return n;
}

void RenderReportOverview(TextBuffer* out, const ReportData* d)
{
    Digest(out, d);
    KpiRow(out, d);
    FlowChart(out, d);
}

// Goes from the rate of answers over the backlog to the time taken. Only the last panel needs the
// store, for priority names.
void RenderReportService(TextBuffer* out, const ReportData* d, SupportStore* store)
{
    SlaChart(out, d);
    BacklogChart(out, d);
    BacklogAge(out, d);
    TimeToResolve(out, d, store);
}

// Three panels: ratings, touches per ticket and reopened tickets. The first falls back to a note
// when there were no surveys, the last when no tickets were created.
void RenderReportCsat(TextBuffer* out, const ReportData* d)
{
    PanelOpen(out, "CSAT", d->flagCsat, nullptr);
    if (d->ratingCount == 0) {
        out->AppendCStr("<div class=\"om-empty\" style=\"padding:14px 0\">No satisfaction surveys recorded in this "
                        "period.</div>");
    } else {
        out->AppendCStr("<div class=\"rp-csat-big om-tnum\">");
        RenderAverageTenths(out, d->ratingSum, d->ratingCount);
        ReportAppendF(out, " / 10</div><p class=\"rp-sub\">%d survey%s in this period.</p>", d->ratingCount,
                      Plural(d->ratingCount));
        int32_t pos = Share(d->ratingHigh, d->ratingCount), neu = Share(d->ratingMid, d->ratingCount);
        // The negative share is what remains of 100, so the three parts fill the bar despite the
        // cut decimals: one survey of each kind gives 33, 33 and 34. The test after it keeps a
        // width from going below zero.
        int32_t neg = 100 - pos - neu;
        if (neg < 0) neg = 0;
        ReportAppendF(out,
                      "<div class=\"rp-split\"><span class=\"rp-split-pos\" style=\"width:%d%%\"></span><span "
                      "class=\"rp-split-neu\" style=\"width:%d%%\"></span><span class=\"rp-split-neg\" "
                      "style=\"width:%d%%\"></span></div><div class=\"rp-legend\"><span class=\"rp-key "
                      "rp-key--pos\">%d%% positive</span><span class=\"rp-key rp-key--neu\">%d%% neutral</span><span "
                      "class=\"rp-key rp-key--neg\">%d%% negative</span></div>",
                      pos, neu, neg, pos, neu, neg);
    }
    out->AppendCStr("</div>");

    PanelOpen(out, "Touches per ticket", d->cohortMultiAssign > 0 ? 1 : 0, "How much back-and-forth resolution takes.");
    StatRow(out, "Avg replies to resolve", false);
    RenderAverageTenths(out, d->cohortReplySum, d->cohortReplyTickets);
    out->AppendCStr("</span></div>");
    StatRow(out, "Avg handoffs between agents", false);
    RenderAverageTenths(out, d->cohortAssignSum, d->cohortAssignTickets);
    out->AppendCStr("</span></div>");
    // Measured against the tickets with an assignment history, not against all created tickets,
    // and marked as bad once the share reaches a whole percent.
    int32_t transferred = Share(d->cohortMultiAssign, d->cohortAssignTickets);
    StatRow(out, "Transferred 2+ times", transferred > 0);
    ReportAppendF(out, "%d%%</span></div>", transferred);
    out->AppendCStr("<p class=\"rp-foot\">Repeated handoffs are the most common thread behind low-CSAT "
                    "surveys.</p></div>");

    PanelOpen(out, "Reopened tickets", d->reopened > 0 ? 1 : 0, nullptr);
    // Without created tickets there is no base for a rate, so a sentence takes the place of the
    // figures.
    if (d->created > 0) {
        ReportAppendF(out, "<p class=\"rp-statline\">%d of %d created tickets reopened (", d->reopened, d->created);
        RenderRate(out, d->reopened, d->created);
        out->AppendCStr(").</p>");
    } else {
        out->AppendCStr("<p class=\"rp-statline\">No tickets created in this period.</p>");
    }
    out->AppendCStr("<p class=\"rp-foot\">A ticket reopens when the requester replies after it was resolved &mdash; a "
                    "signal the first fix did not hold.</p></div>");
}

// The viewer matters only to the department bars here; the heat table and the channel figures are
// read from the record as they are.
void RenderReportDemand(TextBuffer* out, const ReportData* d, SupportStore* store, uint64_t viewer)
{
    HeatTable(out, d);
    DepartmentBars(out, d, store, viewer);
    ChannelTable(out, d);
    KnowledgePanel(out, store);
}

// Three panels: the ranked agent table, the current workload and the escalations. In print the
// switch between the whole team and just me is left out, and the rows of all active agents are
// written.
void RenderReportTeam(TextBuffer* out, const ReportData* d, SupportStore* store, uint64_t viewer, bool print)
{
    PanelOpen(out, "Agent performance", d->flagTeam, nullptr, "rp-agents");
    if (!print)
        out->AppendCStr("<div class=\"rp-toggle\" role=\"group\" aria-label=\"Agents shown\"><button type=\"button\" "
                        "class=\"om-btn om-btn--sm is-active\" data-rteam=\"team\" aria-pressed=\"true\">Whole "
                        "team</button><button type=\"button\" class=\"om-btn om-btn--sm\" data-rteam=\"me\" "
                        "aria-pressed=\"false\">Just me</button></div>");
    out->AppendCStr("<table class=\"om-table rp-table\"><thead><tr><th>Agent</th><th>Solved</th><th>Avg first "
                    "response</th><th>First-response SLA</th><th>CSAT</th></tr></thead><tbody>");
    int32_t order[kReportMaxAgents];
    int32_t n = RankActiveAgents(d, order);
    // One buffer serves the names in both the table and the workload list and is released once,
    // after the last use. Each call to AgentDisplayName is followed by the output of that name
    // before the next one.
    TextBuffer name = {};
    for (int32_t i = 0; i < n; ++i) {
        const ReportAgent& a = d->agents[order[i]];
        bool me = a.sid == viewer;
        AgentDisplayName(&name, store, a.sid);
        // The class tells the viewer's row from the others, in line with the team and me values on
        // the switch above.
        ReportAppendF(out, "<tr class=\"%s\"><td>", me ? "rp-me" : "rp-other");
        AppendHtmlEscaped(out, name.CStr());
        if (me) out->AppendCStr(" <span class=\"rp-you\">(you)</span>");
        ReportAppendF(out, "</td><td class=\"om-tnum\">%d</td><td class=\"om-tnum\">", a.resolved);
        RenderReportDuration(out, a.frMedian);
        out->AppendCStr("</td>");
        if (a.frMeasured > 0) {
            // The cut percentage is what gets compared with the target, so 179 of 200 is 89 and
            // red, and 180 of 200 is 90 and not.
            int32_t share = Share(a.frWithin, a.frMeasured);
            ReportAppendF(out, "<td class=\"om-tnum%s\">%d%%</td>", share < 90 ? " rp-cell--bad" : "", share);
        } else {
            out->AppendCStr("<td class=\"om-tnum\">&mdash;</td>");
        }
        out->AppendCStr("<td class=\"om-tnum\">");
        RenderAverageTenths(out, a.csatSum, a.csatCount);
        out->AppendCStr("</td></tr>");
    }
    if (n == 0) out->AppendCStr("<tr><td colspan=\"5\" class=\"om-empty\">No agent activity in this period.</td></tr>");
    out->AppendCStr("</tbody></table><p class=\"rp-foot\">First-response SLA below the 90% target appears in red. "
                    "Automation-closed tickets are excluded.</p></div>");

    // One agent at 10 or more open tickets sets the chip to action needed. This looks at the whole
    // agent table, not just the ranked ones.
    bool overLimit = false;
    for (int32_t i = 0; i < d->agentCount; ++i)
        if (d->agents[i].openAssigned >= kWorkingLimit) overLimit = true;
    PanelOpen(out, "Workload &mdash; right now", overLimit ? 2 : 0, nullptr);
    ReportAppendF(out, "<p class=\"rp-sub\">Open tickets per agent against a %d-ticket working limit.</p>",
                  kWorkingLimit);
    // Runs in table order and skips agents without open tickets, so the order can differ from the
    // performance table above.
    for (int32_t i = 0; i < d->agentCount; ++i) {
        const ReportAgent& a = d->agents[i];
        if (a.openAssigned <= 0) continue;
        AgentDisplayName(&name, store, a.sid);
        char value[32];
        snprintf(value, sizeof value, "%d / %d", a.openAssigned, kWorkingLimit);
        // The warning colour starts at 8, two tickets before the limit, so an agent at 8 or 9 is
        // marked while the chip can still show 0.
        bool warn = a.openAssigned >= 8;
        // Ten percent for each ticket, so 7 open tickets give 70 and the limit of 10 gives a full
        // bar.
        RenderReportBar(out, name.CStr(), value, (int64_t)a.openAssigned * 10,
                        warn ? "rp-fill--warn" : "rp-fill--neutral", warn);
    }
    if (d->openUnassigned > 0) {
        char value[16];
        snprintf(value, sizeof value, "%d", d->openUnassigned);
        // Unassigned tickets belong to nobody's limit, so they are listed with their count and a
        // bar of width 0.
        RenderReportBar(out, "Unassigned", value, 0, "rp-fill--muted", false);
    }
    name.Release();
    out->AppendCStr("</div>");

    PanelOpen(out, "Escalations", 0, "How often tickets are escalated.");
    StatRow(out, "Escalation rate", false);
    RenderRate(out, d->escalations, d->created);
    out->AppendCStr("</span></div>");
    StatRow(out, "Escalations this period", false);
    ReportAppendF(out, "%d</span></div>", d->escalations);
    out->AppendCStr("<p class=\"rp-foot\">Live escalations surface on the Dashboard under Needs review.</p></div>");
}

// Collects the findings first and prints them afterwards, so that they can be ordered by urgency
// no matter in which order the checks run.
void RenderReportIssues(TextBuffer* out, const ReportData* d, bool print)
{
    // At most five entries can be added, as the first two checks exclude each other. A new check
    // must keep the total within this array.
    IssueItem items[6];
    int32_t n = 0;
    bool overLimit = false;
    for (int32_t i = 0; i < d->agentCount; ++i)
        if (d->agents[i].openAssigned >= kWorkingLimit) overLimit = true;
    // An overloaded agent outranks waiting tickets: both ask for the same action, so only the more
    // urgent one is listed.
    if (overLimit)
        items[n++] = {2, "Rebalance the queue", "An agent is at or over the working limit while others have room.",
                      "team", "Team"};
    else if (d->openUnassigned > 0)
        items[n++] = {1, "Rebalance the queue", "Unassigned tickets are waiting to be picked up.", "team", "Team"};
    // Multiplying both sides avoids the cut of a division: 179 of 200 compares 17900 with 18000
    // and is listed. The 64-bit casts keep the products from overflowing, and the first test
    // leaves out periods without measured replies.
    if (d->frMeasured > 0 && (int64_t)d->frWithin * 100 < (int64_t)d->frMeasured * 90)
        items[n++] = {1, "Speed up first replies", "First-response SLA is below the 90% target for the period.",
                      "service", "Service Performance"};
    if (d->openByIdle[3] > 0)
        items[n++] = {2, "Clear the aged backlog", "Open tickets have aged past 7 days.", "service",
                      "Service Performance"};
    if (d->cohortMultiAssign > 0)
        items[n++] = {1, "Cut multi-agent handoffs",
                      "Some tickets are transferred two or more times, which tracks with lower CSAT.", "csat",
                      "Customer Satisfaction"};
    // The test for created tickets is needed because 0 >= 0 would otherwise report a problem in an
    // empty period.
    if (d->created > 0 && (int64_t)d->reopened * 100 >= (int64_t)d->created * 5)
        items[n++] = {1, "Make first fixes stick", "More than 1 in 20 created tickets reopened this period.", "csat",
                      "Customer Satisfaction"};
    PanelOpen(out, "Issues to Address", -1,
              "Every Watch and Action-needed verdict, most urgent first. \"See evidence\" opens the section behind "
              "it.");
    // One pass per level, action before watch. Within a level the entries keep the order of the
    // checks above. A new level would need this range widened, or its entries would not be shown.
    for (int32_t level = 2; level >= 1; --level) {
        for (int32_t i = 0; i < n; ++i) {
            if (items[i].level != level) continue;
            out->AppendCStr("<div class=\"rp-issue\">");
            RenderReportChip(out, level);
            ReportAppendF(out,
                          "<div class=\"rp-issue-main\"><div class=\"rp-issue-act\">%s</div><div "
                          "class=\"rp-issue-why\">%s</div></div>",
                          items[i].action, items[i].why);
            if (print)
                ReportAppendF(out, "<span class=\"rp-issue-ref\">&rarr; %s</span>", items[i].title);
            else
                ReportAppendF(out,
                              "<button type=\"button\" class=\"om-btn om-btn--sm om-btn--outline\" "
                              "data-rsec=\"%s\">See evidence</button>",
                              items[i].key);
            out->AppendCStr("</div>");
        }
    }
    if (n == 0)
        out->AppendCStr("<div class=\"om-empty\" style=\"padding:14px 0\">No Watch or Action-needed items right now "
                        "&mdash; everything is on target.</div>");
    out->AppendCStr("</div>");
}

// The single entry point for both HTML pages. The keys must match the section table; one that
// matches nothing adds no output, and the caller's heading then stands above an empty body. Store
// and viewer go only to the sections that use them.
void RenderReportSection(TextBuffer* out, const char* key, const ReportData* d, SupportStore* store, uint64_t viewer,
                         bool print)
{
    // Only these three are checked here. The store may be null, and the section functions that
    // look up priorities, departments or articles test for it themselves.
    if (!out || !key || !d) return;
    if (!strcmp(key, "overview"))
        RenderReportOverview(out, d);
    else if (!strcmp(key, "service"))
        RenderReportService(out, d, store);
    else if (!strcmp(key, "csat"))
        RenderReportCsat(out, d);
    else if (!strcmp(key, "demand"))
        RenderReportDemand(out, d, store, viewer);
    else if (!strcmp(key, "team"))
        RenderReportTeam(out, d, store, viewer, print);
    else if (!strcmp(key, "ageval"))
        RenderAgentEvaluations(out, d, store, viewer, print);
    else if (!strcmp(key, "issues"))
        RenderReportIssues(out, d, print);
}
