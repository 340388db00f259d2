// hv_kb_text.cpp - portal dates and the highlighting of search words.
#include "portal/hv_kb_text.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "core/hv_text_buffer.h"
#include "portal/hv_portal_frame.h"

namespace {

// Turns a search phrase into lower-case words, packs those words into one '+'-joined string, and
// marks them in a text while HTML-escaping it. SplitHighlightWords fills the slots that
// JoinHighlightWords and AppendHighlighted read. Query words and text words go through the same
// StemHighlightWord, which is how different endings of a word find each other. The functions keep
// no state between calls, and the date formatter stands apart from the rest.
constexpr int32_t kWordMax = HV_KB_HIGHLIGHT_SLOT - 1;

// The range test comes first so that bytes of a multi-byte UTF-8 character end a word in every
// locale: "café" yields "caf".
bool IsWordByte(unsigned char c)
{
    return c < 0x80 && isalnum(c);
}

bool EndsWith(const char* word, int32_t length, const char* ending)
{
    int32_t n = (int32_t)strlen(ending);
    return length >= n && memcmp(word + length - n, ending, (size_t)n) == 0;
}

// AppendHtmlEscapedText takes a NUL-terminated string, so a range inside a longer text is copied
// out in pieces of at most 1023 bytes.
void AppendEscapedRange(TextBuffer* out, const char* text, int32_t length)
{
    if (length <= 0) return;
    char piece[1024];
    while (length > 0) {
        int32_t n = length < (int32_t)sizeof piece - 1 ? length : (int32_t)sizeof piece - 1;
        memcpy(piece, text, (size_t)n);
        piece[n] = 0;
        AppendHtmlEscapedText(out, piece);
        text += n;
        length -= n;
    }
}

// Holds what AppendHighlighted works out once per query word. The word pointer refers to the
// caller's slot and is not a copy.
struct PreparedWord {
    const char* word;
    int32_t length;
    bool digit;
    char stem[HV_KB_HIGHLIGHT_SLOT];
    int32_t stemLength;
};

}  // namespace

void FormatShortDate(TextBuffer* out, int64_t time)
{
    if (!out) return;
    time_t t = (time_t)time;
    struct tm local;
    char text[64];
    if (!localtime_r(&t, &local)) return;
    size_t n = strftime(text, sizeof text, "%b %d, %Y", &local);
    if (n > 0) out->Append(text, (int32_t)n);
}

int SplitHighlightWords(const char* text, KbHighlightSlot* slots)
{
    if (!text || !slots) return 0;
    int count = 0;
    const unsigned char* p = (const unsigned char*)text;
    while (*p && count < HV_KB_HIGHLIGHT_WORDS) {
        if (!IsWordByte(*p)) {
            ++p;
            continue;
        }
        int32_t n = 0;
        // The scan runs to the end of the word even when the slot is full, so the tail of an
        // overlong word is dropped instead of becoming another word.
        for (; IsWordByte(*p); ++p)
            if (n < kWordMax) slots[count][n++] = (char)tolower(*p);
        slots[count][n] = 0;
        // A single character is not counted, and the next word overwrites its slot.
        if (n >= 2) ++count;
    }
    return count;
}

void JoinHighlightWords(const KbHighlightSlot* slots, int count, char* out)
{
    if (!out) return;
    out[0] = 0;
    size_t used = 0;
    for (int i = 0; slots && i < count && i < HV_KB_HIGHLIGHT_WORDS; ++i) {
        size_t n = strlen(slots[i]), plus = used > 0 ? 1 : 0;
        // Five 47-character words take 239 bytes with their separators; a sixth would give 239 + 1
        // + 47 + 1 = 288, so joining stops there.
        if (used + plus + n + 1 >= HV_KB_HIGHLIGHT_JOINED) break;
        if (plus) out[used++] = '+';
        memcpy(out + used, slots[i], n);
        used += n;
        out[used] = 0;
    }
}

// Endings are tried in order and only one is removed, so "ies" must come before "es" and "s":
// "queries" becomes "query", "tickets" becomes "ticket". The length limits leave at least two
// characters. Input must be lower case, because endings are compared byte for byte.
void StemHighlightWord(const char* word, int32_t length, char* out)
{
    if (!out) return;
    int32_t n = word && length > 0 ? (length < kWordMax ? length : kWordMax) : 0;
    if (n > 0) memcpy(out, word, (size_t)n);
    out[n] = 0;
    if (n > 4 && EndsWith(out, n, "ies")) {
        out[n - 3] = 'y';
        out[n - 2] = 0;
    } else if (n > 4 && (EndsWith(out, n, "ing") || EndsWith(out, n, "ion"))) {
        out[n - 3] = 0;
    } else if (n > 3 &&
               (EndsWith(out, n, "es") || EndsWith(out, n, "ed") || EndsWith(out, n, "er") || EndsWith(out, n, "ly"))) {
        out[n - 2] = 0;
    } else if (n > 2 && EndsWith(out, n, "s")) {
        out[n - 1] = 0;
    }
}

void AppendHighlighted(TextBuffer* out, const char* text, const KbHighlightSlot* slots, int count)
{
    if (!out || !text) return;
    if (count <= 0 || !slots) {
        AppendHtmlEscapedText(out, text);
        return;
    }
    if (count > HV_KB_HIGHLIGHT_WORDS) count = HV_KB_HIGHLIGHT_WORDS;
    PreparedWord words[HV_KB_HIGHLIGHT_WORDS];
    for (int i = 0; i < count; ++i) {
        PreparedWord& w = words[i];
        w.word = slots[i];
        w.length = (int32_t)strlen(slots[i]);
        w.digit = false;
        for (int32_t k = 0; k < w.length; ++k) w.digit = w.digit || isdigit((unsigned char)w.word[k]);
        StemHighlightWord(w.word, w.length, w.stem);
        w.stemLength = (int32_t)strlen(w.stem);
    }
    int32_t length = (int32_t)strlen(text), pending = 0, at = 0;
    char run[HV_KB_HIGHLIGHT_SLOT], runStem[HV_KB_HIGHLIGHT_SLOT];
    while (at < length) {
        int32_t match = 0;
        for (int i = 0; i < count; ++i) {
            const PreparedWord& w = words[i];
            // A word containing a digit matches literally at any position, even inside a longer
            // word, and the longest such match wins: with "10" and "100", the text "100" is marked
            // whole.
            if (w.digit && w.length > match && at + w.length <= length && strncasecmp(text + at, w.word, w.length) == 0)
                match = w.length;
        }
        // Other words are tried only where a text word begins; otherwise "art" would match inside
        // "start".
        bool startsWord = IsWordByte((unsigned char)text[at]) && (at == 0 || !IsWordByte((unsigned char)text[at - 1]));
        if (match == 0 && startsWord) {
            int32_t end = at;
            while (end < length && IsWordByte((unsigned char)text[end])) ++end;
            int32_t n = end - at;
            if (n <= kWordMax) {
                for (int32_t k = 0; k < n; ++k) run[k] = (char)tolower((unsigned char)text[at + k]);
                run[n] = 0;
                StemHighlightWord(run, n, runStem);
                for (int i = 0; i < count && match == 0; ++i) {
                    const PreparedWord& w = words[i];
                    if (w.digit) continue;
                    // The last test accepts the stem as a prefix: "printing" has the stem "print",
                    // which also finds "printers". It needs three characters, so a short stem such
                    // as "us" from "used" does not mark every word beginning with it.
                    if (strcmp(run, w.word) == 0 || strcmp(runStem, w.stem) == 0 ||
                        (w.stemLength >= 3 && strncmp(run, w.stem, (size_t)w.stemLength) == 0))
                        match = n;
                }
            }
        }
        if (match == 0) {
            ++at;
            continue;
        }
        // Bytes from pending up to the match have not been written yet; they go out first,
        // escaped, to keep the text in order.
        AppendEscapedRange(out, text + pending, at - pending);
        out->AppendCStr("<mark>");
        AppendEscapedRange(out, text + at, match);
        out->AppendCStr("</mark>");
        at += match;
        pending = at;
    }
    AppendEscapedRange(out, text + pending, length - pending);
}
