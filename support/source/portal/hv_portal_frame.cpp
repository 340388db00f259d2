// hv_portal_frame.cpp - wrapping a portal page in the organisation's template,
// the error and out-of-memory answers, embed mode and chat presence.
#include "portal/hv_portal_frame.h"

#include <civetweb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/hv_log.h"
#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "platform/hv_clock.h"
#include "portal/hv_branding.h"
#include "web/hv_page_dispatch.h"
#include "web/hv_page_template.h"
#include "web/hv_web_request.h"

// Kept as a static array so that SendOutOfMemoryPage can answer without allocating. The length is
// taken there with sizeof, so this must stay an array: a pointer would give the size of the
// pointer instead.
const char kOutOfMemoryBody[] =
    "The server is low on memory and could not build this page completely, so it was not sent. Please try again in "
    "a moment.";

namespace {

// Length of a literal without its terminator, usable in constant expressions; it recurses once per
// character, so it is meant for short markers only. For kTitleMarker it gives 15.
constexpr int32_t Len(const char* s)
{
    return *s ? 1 + Len(s + 1) : 0;
}

// The seven slots of a rendered page, expected in this order. SendPortalPage copies only the bytes
// between certain pairs, so whatever stands before headstart, between headend and bodystart, or
// after bodyend is left out of a wrapped page.
const char kHeadStart[] = "<!--hv:headstart-->";
const char kHeadEnd[] = "<!--hv:headend-->";
const char kBodyStart[] = "<!--hv:bodystart-->";
const char kSkip[] = "<!--hv:skip-->";
const char kSkipEnd[] = "<!--hv:skipend-->";
const char kTail[] = "<!--hv:tail-->";
const char kBodyEnd[] = "<!--hv:bodyend-->";
// These three belong to the organisation's template. The positions of the head and content markers
// come from the frame's analysis; the strings here supply the lengths needed to step over them.
const char kTitleMarker[] = "<!--hv:title-->";
const char kHeadMarker[] = "<!--hv:head-->";
const char kContentMarker[] = "<!--hv:content-->";

// Half-open range; an empty or reversed one appends nothing, so callers need not test for adjacent
// cuts.
void AppendRange(TextBuffer* out, const char* text, int32_t start, int32_t end)
{
    if (end > start) out->Append(text + start, end - start);
}

// A null page or a length of zero or less is answered as an empty 200 page.
int SendUnwrapped(WebRequest* request, const char* page, int32_t length, const char* extraHeader)
{
    const char* body = page ? page : "";
    int32_t n = page && length > 0 ? length : 0;
    return extraHeader && *extraHeader ? request->SendHtmlStatus(body, n, 200, extraHeader)
                                       : request->SendHtml(body, n);
}

}  // namespace

// A negative start gives -1, which lets SendPortalPage chain its searches: once one marker is
// missing, every search that starts from its position fails too.
int32_t FindMarker(const char* text, int32_t length, int32_t start, const char* marker)
{
    if (!text || !marker || start < 0 || length <= 0) return -1;
    int32_t m = (int32_t)strlen(marker);
    if (m == 0 || m > length) return -1;
    for (int32_t i = start; i <= length - m; ++i) {
        // Only positions where the whole marker still fits are scanned, so memcmp cannot read past
        // length. With length 10 and a marker of 3 bytes, the first scan from 0 covers bytes 0 to
        // 7.
        const void* hit = memchr(text + i, marker[0], (size_t)(length - m - i + 1));
        if (!hit) return -1;
        i = (int32_t)(static_cast<const char*>(hit) - text);
        if (memcmp(text + i, marker, (size_t)m) == 0) return i;
    }
    return -1;
}

int32_t FindLastMarker(const char* text, int32_t length, const char* marker)
{
    if (!text || !marker || length <= 0) return -1;
    int32_t m = (int32_t)strlen(marker);
    if (m == 0 || m > length) return -1;
    // Walks backwards from the last position where the marker fits, so the first match found is
    // the last in the text.
    for (int32_t i = length - m; i >= 0; --i)
        if (text[i] == marker[0] && memcmp(text + i, marker, (size_t)m) == 0) return i;
    return -1;
}

void AppendTemplateRange(TextBuffer* out, const char* text, int32_t start, int32_t end, const char* title,
                         int32_t titleLength)
{
    while (start < end) {
        // Passing end as the text length means a title marker that crosses the end of the range is
        // not recognised and is copied as plain text.
        int32_t at = FindMarker(text, end, start, kTitleMarker);
        if (at < 0) {
            AppendRange(out, text, start, end);
            return;
        }
        AppendRange(out, text, start, at);
        if (title && titleLength > 0) out->Append(title, titleLength);
        // Resumes behind the marker. For a range of 0 to 40 with the marker at 10, bytes 0 to 10
        // are copied, then the title, then the loop continues at 25.
        start = at + Len(kTitleMarker);
    }
}

void AppendHtmlEscapedText(TextBuffer* out, const char* text)
{
    if (!out || !text) return;
    // Start of the stretch not yet written. Ordinary characters only extend it, and it is flushed
    // in front of each entity: "a<b" appends "a", then "&lt;", and the final call appends "b".
    const char* run = text;
    for (const char* p = text; *p; ++p) {
        const char* entity = nullptr;
        switch (*p) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        case '\'': entity = "&#39;"; break;
        default: continue;
        }
        out->Append(run, (int32_t)(p - run));
        out->AppendCStr(entity);
        run = p + 1;
    }
    out->AppendCStr(run);
}

int SendPortalPage(WebRequest* request, const char* page, int32_t length, const CustomPageFrame* frame,
                   const char* extraHeader)
{
    if (!request) return 0;
    if (!frame || frame->custompage != 1 || !page || length <= 0)
        return SendUnwrapped(request, page, length, extraHeader);
    const CustomPageAnalysis& a = frame->analysis;
    const char* tpl = frame->pagehtml.CStr();
    int32_t tplLength = frame->pagehtml.Length();

    // Each search starts at the previous hit, which enforces the order of the slots as well as
    // their presence.
    int32_t headStart = FindMarker(page, length, 0, kHeadStart);
    int32_t headEnd = FindMarker(page, length, headStart, kHeadEnd);
    int32_t bodyStart = FindMarker(page, length, headEnd, kBodyStart);
    int32_t skip = FindMarker(page, length, bodyStart, kSkip);
    int32_t skipEnd = FindMarker(page, length, skip, kSkipEnd);
    // Searched from the end, so the same text occurring earlier in the page content is not taken
    // for the closing slots.
    int32_t tail = FindLastMarker(page, length, kTail);
    int32_t bodyEnd = FindLastMarker(page, length, kBodyEnd);
    // Page head content goes where the template's head marker stands, or at the end of its head
    // when the analysis found no marker (-1).
    int32_t headClose = a.headmarker != -1 ? a.headmarker : a.headend;
    // Every slice below relies on this check: page slots must not overlap, and the template
    // offsets must rise from headinsert to bodyclose within the text. Comparing a.length with the
    // actual length rejects an analysis made for a template of another size.
    bool fits = headStart >= 0 && headEnd >= 0 && bodyStart >= 0 && skip >= 0 && skipEnd >= 0 && tail >= 0 &&
                bodyEnd >= 0 && skipEnd + Len(kSkipEnd) <= tail && tail + Len(kTail) <= bodyEnd && 0 <= a.headinsert &&
                a.headinsert <= headClose && headClose <= a.bodyopen && a.bodyopen <= a.contentmarker &&
                a.contentmarker + Len(kContentMarker) <= a.bodyclose && a.bodyclose <= tplLength &&
                a.length == tplLength;
    if (!fits) return SendUnwrapped(request, page, length, extraHeader);

    // The page's own title: the first one in front of its head content.
    const char* title = nullptr;
    int32_t titleLength = 0;
    // Only the part before headstart is searched, and that part is not copied into the wrapped
    // page. The title therefore has to be carried over separately, through the template's title
    // markers or the element added below.
    int32_t open = FindMarker(page, headStart, 0, "<title>");
    if (open >= 0) {
        int32_t close = FindMarker(page, length, open + 7, "</title>");
        if (close >= 0) {
            title = page + open + 7;
            titleLength = close - open - 7;
        }
    }
    // Summed in 64 bits so that it cannot wrap before the limit check. The 256 covers the fixed
    // markup added below. A page of 20000 bytes, a template of 5000, a 30-byte title used twice
    // and a 10-byte theme class need 25326.
    int64_t room =
        (int64_t)length + 256 + (int64_t)titleLength * a.titlemarkers + (int64_t)strlen(frame->themeclass) + tplLength;
    if (room > TextBuffer::kMaxLength) return SendUnwrapped(request, page, length, extraHeader);
    TextBuffer out;
    out.Init();
    out.Reserve((int32_t)room);
    if (out.Failed()) {
        out.Release();
        return SendUnwrapped(request, page, length, extraHeader);
    }
    AppendTemplateRange(&out, tpl, 0, a.headinsert, title, titleLength);
    // Inserted at headinsert, ahead of the rest of the template's head.
    if (!a.hascharset) out.AppendCStr("<meta charset=\"utf-8\" />");
    AppendTemplateRange(&out, tpl, a.headinsert, headClose, title, titleLength);
    AppendRange(&out, page, headStart + Len(kHeadStart), headEnd);
    if (!a.hastitle) {
        out.AppendCStr("<title>");
        if (title) out.Append(title, titleLength);
        out.AppendCStr("</title>");
    }
    // Steps over the head marker only when it was the insertion point; the end of the head is real
    // markup and has to be kept.
    int32_t afterHead = headClose == a.headmarker ? headClose + Len(kHeadMarker) : headClose;
    AppendTemplateRange(&out, tpl, afterHead, a.bodyopen, title, titleLength);
    // The block between skip and skipend moves to the start of the body, ahead of the template's
    // own markup. It gets its own themed wrapper because it now stands outside the page's content.
    out.AppendCStr("<div class=\"sv-root ");
    out.AppendCStr(frame->themeclass);
    out.AppendCStr(" sv-scope\">");
    AppendRange(&out, page, skip + Len(kSkip), skipEnd);
    out.AppendCStr("</div>");
    AppendTemplateRange(&out, tpl, a.bodyopen, a.contentmarker, title, titleLength);
    // The content slot receives the page body in two pieces, around the skip block already written
    // above.
    AppendRange(&out, page, bodyStart + Len(kBodyStart), skip);
    AppendRange(&out, page, skipEnd + Len(kSkipEnd), tail);
    AppendTemplateRange(&out, tpl, a.contentmarker + Len(kContentMarker), a.bodyclose, title, titleLength);
    AppendRange(&out, page, tail + Len(kTail), bodyEnd);
    AppendTemplateRange(&out, tpl, a.bodyclose, tplLength, title, titleLength);
    // A failed append leaves the buffer incomplete, so the untouched original page is sent
    // instead.
    int sent = out.Failed() ? SendUnwrapped(request, page, length, extraHeader)
                            : SendUnwrapped(request, out.CStr(), out.Length(), extraHeader);
    out.Release();
    return sent;
}

// "<title>Help</title>" becomes "<title>Error: Help</title>"; a page without a title goes out
// unchanged. Unlike the wrapping step, a failed copy here is answered with the 500 page.
int SendPortalErrorPage(WebRequest* request, const char* page, int32_t length, const CustomPageFrame* frame)
{
    int32_t open = FindMarker(page, length, 0, "<title>");
    if (open < 0) return SendPortalPage(request, page, length, frame);
    TextBuffer copy;
    copy.Init();
    copy.Reserve(length + 7);
    copy.Append(page, open + 7);
    copy.AppendCStr("Error: ");
    copy.Append(page + open + 7, length - open - 7);
    int sent = copy.Failed() ? SendOutOfMemoryPage(request, "portal page")
                             : SendPortalPage(request, copy.CStr(), copy.Length(), frame);
    copy.Release();
    return sent;
}

int SendOutOfMemoryPage(WebRequest* request, const char* what)
{
    char line[256];
    snprintf(line, sizeof line,
             "Web: the %s could not be built (out of memory) - answered 500 instead of a truncated page",
             what && what[0] ? what : "portal page");
    printf("%s\n", line);
    fflush(stdout);
    // The line is printed and logged before the request is looked at, so the failure is recorded
    // even when nothing can be answered.
    if (GetLogSink()) WriteLogSinkLine(line);
    if (!request || !request->connection || !request->BeginAnswer(500)) return 0;
    int n = (int)sizeof kOutOfMemoryBody - 1;
    mg_printf(request->connection,
              "HTTP/1.1 500 Internal Server Error\r\nCache-Control: no-store\r\n"
              "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
              "Content-Length: %d\r\n\r\n",
              n);
    return mg_write(request->connection, kOutOfMemoryBody, (size_t)n);
}

int IsEmbedRequest(WebRequest* request)
{
    if (!request) return 0;
    if (request->method == HV_WEB_METHOD_POST) {
        request->ParseForm();
        char first[2] = {0};
        // A form field that is present settles the matter: a POST with embed=0 is not embedded
        // even if its address says embed=1. The buffer holds one character and the terminator, as
        // only the first character counts.
        if (request->GetFormValue("embed", first, sizeof first) == 0) return first[0] == '1';
    }
    const char* q = request->GetQueryValue("embed");
    return q && q[0] == '1';
}

void SetEmbedVars(PageTemplate* page, int embed)
{
    if (!page) return;
    // All three values are set in both modes, so a page outside embed mode gets an empty class,
    // "0" and an empty link suffix.
    page->Set("embedclass", embed ? "sv-embed" : "");
    page->Set("embedval", embed ? "1" : "0");
    page->Set("embedqs", embed ? "&embed=1" : "");
}

void SetChatPresence(PageTemplate* page, SupportStore* store, int showChat)
{
    if (!page || !store || !showChat) return;
    const DeptRowNode* first = nullptr;
    // Stops at the first active department; it only decides whether the launcher appears at all.
    for (const DeptRowNode* d = store->deptList.first; d && !first; d = d->next)
        if (d->isnotactive == 0) first = d;
    if (!first || first->deptid == 0) return;
    page->Set("chaton", "1");
    bool online = store->CountOnlineAgents(WallClockNow()) > 0;
    page->Set("chatpresence", online ? "Online &middot; we usually reply in a few minutes"
                                     : "Offline &middot; leave a message and we'll reply by email");
    page->Set("chatdotcls", online ? "hcw-dot--on" : "hcw-dot--off");
    TextBuffer choice;
    choice.Init();
    BuildChatDeptSelect(store, &choice, 1);
    page->Set("chatdeptfield", choice.CStr());
    choice.Release();
}
