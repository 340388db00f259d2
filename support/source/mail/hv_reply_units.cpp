// hv_reply_units.cpp - reply-unit segmentation, banner flags and the banner kind table.
#include "mail/hv_reply_units.h"

#include "core/hv_text_buffer.h"
#include "mail/hv_html_sanitizer.h"
#include "mail/hv_no_case.h"
#include "mail/hv_reply_footer.h"
#include "mail/hv_reply_recorder.h"

#include <cstring>

namespace {

// Whether a word ending in ":" ("wrote:", "sent:") stands anywhere in s: every colon
// is tested against the word before it.
bool HoldsNoCase(const char* s, size_t n, const char* needle)
{
    size_t k = strlen(needle);
    const char* end = s + n;
    // The scan starts where the needle's own colon could first stand, index 5 for "wrote:", so c +
    // 1 - k never points before s. Stepping from colon to colon means the word before is compared
    // only where a match is possible.
    for (const char* c = s + k - 1; c < end; c++) {
        c = static_cast<const char*>(memchr(c, ':', static_cast<size_t>(end - c)));
        if (!c) return false;
        if (StartsNoCase(c + 1 - k, k, needle, k)) return true;
    }
    return false;
}

struct BannerKind {
    int32_t kind;
    int32_t strength;
    int32_t group;
};

// The first match wins, so the order of the tests is the ranking: all strength 1 forms come before
// the strength 2 ones. A ticket line right after a "--" line carries PAIR_TICKET and gives {6, 1,
// 2}; the same line alone falls through to {6, 2, 2}.
BannerKind KindOf(uint32_t f, bool attribution)
{
    if (attribution) return {1, 1, 1};
    if (f & HVMAIL_BANNER_HEADER_BLOCK) return {2, 1, 1};
    if (f & HVMAIL_BANNER_ORIGINAL) return {3, 1, 1};
    if (f & HVMAIL_BANNER_UNDERSCORES) return {4, 1, 1};
    if (f & HVMAIL_BANNER_PAIR_DASHES) return {5, 1, 2};
    if (f & HVMAIL_BANNER_PAIR_TICKET) return {6, 1, 2};
    if ((f & HVMAIL_BANNER_ON) && (f & HVMAIL_BANNER_WROTE)) return {7, 2, 1};
    if (f & HVMAIL_BANNER_TICKET) return {6, 2, 2};
    if (f & HVMAIL_BANNER_STATUS) return {8, 2, 2};
    if (f & HVMAIL_BANNER_DEVICE) return {9, 2, 2};
    return {0, 0, 0};
}

}  // namespace

uint32_t ClassifyBannerLine(const char* text, int64_t length)
{
    if (!text || length <= 0) return 0;
    // Only the first 256 bytes are read, which bounds the work for a long paragraph; a "wrote:"
    // further on is not seen.
    size_t n = length > 256 ? 256 : static_cast<size_t>(length);
    uint32_t f = 0;
    if (StartsNoCase(text, n, "-----original message-----")) f |= HVMAIL_BANNER_ORIGINAL;
    if (StartsNoCase(text, n, kReplyFooterTicketLabel)) f |= HVMAIL_BANNER_TICKET;
    size_t u = 0;
    while (u < n && text[u] == '_') u++;
    // After the run of "_" the rest may hold only "_" and spaces. Twenty underscores and a space
    // set the flag, while twenty underscores followed by a word stop k before n and set nothing.
    if (u >= 20) {
        size_t k = u;
        while (k < n && (text[k] == '_' || text[k] == ' ')) k++;
        if (k == n) f |= HVMAIL_BANNER_UNDERSCORES;
    }
    if (StartsNoCase(text, n, "on ")) f |= HVMAIL_BANNER_ON;
    if (HoldsNoCase(text, n, "wrote:")) f |= HVMAIL_BANNER_WROTE;
    if (StartsNoCase(text, n, "from:")) f |= HVMAIL_BANNER_FROM;
    // Unlike SENT below, this finds the date label anywhere in the line, for headers run together
    // in one unit such as "From: Ann Sent: Monday". SegmentReplyUnits relies on it for that case.
    if (HoldsNoCase(text, n, "sent:") || HoldsNoCase(text, n, "date:")) f |= HVMAIL_BANNER_HOLDS_SENT;
    static const char* const kHeaders[] = {
        "from:", "sent:", "date:", "to:", "cc:", "bcc:", "subject:", "reply-to:", "importance:"};
    for (const char* h : kHeaders)
        if (StartsNoCase(text, n, h)) f |= HVMAIL_BANNER_HEADER;
    if (StartsNoCase(text, n, "sent:") || StartsNoCase(text, n, "date:")) f |= HVMAIL_BANNER_SENT;
    if (StartsNoCase(text, n, kReplyFooterStatusSentence, kReplyFooterStatusLeadLength)) f |= HVMAIL_BANNER_STATUS;
    if (StartsNoCase(text, n, "sent from my ")) f |= HVMAIL_BANNER_DEVICE;
    // The length must be exactly 2, so a longer line that merely begins with the separator is not
    // flagged.
    if (n == 2 && memcmp(text, kReplyFooterSeparator, 2) == 0) f |= HVMAIL_BANNER_DASHES;
    return f;
}

int SegmentReplyUnits(const char* html, int64_t length, ReplyUnitInfo* units, TextBuffer* unitText)
{
    // The upper limit of 8388608 bytes keeps source offsets well inside int32_t, which the casts
    // below depend on. This return comes before unitText is emptied, so with -1 the buffer keeps
    // its old text.
    if (!units || length < 0 || (!html && length > 0) || length > 8388608) return -1;
    if (unitText) unitText->Free();
    if (length == 0) return 0;
    hvmail_html_opts opts;
    hvmail_html_opts_init(&opts, 1);
    opts.flags = HVMAIL_HTML_RICH;
    hvmail_rich_counters c;
    memset(&c, 0, sizeof c);
    ReplyUnitRecorder recorder(nullptr, nullptr, false, HVMAIL_REPLY_UNITS_MAX, nullptr, 0);
    bool ok = RunSanitizerPass(html, static_cast<size_t>(length), opts, &recorder, &c, nullptr);
    recorder.Finish();
    PodArray<uint32_t> flags;
    size_t n = recorder.units.length;
    // Asking for n + 1 keeps the request above zero when no unit was recorded.
    if (!ok || recorder.Failed() || !flags.Reserve(n + 1)) {
        if (unitText) unitText->Free();
        return -3;
    }
    const ReplyUnit* r = recorder.units.data;
    for (size_t i = 0; i < n; i++)
        flags.data[i] = ClassifyBannerLine(recorder.text.data + r[i].textOffset, r[i].textLength);
    // Two neighbouring units confirm each other here: "--" directly followed by the ticket label
    // marks both as a pair, which raises them to strength 1. The test is i + 1 < n because n is
    // unsigned and n - 1 would wrap for an empty list.
    for (size_t i = 0; i + 1 < n; i++) {
        if ((flags.data[i] & HVMAIL_BANNER_DASHES) && (flags.data[i + 1] & HVMAIL_BANNER_TICKET)) {
            flags.data[i] |= HVMAIL_BANNER_PAIR_DASHES;
            flags.data[i + 1] |= HVMAIL_BANNER_PAIR_TICKET;
        }
    }
    // A reply header block: consecutive header lines with a From: and a date.
    for (size_t i = 0; i < n;) {
        if (!(flags.data[i] & HVMAIL_BANNER_HEADER)) {
            i++;
            continue;
        }
        size_t j = i;
        bool from = false, date = false;
        // The run of header lines is the half-open range i to j. FROM and the date may come from
        // different lines in either order, or both from one unit, so a single unit can form a
        // block.
        while (j < n && (flags.data[j] & HVMAIL_BANNER_HEADER)) {
            uint32_t f = flags.data[j];
            if (f & HVMAIL_BANNER_FROM) {
                from = true;
                if (f & HVMAIL_BANNER_HOLDS_SENT) date = true;
            }
            if (f & HVMAIL_BANNER_SENT) date = true;
            j++;
        }
        // The whole run is marked, not just the lines that proved it. "From:", "Sent:", "To:"
        // flags all three units, while "To:", "Subject:" alone flags none and both stay
        // unclassified unless another flag applies.
        if (from && date)
            for (size_t k = i; k < j; k++) flags.data[k] |= HVMAIL_BANNER_HEADER_BLOCK;
        // j is at least i + 1 here, since unit i passed the header test, so the loop moves on and
        // no unit is scanned as part of two runs.
        i = j;
    }
    for (size_t i = 0; i < n; i++) {
        ReplyUnitInfo& info = units[i];
        info.start = static_cast<int32_t>(r[i].start);
        // Each unit reaches up to the next one, leaving no gaps between them. Starts 0, 40 and 90
        // in a source of 120 bytes give ends 40, 90 and 120; after an overflow the last unit ends
        // where the recorder stopped instead.
        info.end = static_cast<int32_t>(i + 1 < n ? r[i + 1].start : recorder.overflow ? recorder.stopOffset : length);
        info.depth = r[i].depth;
        info.quoted = r[i].quoteCite ? 1 : 0;
        info.words = r[i].words;
        // The attribution mark comes from the recorder, not from the text flags, and outranks them
        // all in KindOf.
        BannerKind k = KindOf(flags.data[i], r[i].quoteAttribution);
        info.kind = k.kind;
        info.strength = k.strength;
        info.group = k.group;
        info.classified = k.kind != 0 ? 1 : 0;
    }
    if (unitText && recorder.text.length) {
        unitText->Assign(recorder.text.data, static_cast<int32_t>(recorder.text.length));
        if (unitText->Failed()) {
            unitText->Free();
            return -3;
        }
    }
    // On overflow the records and unitText have been filled as usual, so a caller may still use
    // them after -2.
    return recorder.overflow ? -2 : static_cast<int>(n);
}
