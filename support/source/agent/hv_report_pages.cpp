// hv_report_pages.cpp - the reports page (49), the printable report (54) and the
// CSV export (55). Each request computes a fresh ReportData; a page whose
// buffer failed is never sent truncated.
#include "agent/hv_report_pages.h"

#include <civetweb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "agent/hv_agent_text.h"
#include "agent/hv_report_data.h"
#include "agent/hv_report_sections.h"
#include "core/hv_text_buffer.h"
#include "platform/hv_clock.h"
#include "web/hv_agent_session.h"
#include "web/hv_page_answers.h"
#include "web/hv_page_dispatch.h"
#include "web/hv_web_request.h"

namespace {

// Three page handlers turn an agent's support figures into an HTML fragment, a printable document
// or a CSV download. A handler checks its page id, reads agent, store and period from the request,
// loads a heap-held report record, renders it into a text buffer and deletes the record before
// answering. Buffer failure is tested once, after rendering, so the render functions append
// without checking. Both HTML forms share the section renderers and differ there by the print
// flag. The fault flag is the only state kept between requests.
const uint32_t kReportsPage = 49;
const uint32_t kPrintPage = 54;
const uint32_t kCsvPage = 55;
// Sent as it stands by the CSV handler; the two HTML handlers carry the same sentence inside their
// own markup.
const char kLoadFailedText[] = "The report could not be loaded - please try again.";

// Atomic because the test hook writes it while request handlers may be reading it. It stays set
// until the hook is called with zero.
std::atomic<int> g_failPageBuffer{0};

// Valid only after ReadReportRequest returned true. The store pointer is borrowed from the request
// context, so nothing here frees it.
struct ReportRequest {
    SupportStore* store;
    uint64_t agentId;
    int32_t days;
};

// The period is a closed set of 7, 30 or 90 days, and everything else becomes 7: days=45 gives 7.
// strtol stops at the first non-digit, so days=30x still counts as 30, while a number too large
// for a long is clamped to the limit of the type and so ends as 7 too.
int32_t DaysOf(const WebRequest* request)
{
    const char* text = request->GetQueryValue("days");
    if (!text) return 7;
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    // An end pointer that has not moved means no digits were read, as with an empty value or plain
    // letters.
    if (end == text) return 7;
    return value == 30 || value == 90 ? (int32_t)value : 7;
}

// Returns false, with the output left unset, when the request has no session or no store; the
// handlers then answer that the session expired. The agent id comes from the session, not from the
// query string.
bool ReadReportRequest(const WebRequest* request, ReportRequest* out)
{
    if (!request->context.session || !request->context.store) return false;
    out->store = request->context.store;
    out->agentId = request->context.session->agentId;
    out->days = DaysOf(request);
    return true;
}

// Heap-held: the record is too large for a web-server thread's stack.
ReportData* LoadFor(const ReportRequest& r)
{
    ReportData* data = new (std::nothrow) ReportData;
    if (!data) return nullptr;
    // The clock is read once and both the current time and the local midnight derive from that
    // reading, so the two cannot fall on different days when a request runs across midnight.
    int64_t now = WallClockNow();
    LoadReportData(r.store, r.agentId, r.days, now, LocalMidnightOf(now), data);
    return data;
}

// To be called after rendering and before anything is sent. With the fault flag set the buffer is
// really put into its failed state, so a test goes through the same branch in the handler as a
// genuine failure.
bool BufferFailed(TextBuffer* page)
{
    if (g_failPageBuffer.load()) page->FailAndFree();
    return page->Failed();
}

// The body must end in a null character, because its length is taken with strlen. Each handler
// passes markup that suits its own kind of answer.
void AnswerSessionExpired(WebRequest* request, const char* body)
{
    request->SendHtml(body, (int)strlen(body));
}

// Builds a fragment without html, head or body elements: the heading with its period buttons and
// links, then the section navigation, then the section panels. The viewer id is passed through for
// sections that depend on who is looking.
void RenderReportsPage(TextBuffer* out, const ReportData* data, SupportStore* store, uint64_t viewer)
{
    out->AppendCStr("<div class=\"rp\"><div class=\"rp-head\"><div class=\"rp-head-l\"><h1>Reports</h1><p "
                    "class=\"rp-period\">");
    RenderReportPeriod(out, data);
    out->AppendCStr("</p></div><div class=\"rp-head-r\"><div class=\"rp-range\" role=\"group\" aria-label=\"Report "
                    "period\">");
    for (int32_t days : {7, 30, 90}) {
        // Compared with the period stored in the record, so the highlighted button matches the
        // figures shown, also when an odd query value fell back to 7.
        bool active = days == data->days;
        ReportAppendF(out,
                      "<button type=\"button\" class=\"om-btn om-btn--sm%s\" data-omreportdays=\"%d\" "
                      "aria-pressed=\"%s\">Last %d days</button>",
                      active ? " is-active" : "", days, active ? "true" : "false", days);
    }
    out->AppendCStr("</div>");
    // Both links carry the current period along: a 90-day view exports from /agent/55?days=90 and
    // prints from /agent/54?days=90.
    ReportAppendF(out,
                  "<a class=\"om-btn om-btn--sm om-btn--outline\" data-navauth data-navdl=\"helvn-report.csv\" "
                  "href=\"/agent/%u?days=%d\">Export CSV</a><a class=\"om-btn om-btn--sm om-btn--primary\" "
                  "data-navauth data-navnew href=\"/agent/%u?days=%d\" target=\"_blank\" rel=\"noopener\">Print to "
                  "PDF</a></div></div>",
                  kCsvPage, data->days, kPrintPage, data->days);
    out->AppendCStr("<div class=\"rp-body\"><nav class=\"rp-nav\" aria-label=\"Report sections\">");
    for (int32_t i = 0; i < kReportSectionCount; ++i) {
        const ReportSectionInfo& s = kReportSections[i];
        // The first entry, the overview, gets no verdict. For the others 0 means no dot, 1 a watch
        // dot, and 2 or more an action dot.
        int32_t level = i == 0 ? 0 : ReportSectionLevel(data, s.key);
        ReportAppendF(out,
                      "<button type=\"button\" class=\"rp-navitem%s\" data-rsec=\"%s\" data-rsecnav=\"%s\" "
                      "aria-pressed=\"%s\"><span class=\"rp-navhead\">",
                      i == 0 ? " is-active" : "", s.key, s.key, i == 0 ? "true" : "false");
        if (level > 0)
            ReportAppendF(out, "<span class=\"rp-dot %s\"></span>", level >= 2 ? "rp-dot--action" : "rp-dot--watch");
        // Title and question go in unescaped because the section table already holds them as HTML,
        // for example with &amp;amp; entities. Escaping here would show the entities as text.
        ReportAppendF(out, "%s</span><span class=\"rp-navq%s\">%s</span></button>", s.title,
                      level > 0 ? " rp-navq--ind" : "", s.question);
    }
    out->AppendCStr("<div class=\"rp-navlegend\"><span><span class=\"rp-dot rp-dot--watch\"></span>Watch</span><span>"
                    "<span class=\"rp-dot rp-dot--action\"></span>Action needed</span></div></nav>");
    out->AppendCStr("<div class=\"rp-content\">");
    // Every section is rendered into the one response and the first starts as active.
    // data-rsecpanel must repeat the key used by the navigation buttons, since that is what links
    // a button to its panel.
    for (int32_t i = 0; i < kReportSectionCount; ++i) {
        const ReportSectionInfo& s = kReportSections[i];
        ReportAppendF(out, "<div class=\"rp-sec%s\" data-rsecpanel=\"%s\"><h2 class=\"rp-secttl\">%s</h2>",
                      i == 0 ? " is-active" : "", s.key, s.title);
        RenderReportSection(out, s.key, data, store, viewer, false);
        out->AppendCStr("</div>");
    }
    out->AppendCStr("</div></div></div>");
}

// Each section starts a new sheet except the first, which stays under the title block. The
// break-inside rules keep a panel or card from being cut in two, and no-print hides the banner
// with the print button on paper. Break rules are given under both their current and older
// property names.
const char kPrintStyle[] =
    "<style>"
    "body{background:#fff;margin:0}"
    ".rpp{max-width:1000px;margin:0 auto;padding:24px}"
    ".rpp-page{break-before:page;page-break-before:always}"
    ".rpp-page.rpp-first{break-before:auto;page-break-before:auto}"
    ".rp-panel,.rp-digest,.ag-digest,.rp-kpirow,.rp-issue,.rp-kpi{break-inside:avoid;page-break-inside:avoid}"
    ".rpp-secttl{font-size:17px;font-weight:800;margin:0 0 2px}"
    ".rpp-secq{font-size:12.5px;color:#667085;margin:0 0 14px}"
    ".rpp-banner{display:flex;gap:16px;align-items:center;justify-content:space-between;padding:10px 14px;"
    "margin-bottom:18px;border:1px solid #d0d5dd;border-radius:8px;background:#f9fafb;font-size:13px}"
    ".rpp-titleblock{display:flex;justify-content:space-between;align-items:flex-end;margin-bottom:18px}"
    ".rpp-label{font-size:11px;letter-spacing:.08em;text-transform:uppercase;color:#667085}"
    ".rpp-gen{font-size:12px;color:#667085}"
    "@media print{.no-print{display:none!important}}"
    "@page{size:letter landscape;margin:0.5in}"
    "*{-webkit-print-color-adjust:exact;print-color-adjust:exact}"
    "</style>";

// A complete document with its own head and style sheet, unlike the reports view. It renders the
// same sections in the same order, but passes print as true so that they leave out interactive
// controls.
void RenderPrintPage(TextBuffer* out, const ReportData* data, SupportStore* store, uint64_t viewer)
{
    out->AppendCStr("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
                    "content=\"width=device-width, initial-scale=1\"><title>Support report</title><link "
                    "rel=\"stylesheet\" type=\"text/css\" href=\"/agent.css?v=63e3d6f0c2ee\">");
    out->AppendCStr(kPrintStyle);
    out->AppendCStr("</head><body><div class=\"om-root\"><div class=\"rpp\">");
    out->AppendCStr("<div class=\"rpp-banner no-print\"><span>Print-ready report &mdash; pages break at section "
                    "boundaries, sized for <b>letter landscape</b>. Choose \"Save as PDF\" in the print "
                    "dialog.</span><button type=\"button\" class=\"om-btn om-btn--primary\" "
                    "onclick=\"window.print()\">Print to PDF</button></div>");
    // Weekly is the fallback, which matches the 7 days that DaysOf gives for unlisted periods.
    const char* kind = data->days == 30 ? "Monthly" : data->days == 90 ? "Quarterly" : "Weekly";
    ReportAppendF(out,
                  "<div class=\"rpp-titleblock\"><div><div class=\"rpp-label\">Support reports</div><h1>%s report "
                  "&mdash; ",
                  kind);
    RenderReportPeriod(out, data);
    out->AppendCStr("</h1></div><div class=\"rpp-gen\">Generated ");
    AppendLocalTimeText(out, data->now, "%b %d, %Y %I:%M %p");
    out->AppendCStr("</div></div>");
    for (int32_t i = 0; i < kReportSectionCount; ++i) {
        const ReportSectionInfo& s = kReportSections[i];
        ReportAppendF(out, "<div class=\"rpp-page%s\"><h2 class=\"rpp-secttl\">%s</h2><p class=\"rpp-secq\">%s</p>",
                      i == 0 ? " rpp-first" : "", s.title, s.question);
        RenderReportSection(out, s.key, data, store, viewer, true);
        out->AppendCStr("</div>");
    }
    out->AppendCStr("</div></div></body></html>");
}

// The agent's display name as one CSV field: quoted, line breaks as blanks,
// quotes doubled.
void AppendCsvName(TextBuffer* out, const char* name)
{
    out->AppendChar('"');
    // Doubling a quote keeps it from ending the field early: Ann "AJ" Lee is written as "Ann
    // ""AJ"" Lee". A CR LF pair becomes two blanks, one for each character.
    for (const char* p = name; *p; ++p) {
        if (*p == '\r' || *p == '\n')
            out->AppendChar(' ');
        else if (*p == '"')
            out->Append("\"\"", 2);
        else
            out->AppendChar(*p);
    }
    out->AppendChar('"');
}

// Writes two tables into one file, separated by an empty line: first metric and value pairs, then
// one row per active agent. Lines end in CR LF.
void RenderCsv(TextBuffer* out, const ReportData* d, SupportStore* store)
{
    out->AppendCStr("Metric,Value\r\n");
    ReportAppendF(out, "Period days,%d\r\nCreated,%d\r\nSolved,%d\r\nReplies,%d\r\nReopened,%d\r\nOpen now,%d\r\n",
                  d->days, d->created, d->resolved, d->agentReplies, d->reopened, d->openNow);
    // Without measured replies the row is left out, which also avoids a division by zero. The
    // product is widened to 64 bits first, and the result is cut, not rounded: 2 of 3 gives 66.
    if (d->frMeasured > 0)
        ReportAppendF(out, "First-response within target %%,%d\r\n", (int)((int64_t)d->frWithin * 100 / d->frMeasured));
    // This goes through AppendCStr, which takes no format, so the percent sign stands single here
    // while the formatted row above needs it doubled.
    out->AppendCStr("\r\nAgent,Solved,Replies,Median first response (min),First-response SLA %,CSAT\r\n");
    int32_t order[kReportMaxAgents];
    int32_t n = RankActiveAgents(d, order);
    TextBuffer name = {};
    for (int32_t i = 0; i < n; ++i) {
        const ReportAgent& a = d->agents[order[i]];
        AgentDisplayName(&name, store, a.sid);
        AppendCsvName(out, name.CStr());
        out->AppendChar(',');
        // A negative median stands for no value and leaves the cell empty, but its comma is still
        // written so that later columns do not shift. Seconds are cut to whole minutes: 150
        // becomes 2.
        if (a.frMedian >= 0)
            ReportAppendF(out, "%d,%d,%ld,", a.resolved, a.replies, (long)(a.frMedian / 60));
        else
            ReportAppendF(out, "%d,%d,,", a.resolved, a.replies);
        if (a.frMeasured > 0)
            ReportAppendF(out, "%d,", (int)((int64_t)a.frWithin * 100 / a.frMeasured));
        else
            out->AppendChar(',');
        // The last column needs no comma after it, so an agent without ratings ends the row on an
        // empty cell.
        if (a.csatCount > 0) RenderAverageTenths(out, a.csatSum, a.csatCount);
        out->AppendCStr("\r\n");
    }
    name.Release();
}

// Writes the headers straight through civetweb in the order it requires: start, add, send, then
// the body. Nothing is sent if the connection is missing or BeginAnswer refuses.
void SendCsv(WebRequest* request, const TextBuffer* body, int32_t days)
{
    if (!request->connection || !request->BeginAnswer(200)) return;
    struct mg_connection* conn = request->connection;
    char size[24], disposition[96];
    snprintf(size, sizeof size, "%d", body->Length());
    snprintf(disposition, sizeof disposition, "attachment; filename=\"support-report-%dd.csv\"", days);
    // A control character, above all a line break, would split the header line, so each one is
    // replaced by an underscore before the value is used.
    for (char* p = disposition; *p; ++p)
        if ((unsigned char)*p < 0x20 || *p == 0x7f) *p = '_';
    mg_response_header_start(conn, 200);
    mg_response_header_add(conn, "Cache-Control", "no-cache, no-store, must-revalidate, private, max-age=0", -1);
    mg_response_header_add(conn, "Expires", "0", -1);
    mg_response_header_add(conn, "Pragma", "no-cache", -1);
    mg_response_header_add(conn, "Content-Type", "text/csv; charset=utf-8", -1);
    mg_response_header_add(conn, "Content-Disposition", disposition, -1);
    mg_response_header_add(conn, "Content-Transfer-Encoding", "binary", -1);
    // Must equal the byte count passed to mg_write below, otherwise the client would wait for more
    // data or cut the file short. The -1 tells civetweb to measure the value string itself.
    mg_response_header_add(conn, "Content-Length", size, -1);
    mg_response_header_send(conn);
    mg_write(conn, body->CStr(), (size_t)body->Length());
}

}  // namespace

void SetReportBufferFaultForTest(int fail)
{
    g_failPageBuffer.store(fail ? 1 : 0);
}

void HandleReportsPage(uint32_t pageId, WebRequest* request)
{
    if (pageId != kReportsPage || !request) return;
    ReportRequest r;
    if (!ReadReportRequest(request, &r)) {
        AnswerSessionExpired(request, "<div class=\"om-empty\">Session expired.</div>");
        return;
    }
    ReportData* data = LoadFor(r);
    // The null test has to come first, as allocation can fail. Deleting a null pointer is allowed,
    // so one branch serves both a missing record and one that was not loaded.
    if (!data || !data->ok) {
        static const char kBody[] = "<div class=\"om-empty\">The report could not be loaded - please try again.</div>";
        // Sent as 503 with a Retry-After of five seconds, marking the failure as temporary. The
        // size leaves out the terminating null character.
        request->SendHtmlStatus(kBody, (int)sizeof kBody - 1, 503, "Retry-After: 5");
        delete data;
        return;
    }
    TextBuffer page = {};
    page.Reserve(65536);
    RenderReportsPage(&page, data, r.store, r.agentId);
    // The page text no longer refers to the record, so this large block is released before the
    // answer is sent.
    delete data;
    if (BufferFailed(&page))
        SendPageBuildFailure(request, "reports page");
    else
        request->SendHtml(page.CStr(), page.Length());
    page.Release();
}

void HandleReportPrint(uint32_t pageId, WebRequest* request)
{
    if (pageId != kPrintPage || !request) return;
    ReportRequest r;
    if (!ReadReportRequest(request, &r)) {
        AnswerSessionExpired(request, "<p>Session expired.</p>");
        return;
    }
    ReportData* data = LoadFor(r);
    if (!data || !data->ok) {
        static const char kBody[] = "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Support "
                                    "report</title></head><body><p>The report could not be loaded - please try "
                                    "again.</p></body></html>";
        request->SendHtmlStatus(kBody, (int)sizeof kBody - 1, 503, "Retry-After: 5");
        delete data;
        return;
    }
    TextBuffer page = {};
    page.Reserve(65536);
    RenderPrintPage(&page, data, r.store, r.agentId);
    delete data;
    if (BufferFailed(&page))
        SendPageBuildFailure(request, "printable report");
    else
        SendHtmlPage(request, page.CStr(), page.Length());
    page.Release();
}

void HandleReportCsv(uint32_t pageId, WebRequest* request)
{
    if (pageId != kCsvPage || !request) return;
    ReportRequest r;
    if (!ReadReportRequest(request, &r)) {
        AnswerSessionExpired(request, "<p>Session expired.</p>");
        return;
    }
    ReportData* data = LoadFor(r);
    if (!data || !data->ok) {
        // Unlike the two HTML pages, the export answers a failed load with 500 and no extra
        // header.
        request->SendHtmlStatus(kLoadFailedText, (int)sizeof kLoadFailedText - 1, 500, nullptr);
        delete data;
        return;
    }
    TextBuffer csv = {};
    csv.Reserve(16384);
    RenderCsv(&csv, data, r.store);
    // Copied out because the file name needs the period after the record has been deleted.
    int32_t days = data->days;
    delete data;
    if (BufferFailed(&csv))
        SendPageBuildFailure(request, "CSV export");
    else
        SendCsv(request, &csv, days);
    csv.Release();
}

// Pairs each page number with the handler that tests for the same number; a handler entered under
// another number returns without answering.
void InstallReportPages(void)
{
    SetPageHandler(kReportsPage, HandleReportsPage);
    SetPageHandler(kPrintPage, HandleReportPrint);
    SetPageHandler(kCsvPage, HandleReportCsv);
}
