// hv_agent_text.cpp - audit lines, display names, class words, dates and the
// fixed answers of the agent pages.
#include "agent/hv_agent_text.h"

#include <civetweb.h>
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "core/hv_log.h"
#include "core/hv_text_buffer.h"
#include "db/hv_config_cache.h"
#include "db/hv_support_store.h"
#include "web/hv_page_answers.h"
#include "web/hv_web_request.h"

namespace {

// Copies at most limit bytes, control bytes turned into blanks.
void CopyClean(char* out, const char* text, size_t limit)
{
    // A null text gives an empty string. The end mark can land on out[limit], so out needs limit +
    // 1 bytes, which is why the callers pass sizeof minus one.
    size_t n = 0;
    for (; text && text[n] && n < limit; ++n) out[n] = (unsigned char)text[n] < 0x20 ? ' ' : text[n];
    out[n] = 0;
}

}  // namespace

// Cleans actor and detail before they are joined, so a line break inside a typed name cannot start
// a second log line. Actor is cut at 159 bytes and detail at 399. With the fixed words that makes
// at most 570 of the 639 usable bytes, which leaves 69 for the action before snprintf cuts the end
// of the line.
void WriteAuditLine(const char* action, const char* actor, const char* detail)
{
    char who[160], what[400], line[640];
    CopyClean(who, actor, sizeof who - 1);
    CopyClean(what, detail, sizeof what - 1);
    if (!action || !*action) action = "activity";
    if (!who[0]) strcpy(who, "(unknown)");
    if (what[0])
        snprintf(line, sizeof line, "AUDIT %s by %s: %s", action, who, what);
    else
        snprintf(line, sizeof line, "AUDIT %s by %s", action, who);
    WriteLogSinkLine(line);
}

void AgentDisplayName(TextBuffer* out, SupportStore* store, uint64_t agentId)
{
    // Emptied first, so the name replaces whatever the buffer held.
    out->Free();
    if (agentId == 0) {
        out->AppendCStr("Unassigned");
        return;
    }
    SolverRow* agent = store ? FindCachedAgent(store, agentId) : nullptr;
    if (!agent) {
        out->AppendCStr("(former agent)");
        return;
    }
    out->AppendCStr(agent->firstname.CStr());
    if (agent->lastname.Length() > 0) {
        // The blank goes in only after a first name, so an agent with just a last name gets no
        // leading blank.
        if (out->Length() > 0) out->AppendChar(' ');
        out->AppendCStr(agent->lastname.CStr());
    }
    if (out->Length() == 0) out->AppendCStr("(unnamed agent)");
}

// The result is never null, but it points into the buffer and is good only until that buffer
// changes.
const char* TextOrEmpty(const TextBuffer* text)
{
    if (!text || !text->data || text->length < 0) return "";
    return text->data;
}

void AppendHtmlEscapedLower(TextBuffer* out, const char* text)
{
    if (!out || !text) return;
    // The text passes through in pieces of up to 255 bytes, so its length has no limit here: 600
    // bytes go out as 255, 255 and 90. The cast matters because tolower is undefined for negative
    // char values.
    char piece[256];
    while (*text) {
        size_t n = 0;
        for (; text[n] && n < sizeof piece - 1; ++n) piece[n] = (char)tolower((unsigned char)text[n]);
        piece[n] = 0;
        AppendHtmlEscaped(out, piece);
        text += n;
    }
}

int HoldsAICheckNote(const TextBuffer* text)
{
    if (!text || !text->data || text->length < 7) return 0;
    // The search is bounded by the length, so a zero byte inside the text does not end it early.
    return memmem(text->data, (size_t)text->length, "[CHECK:", 7) ? 1 : 0;
}

// A code not listed here, unknown ones included, counts as open.
const char* StatusGroupName(int32_t code)
{
    if (code == 400 || code == 500) return "pending";
    if (code == 600 || code == 700 || code == 800 || code == 850) return "resolved";
    return "open";
}

const char* StatusBadgeClass(int32_t code)
{
    // The first letter alone tells the three groups apart, so a new or renamed group must keep
    // these letters distinct.
    const char* group = StatusGroupName(code);
    if (group[0] == 'p') return "om-badge--warn";
    if (group[0] == 'r') return "om-badge--success";
    return "om-badge--info";
}

const char* PriorityPillClass(int32_t weight)
{
    // The tests run from high to low and the first match wins: 30 to 39 is high, 11 to 29 normal,
    // and 10 or less low.
    if (weight >= 40) return "om-pill--urgent";
    if (weight >= 30) return "om-pill--high";
    if (weight > 10) return "om-pill--normal";
    return "om-pill--low";
}

void FormatShortDateTime(TextBuffer* out, int64_t seconds)
{
    out->Free();
    time_t t = (time_t)seconds;
    struct tm local;
    char text[64];
    if (!localtime_r(&t, &local)) return;
    size_t n = strftime(text, sizeof text, "%b %d, %Y %H:%M", &local);
    if (n > 0) out->Assign(text, (int32_t)n);
}

uint64_t QueryNumber(const WebRequest* request, const char* name)
{
    const char* text = request ? request->GetQueryValue(name) : nullptr;
    // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge number, so
    // the first character must be a digit.
    if (!text || *text < '0' || *text > '9') return 0;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would
    // spoil a good number. "12a" gives 0 because of the end test, and twenty nines give 0 because
    // of errno.
    errno = 0;
    unsigned long long value = strtoull(text, &end, 10);
    return end && *end == 0 && errno == 0 ? (uint64_t)value : 0;
}

uint64_t ReadFormDecimal(const WebRequest* request, const char* name)
{
    if (!request) return 0;
    TextBuffer text = {};
    request->GetFormText(name, &text);
    const char* s = text.CStr();
    // Looser than QueryNumber: "12a" gives 12, and a number too large for 64 bits comes back as
    // the largest one, not as 0.
    uint64_t value = (*s >= '0' && *s <= '9') ? strtoull(s, nullptr, 10) : 0;
    text.Release();
    return value;
}

void AnswerStatusCode(WebRequest* request, const char* code, const char* message)
{
    if (!request) return;
    TextBuffer body;
    body.Init();
    body.AppendCStr(code ? code : "");
    body.AppendChar('\n');
    body.AppendCStr(message ? message : "");
    if (body.Failed())
        SendPageBuildFailure(request, "agent answer");
    else
        request->SendHtml(body.CStr(), body.Length());
    body.Release();
}

void SendPageBuildFailure(WebRequest* request, const char* what)
{
    static const char kBody[] = "The server is low on memory and could not build this page completely, so it was "
                                "not sent. Please try again in a moment.";
    char line[160];
    snprintf(line, sizeof line,
             "Web: the %s could not be built (out of memory) - answered 500 instead of a "
             "truncated page",
             what && *what ? what : "agent page");
    printf("%s\n", line);
    WriteLogSinkLine(line);
    // The failure is logged above this line, so it is recorded even when there is no connection to
    // answer on.
    if (!request || !request->connection || !request->BeginAnswer(500)) return;
    // Header and body come from fixed text and go straight to the connection, without a TextBuffer
    // that would need the memory that just ran out. The length leaves out the closing zero byte.
    mg_printf(request->connection,
              "HTTP/1.1 500 Internal Server Error\r\nCache-Control: no-store\r\nContent-Type: text/plain; "
              "charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nContent-Length: %d\r\nConnection: close\r\n\r\n",
              (int)sizeof kBody - 1);
    mg_write(request->connection, kBody, sizeof kBody - 1);
}
