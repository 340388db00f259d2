// hv_quote_trim.cpp - marker lines of plain-text replies, their confirmation, and the
// two entry points: trimming a plain-text reply and planning the trim of an HTML one.
#include "mail/hv_quote_trim.h"

#include "core/hv_text_buffer.h"
#include "mail/hv_html_buffers.h"
#include "mail/hv_no_case.h"
#include "mail/hv_reply_footer.h"
#include "mail/hv_reply_units.h"

#include <cstdlib>
#include <cstring>

namespace {

// Carriage return and line feed are left out on purpose: line ends are handled apart from blanks,
// when lines are cut and again in ConfirmMarker.
bool IsLineBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\f' || c == '\v';
}

bool EndsNoCase(const char* s, size_t n, const char* suffix)
{
    // The length test must come first, since s + n - k would point in front of s for a line
    // shorter than the suffix.
    size_t k = strlen(suffix);
    return n >= k && StartsNoCase(s + n - k, k, suffix, k);
}

bool IsDashes(const char* s, size_t n)
{
    // Exactly two bytes count. Callers pass content without outer blanks, so a signature line
    // written as "-- " matches too, while "---" does not.
    return n == 2 && memcmp(s, kReplyFooterSeparator, 2) == 0;
}

// The terminator is not counted, which makes this 15, the blank after the colon included.
constexpr size_t kTicketLabelLength = sizeof(kReplyFooterTicketLabel) - 1;

bool StartsWithTicketLabel(const char* s, size_t n)
{
    return StartsNoCase(s, n, kReplyFooterTicketLabel, kTicketLabelLength);
}

struct LineMarker {
    int32_t kind;
    int32_t strength;
    int32_t unitClass;
};

int32_t ClassOfKind(int32_t kind)
{
    // Separator, ticket, status and device lines belong to a footer or banner (class 2); the other
    // kinds open a quoted reply (class 1).
    return kind == 5 || kind == 6 || kind == 8 || kind == 9 ? 2 : 1;
}

// The line test: a marker kind (strength 2 ones still to be confirmed), or 0.
int32_t LineTestKind(const char* s, size_t n)
{
    // Classification looks at the first 256 bytes, but ConfirmMarker gets the whole line from
    // TestLine. A longer "On ..." line therefore still has to end in "wrote:" at its real end.
    if (n > 256) n = 256;
    uint32_t f = ClassifyBannerLine(s, static_cast<int64_t>(n));
    if (f & HVMAIL_BANNER_ORIGINAL) return 3;
    if (f & HVMAIL_BANNER_UNDERSCORES) return 4;
    // Either half of an "On ... wrote" line is common in ordinary prose, so both flags are
    // required. The tests run in order and the first hit decides the kind.
    if ((f & HVMAIL_BANNER_ON) && (f & HVMAIL_BANNER_WROTE)) return 7;
    if (f & HVMAIL_BANNER_TICKET) return 6;
    if (f & HVMAIL_BANNER_STATUS) return 8;
    if (f & HVMAIL_BANNER_DEVICE) return 9;
    return 0;
}

// Textual markers need their exact form: "wrote:" at the end, a ticket tag alone.
bool ConfirmMarker(int32_t kind, const char* s, size_t n)
{
    while (n > 0 && (IsLineBlank(s[n - 1]) || s[n - 1] == '\r' || s[n - 1] == '\n')) n--;
    if (kind == 7) return EndsNoCase(s, n, "wrote:");
    // The tag must fill the rest of the line. "Ticket number: AB-12." gives a token of 5, steps
    // over one full stop and ends at n, so it passes; "Ticket number: AB-12 is wrong" stops at the
    // blank and fails.
    if (kind == 6) {
        if (!StartsWithTicketLabel(s, n)) return false;
        size_t i = kTicketLabelLength;
        while (i < n && IsLineBlank(s[i])) i++;
        size_t from = i;
        while (i < n && ((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z') ||
                         s[i] == '-'))
            i++;
        size_t token = i - from;
        if (i < n && s[i] == '.') i++;
        return token >= 1 && token <= 64 && i == n;
    }
    // Status and device lines need no further proof than their classification flag.
    return kind == 8 || kind == 9;
}

LineMarker TestLine(const char* s, size_t n)
{
    // Kinds 3 and 4 are structural and pass at once with strength 1. The textual kinds get
    // strength 2 after confirmation, and a failed confirmation yields no marker.
    int32_t kind = LineTestKind(s, n);
    if (kind == 3 || kind == 4) return {kind, 1, 1};
    if (kind && ConfirmMarker(kind, s, n)) return {kind, 2, ClassOfKind(kind)};
    return {0, 0, 0};
}

// 1 From:, 2 Sent:/Date:, 3 another header name, 0 none.
int HeaderLineType(const char* s, size_t n)
{
    if (StartsNoCase(s, n, "from:")) return 1;
    if (StartsNoCase(s, n, "sent:") || StartsNoCase(s, n, "date:")) return 2;
    static const char* const kOther[] = {"to:", "cc:", "bcc:", "subject:", "reply-to:", "importance:"};
    for (const char* h : kOther)
        if (StartsNoCase(s, n, h)) return 3;
    return 0;
}

bool HoldsNoCase(const char* s, size_t n, const char* needle)
{
    // Writing the bound as i + k <= n keeps the unsigned arithmetic from wrapping when the needle
    // is longer than the line.
    size_t k = strlen(needle);
    for (size_t i = 0; i + k <= n; i++)
        if (StartsNoCase(s + i, n - i, needle, k)) return true;
    return false;
}

// Matches s against the status sentence from *pos on: blank runs match one space,
// letters ignore case; false when it differs or would run past the sentence's end.
bool ContinueSentence(const char* s, size_t n, size_t* pos)
{
    const char* sentence = kReplyFooterStatusSentence;
    size_t len = sizeof(kReplyFooterStatusSentence) - 1;
    // The position is advanced in a local and stored on success alone, so a failed match leaves
    // *pos as it was.
    size_t p = *pos;
    size_t i = 0;
    while (i < n) {
        if (IsLineBlank(s[i])) {
            while (i < n && IsLineBlank(s[i])) i++;
            if (p >= len || sentence[p] != ' ') return false;
            p++;
            continue;
        }
        if (p >= len || AsciiLower(s[i]) != AsciiLower(sentence[p])) return false;
        p++;
        i++;
    }
    *pos = p;
    return true;
}

// Offsets into the caller's text, with start <= contentStart <= contentEnd <= end. In a line of
// nothing but blanks and ">" marks, contentStart, contentEnd and end are equal, so its content
// length is 0.
struct Line {
    size_t start;         // in the text
    size_t end;           // before LF and CR
    size_t contentStart;  // after blanks and ">" marks
    size_t contentEnd;    // before trailing blanks
    bool angled;
};

// Runs before the argument checks of both entry points, so an early return does not leave quote
// figures from a previous call behind.
void ZeroQuoteCounters(hvmail_counters* c)
{
    if (!c) return;
    c->stats.quote_cut = 0;
    c->tail.quote_units_removed = c->tail.quote_units_context = c->tail.quote_regions = 0;
    c->tail.quote_interleaved = c->tail.quote_known = c->tail.quote_struct = 0;
    c->tail.quote_priors = c->tail.quote_units_header = c->tail.quote_units_banner = 0;
}

bool CopyText(TextBuffer* out, const char* text, size_t n)
{
    // The limit is tested before the cast to int32_t. For n of 0 nothing is assigned and the
    // result rests on the buffer's own state.
    if (n > static_cast<size_t>(TextBuffer::kMaxLength)) return false;
    if (n) out->Assign(text, static_cast<int32_t>(n));
    return !out->Failed();
}

}  // namespace

// Cuts the text into lines, marks lines in three passes (single lines, header blocks, wrapped
// status sentence), adds the matches with prior texts, and lets the plan choose an action per
// line. The text is rebuilt only if some line has an action.
int hvmail_trim_text_quotes(const char* text, const TextItemList* priors, TextBuffer* out, hvmail_counters* counters)
{
    ZeroQuoteCounters(counters);
    if (!out) return -1;
    out->Free();
    if (!text) return 0;
    size_t n = strlen(text);
    // Text with k line feeds has k + 1 lines, so "a\n" counts as two, the second one empty. Past
    // the limit the text is handed back unchanged with a result of 0.
    size_t lineCount = 1;
    for (const char* p = text; (p = static_cast<const char*>(memchr(p, '\n', n - static_cast<size_t>(p - text)))); p++)
        if (++lineCount > static_cast<size_t>(HVMAIL_QUOTE_LINES_MAX)) break;
    if (lineCount > static_cast<size_t>(HVMAIL_QUOTE_LINES_MAX)) return CopyText(out, text, n) ? 0 : -1;

    PodArray<Line> lines;
    PodArray<hvmail_quote_unit> units;
    PodArray<unsigned char> actions;
    HtmlBytes joined;  // the lines without carriage returns, for prior matching
    // Room for the full line count is taken up front; the loops below append without checking, and
    // L and U point straight into these arrays.
    if (!lines.Reserve(lineCount) || !units.Reserve(lineCount) || !actions.Reserve(lineCount)) return -1;
    for (size_t start = 0;;) {
        const char* lf = static_cast<const char*>(memchr(text + start, '\n', n - start));
        size_t end = lf ? static_cast<size_t>(lf - text) : n;
        Line* line = lines.Append();
        line->start = start;
        // The end > start test keeps an empty line from looking at the byte before it.
        line->end = end > start && text[end - 1] == '\r' ? end - 1 : end;
        size_t c = start;
        while (c < line->end && IsLineBlank(text[c])) c++;
        line->angled = c < line->end && text[c] == '>';
        while (c < line->end && (IsLineBlank(text[c]) || text[c] == '>')) c++;
        size_t e = line->end;
        while (e > c && IsLineBlank(text[e - 1])) e--;
        line->contentStart = c;
        line->contentEnd = e;
        // The start test matters when the text begins with empty lines: for "\nHi" joined is still
        // empty at the second line, yet the line feed must be written. Otherwise the lines of
        // joined would no longer correspond to the units.
        if (joined.length || start) joined.AppendByte('\n');
        joined.Append(text + line->start, line->end - line->start);
        if (!lf) break;
        start = end + 1;
    }
    if (joined.failed) return -1;
    size_t count = lines.length;
    for (size_t i = 0; i < count; i++) units.Append();
    Line* L = lines.data;
    hvmail_quote_unit* U = units.data;
    auto content = [&](size_t i) { return text + L[i].contentStart; };
    auto contentLength = [&](size_t i) { return L[i].contentEnd - L[i].contentStart; };
    auto setMarker = [&](size_t i, int32_t kind, int32_t strength, int32_t unitClass) {
        U[i].marker = 1;
        U[i].kind = kind;
        U[i].strength = strength;
        U[i].unit_class = unitClass;
    };
    for (size_t i = 0; i < count; i++) {
        U[i].angled = L[i].angled ? 1 : 0;
        const char* s = content(i);
        size_t len = contentLength(i);
        int32_t kind = LineTestKind(s, len);
        // The separator and the ticket line vouch for each other, so as a pair they get strength 1
        // and the tag's form is not checked. Content has no trailing blanks, so a length above 14
        // means something follows the label.
        if (kind == 3 || kind == 4) {
            setMarker(i, kind, 1, 1);
        } else if (IsDashes(s, len) && i + 1 < count && contentLength(i + 1) > 14 &&
                   StartsWithTicketLabel(content(i + 1), contentLength(i + 1))) {
            setMarker(i, 5, 1, 2);
        } else if (len > 14 && StartsWithTicketLabel(s, len) && i > 0 &&
                   IsDashes(content(i - 1), contentLength(i - 1))) {
            setMarker(i, 6, 1, 2);
        } else {
            LineMarker m = TestLine(s, len);
            if (m.kind) setMarker(i, m.kind, m.strength, m.unitClass);
        }
    }
    // Reply header blocks.
    for (size_t i = 0; i < count;) {
        if (!HeaderLineType(content(i), contentLength(i))) {
            i++;
            continue;
        }
        // Lines i to j - 1 are one unbroken run of header names. It is marked only if it holds
        // both a sender and a date, so a lone "Subject:" line typed by the requester stays
        // unmarked.
        size_t j = i;
        bool from = false, date = false;
        for (; j < count; j++) {
            int type = HeaderLineType(content(j), contentLength(j));
            if (!type) break;
            if (type == 1) {
                from = true;
                // Some replies put the whole header on one line, as in "From: A Sent: Monday", so
                // the date is also searched for inside the From line.
                size_t len = contentLength(j) > 256 ? 256 : contentLength(j);
                if (HoldsNoCase(content(j), len, "sent:") || HoldsNoCase(content(j), len, "date:")) date = true;
            }
            if (type == 2) date = true;
        }
        if (from && date)
            for (size_t k = i; k < j; k++) setMarker(k, 2, 1, 1);
        // Line i was itself a header line, so j is at least i + 1 and the loop moves on.
        i = j;
    }
    // Our status sentence wrapped over several quoted lines.
    for (size_t i = 0; i < count; i++) {
        // Follow-up lines are accepted only if they continue the sentence where the previous line
        // stopped, and only inside ">" quoting, where wrapping by a mail program is expected.
        if (!L[i].angled || U[i].kind != 8) continue;
        size_t pos = 0;
        if (!ContinueSentence(content(i), contentLength(i), &pos)) continue;
        for (size_t k = i + 1; k < count && L[k].angled && !U[k].marker && contentLength(k) > 0; k++) {
            size_t p = pos;
            // The wrap took the place of a blank, so the sentence must have one here. After "> You
            // can check the status of your request" pos is 40, the blank there is skipped, and ">
            // online at any time" is compared from 41.
            if (p >= sizeof(kReplyFooterStatusSentence) - 1 || kReplyFooterStatusSentence[p] != ' ') break;
            p++;
            if (!ContinueSentence(content(k), contentLength(k), &p)) break;
            pos = p;
            setMarker(k, 8, 2, 2);
        }
    }
    int used = hvmail_match_priors(priors, joined.data ? joined.data : "", static_cast<int64_t>(joined.length), U,
                                   static_cast<int32_t>(count));
    if (used < 0) return -1;
    hvmail_counters local;
    hvmail_counters* c = counters ? counters : &local;
    int acted = hvmail_plan_quote_actions(U, static_cast<int32_t>(count), actions.data, c);
    c->tail.quote_priors = used;
    if (acted < 0) return -1;
    // With nothing to do, the original bytes are copied, because the rebuild would change carriage
    // returns, repeated empty lines and trailing blanks.
    if (acted == 0) return CopyText(out, text, n) ? 0 : -1;

    HtmlBytes rebuilt;
    int removed = 0;
    bool lastEmpty = true;  // nothing written yet counts as an empty line
    // The budget covers a stretch of context lines. Removed lines do not end the stretch, so
    // context on both sides of them shares one budget; a kept line starts a new one.
    size_t budget = HVMAIL_QUOTE_CONTEXT_BYTES;
    bool contextOn = true;
    for (size_t i = 0; i < count; i++) {
        unsigned char a = actions.data[i];
        if (a == 1) {
            removed++;
            continue;
        }
        if (a == 0) {
            budget = HVMAIL_QUOTE_CONTEXT_BYTES;
            contextOn = true;
            bool empty = contentLength(i) == 0;
            // Of several empty kept lines in a row one is written, which also closes the gap left
            // where lines were removed.
            if (empty && lastEmpty) continue;
            rebuilt.Append(text + L[i].start, L[i].end - L[i].start);
            rebuilt.AppendByte('\n');
            lastEmpty = empty;
            continue;
        }
        // Once a context line has been cut, further context is dropped until the next kept line.
        // These lines are not counted in the result.
        if (!contextOn) continue;
        const char* s = content(i);
        size_t len = contentLength(i);
        // Context is written with a single mark, whatever its depth of quoting was.
        rebuilt.Append("> ", 2);
        size_t written = 0;  // content bytes: the budget is for quoted text
        if (len > budget) {
            // The cut steps back over UTF-8 continuation bytes so that no character is split, then
            // over blanks. With 600 bytes, a first context line of 400 leaves 200, and a second
            // one of 400 is cut at or just before byte 200 and gets " [...]".
            size_t k = budget;
            while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) k--;
            while (k > 0 && IsLineBlank(s[k - 1])) k--;
            rebuilt.Append(s, k);
            rebuilt.AppendStr(k ? " [...]" : "[...]");
            // Charging the full budget brings it to 0; in both branches written is at most budget,
            // so the subtraction below cannot wrap.
            written = budget;
            contextOn = false;
        } else {
            rebuilt.Append(s, len);
            written = len;
        }
        rebuilt.AppendByte('\n');
        budget -= written;
        lastEmpty = false;
    }
    // The trimmed text ends without a line feed. If no visible text is left, end is 0 and out
    // stays empty.
    size_t end = rebuilt.length;
    while (end > 0 &&
           (IsLineBlank(rebuilt.data[end - 1]) || rebuilt.data[end - 1] == '\n' || rebuilt.data[end - 1] == '\r'))
        end--;
    if (rebuilt.failed || !CopyText(out, rebuilt.data, end)) {
        out->Free();
        return -1;
    }
    // Counts removed lines only, so a result of 0 is possible although context lines were
    // shortened.
    return removed;
}

int hvmail_detect_html_quotes(const char* html, int64_t length, const TextItemList* priors, unsigned char** actions,
                              int32_t* unitCount, hvmail_counters* counters)
{
    ZeroQuoteCounters(counters);
    // The outputs are cleared before anything can fail, so the caller may free *actions whatever
    // the result.
    if (actions) *actions = nullptr;
    if (unitCount) *unitCount = 0;
    if (!actions || !unitCount) return -1;
    PodArray<ReplyUnitInfo> info;
    // Segmentation gets no array size, so the array must have room for the largest number of
    // units.
    if (!info.Reserve(HVMAIL_REPLY_UNITS_MAX)) return -1;
    TextBuffer text;
    text.Init();
    int n = SegmentReplyUnits(html, length, info.data, &text);
    if (n == -3) {
        text.Release();
        return -1;
    }
    // Other results below 1 mean there is nothing to plan and are reported as 0, not as a failure.
    if (n < 1) {
        text.Release();
        return 0;
    }
    PodArray<hvmail_quote_unit> units;
    // Plain malloc, because on success the array passes to the caller; each other exit from here
    // on has to free it.
    unsigned char* plan = static_cast<unsigned char*>(malloc(static_cast<size_t>(n)));
    if (!plan || !units.Reserve(static_cast<size_t>(n))) {
        free(plan);
        text.Release();
        return -1;
    }
    // This pointer looks into text, which is why text is released only after the prior matching.
    const char* t = text.CStr();
    size_t lineStart = 0;
    for (int i = 0; i < n; i++) {
        hvmail_quote_unit* u = units.Append();
        const char* lf =
            static_cast<const char*>(memchr(t + lineStart, '\n', static_cast<size_t>(text.Length()) - lineStart));
        size_t lineEnd = lf ? static_cast<size_t>(lf - t) : static_cast<size_t>(text.Length());
        u->angled = info.data[i].quoted;
        if (info.data[i].kind) {
            // Textual markers are checked again on the unit's own text. If that fails, the unit
            // stays unmarked but keeps its quoted flag for the plan.
            bool confirmed =
                info.data[i].strength != 2 || ConfirmMarker(info.data[i].kind, t + lineStart, lineEnd - lineStart);
            if (confirmed) {
                u->marker = 1;
                u->kind = info.data[i].kind;
                u->strength = info.data[i].strength;
                u->unit_class = info.data[i].group;
            }
        }
        // Unit i is line i of the text, so both advance together. After a last line without a line
        // feed, lineStart stays at the end and the remaining range is empty.
        lineStart = lf ? lineEnd + 1 : lineEnd;
    }
    int used = hvmail_match_priors(priors, t, text.Length(), units.data, n);
    text.Release();
    if (used < 0) {
        free(plan);
        return -1;
    }
    hvmail_counters local;
    hvmail_counters* c = counters ? counters : &local;
    int acted = hvmail_plan_quote_actions(units.data, n, plan, c);
    c->tail.quote_priors = used;
    if (acted <= 0) {
        free(plan);
        return acted < 0 ? -1 : 0;
    }
    *actions = plan;
    *unitCount = n;
    return acted;
}
