// hv_html_tokenizer.cpp - tokenizer loop, tag parsing, span decoding and attribute helpers.
#include "mail/hv_html_tokenizer.h"

#include "mail/hv_html_references.h"
#include "mail/hv_html_vocabulary.h"

#include <cstring>

namespace {

// Splits HTML into tags and runs of decoded characters for a handler. TokenizeHtml searches for
// the next '<', decodes what lies before it into a pending run and hands that run over before the
// next tag, so text and tags arrive in document order. ParseHtmlTag records attribute values as
// pointers into the input, still undecoded; DecodeHtmlSpan does the decoding. Comments,
// declarations and malformed end tags are skipped and counted, and the class of a start tag can
// make the loop skip what follows it.
constexpr size_t kTextSlice = 65536;

bool IsBlankByte(char c)
{
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool IsAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char LowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// One decoding walk for text runs and attribute values; emit receives each kept code point.
template <typename Emit>
void DecodeSpanWith(const char* bytes, size_t length, hvmail_rich_counters* counters, Emit emit)
{
    const unsigned char* u = reinterpret_cast<const unsigned char*>(bytes);
    int32_t repairs = 0;
    size_t i = 0;
    while (i < length) {
        unsigned char b = u[i];
        uint32_t cp;
        if (b >= 0x20 && b < 0x7F && b != '&') {
            emit(b);
            i++;
            continue;
        }
        if (b == '&') {
            size_t next;
            // A failed reference gives a plain ampersand and moves on one byte, so the rest of it
            // is read as ordinary text.
            if (ParseCharReference(bytes, length, i, &cp, &next)) {
                i = next;
                if (cp == '\r') cp = '\n';
            } else {
                cp = '&';
                i++;
            }
        } else if (b == '\r') {
            i++;
            // A CR before LF is passed over and the LF follows on the next turn; a lone CR becomes
            // LF, so line ends reach emit in one form.
            if (i < length && u[i] == '\n') continue;
            cp = '\n';
        } else {
            cp = DecodeUtf8At(u, length, &i, &repairs);
        }
        // Tested after decoding, so a control character written as a reference is removed and
        // counted as well.
        if (IsRemovedControl(cp)) {
            if (counters) counters->controls++;
            continue;
        }
        emit(cp);
    }
    if (counters) counters->bad_utf8 += repairs;
}

// Skips the one line end that directly follows a <pre> start tag.
size_t SkipLeadingLineEnd(const char* bytes, size_t length)
{
    if (length == 0) return 0;
    if (bytes[0] == '\n') return 1;
    if (bytes[0] == '\r') return length > 1 && bytes[1] == '\n' ? 2 : 1;
    if (bytes[0] == '&') {
        uint32_t cp;
        size_t next;
        if (ParseCharReference(bytes, length, 0, &cp, &next) && (cp == '\n' || cp == '\r')) return next;
    }
    return 0;
}

// Finds "</name" followed by a blank, "/", ">" or the end, case-insensitively, from pos.
size_t FindRawTextEnd(const char* html, size_t length, size_t pos, const char* name, size_t nameLength)
{
    // The name has to be in lower case already. The result is the position of '<', so that the
    // main loop reads the end tag itself.
    while (pos < length) {
        const char* lt = static_cast<const char*>(memchr(html + pos, '<', length - pos));
        if (!lt) return length;
        size_t at = static_cast<size_t>(lt - html);
        if (at + 1 < length && html[at + 1] == '/' && length - (at + 2) >= nameLength) {
            bool same = true;
            for (size_t k = 0; k < nameLength && same; k++) same = LowerAscii(html[at + 2 + k]) == name[k];
            // The character after the name must end it, so a longer name that starts the same way
            // does not match.
            size_t after = at + 2 + nameLength;
            if (same && (after == length || IsBlankByte(html[after]) || html[after] == '/' || html[after] == '>'))
                return at;
        }
        pos = at + 1;
    }
    return length;
}

size_t FindText(const char* html, size_t length, size_t pos, const char* needle)
{
    // The needle must not be empty. With length 10, pos 0 and a needle of 3, memchr looks at
    // starts 0 to 7, so memcmp stays inside the input.
    size_t n = strlen(needle);
    while (pos + n <= length) {
        const char* hit = static_cast<const char*>(memchr(html + pos, needle[0], length - pos - n + 1));
        if (!hit) return length;
        size_t at = static_cast<size_t>(hit - html);
        if (memcmp(html + at, needle, n) == 0) return at;
        pos = at + 1;
    }
    return length;
}

// The end of a comment, CDATA section, declaration or processing instruction at
// html[pos] == '<': the position after it, or the input's end when it is unterminated.
size_t SkipMarkup(const char* html, size_t length, size_t pos)
{
    const char* p = html + pos;
    size_t left = length - pos;
    if (p[1] == '!') {
        if (left >= 4 && memcmp(p, "<!--", 4) == 0) {
            // An opening followed at once by '>' or by '->' is already a complete, empty comment.
            if (left >= 5 && p[4] == '>') return pos + 5;
            if (left >= 6 && memcmp(p + 4, "->", 2) == 0) return pos + 6;
            size_t from = pos + 4;
            while (from < length) {
                size_t dash = FindText(html, length, from, "--");
                if (dash >= length) return length;
                if (dash + 2 < length && html[dash + 2] == '>') return dash + 3;
                if (dash + 3 < length && html[dash + 2] == '!' && html[dash + 3] == '>') return dash + 4;
                // Moving on by one byte, not two, finds the end in a row of three dashes and '>',
                // where the last two dashes count.
                from = dash + 1;
            }
            return length;
        }
        if (left >= 9 && memcmp(p, "<![CDATA[", 9) == 0) {
            size_t end = FindText(html, length, pos + 9, "]]>");
            return end >= length ? length : end + 3;
        }
    }
    const char* gt = static_cast<const char*>(memchr(p + 1, '>', left - 1));
    return gt ? static_cast<size_t>(gt - html) + 1 : length;
}

}  // namespace

// The name passed in must be lower case and at most 11 bytes, since ParseHtmlTag stores no more.
// nameLength holds the full length, so a longer attribute with the same start does not match. Of
// duplicates the first wins.
const HtmlAttribute* HtmlTag::Find(const char* attributeName, size_t n) const
{
    for (int i = 0; i < count; i++)
        if (attributes[i].nameLength == n && memcmp(attributes[i].name, attributeName, n) == 0) return &attributes[i];
    return nullptr;
}

bool IsHtmlBlank(uint32_t c)
{
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

void TrimHtmlBlanks(const char** bytes, size_t* length)
{
    const char* p = *bytes;
    size_t n = *length;
    while (n > 0 && IsBlankByte(p[0])) {
        p++;
        n--;
    }
    while (n > 0 && IsBlankByte(p[n - 1])) n--;
    *bytes = p;
    *length = n;
}

// Reads the tag whose '<' is at pos and returns the position after its '>', or -1 when the input
// ends first, even within a quoted value. Attribute values point into html, so it has to outlive
// the tag's use.
long long ParseHtmlTag(const char* html, size_t length, size_t pos, HtmlTag* tag)
{
    tag->end = false;
    tag->selfClosing = false;
    tag->count = 0;
    tag->extra = 0;
    size_t p = pos + 1;
    if (p < length && html[p] == '/') {
        tag->end = true;
        p++;
    }
    size_t nameStart = p;
    while (p < length && !IsBlankByte(html[p]) && html[p] != '/' && html[p] != '>') p++;
    if (p >= length) return -1;
    tag->nameLength = p - nameStart;
    size_t kept = tag->nameLength < 32 ? tag->nameLength : 32;
    for (size_t k = 0; k < kept; k++) tag->name[k] = LowerAscii(html[nameStart + k]);
    tag->name[kept] = 0;
    for (;;) {
        if (p >= length) return -1;
        char c = html[p];
        if (IsBlankByte(c)) {
            p++;
            continue;
        }
        if (c == '/') {
            if (p + 1 < length && html[p + 1] == '>') tag->selfClosing = true;
            p++;
            continue;
        }
        if (c == '>') return static_cast<long long>(p + 1);
        // The first character is taken whatever it is, so a stray '=' becomes part of a name and
        // the loop cannot stall.
        size_t attrStart = p++;
        while (p < length && !IsBlankByte(html[p]) && html[p] != '/' && html[p] != '=' && html[p] != '>') p++;
        size_t attrEnd = p;
        const char* value = html + p;
        size_t valueLength = 0;
        size_t q = p;
        while (q < length && IsBlankByte(html[q])) q++;
        if (q < length && html[q] == '=') {
            q++;
            while (q < length && IsBlankByte(html[q])) q++;
            if (q >= length) return -1;
            if (html[q] == '"' || html[q] == '\'') {
                const char* close = static_cast<const char*>(memchr(html + q + 1, html[q], length - q - 1));
                if (!close) return -1;
                value = html + q + 1;
                valueLength = static_cast<size_t>(close - value);
                p = static_cast<size_t>(close - html) + 1;
            } else {
                // A slash belongs to an unquoted value: href=a/ directly before '>' gives the
                // value "a/" and leaves selfClosing unset.
                size_t v = q;
                while (v < length && !IsBlankByte(html[v]) && html[v] != '>') v++;
                value = html + q;
                valueLength = v - q;
                p = v;
            }
        } else {
            p = q;
        }
        // Surplus attributes are counted but still read to their end, since the tag's closing '>'
        // has to be found.
        if (tag->count == HtmlTag::kMaxAttributes) {
            tag->extra++;
            continue;
        }
        HtmlAttribute& a = tag->attributes[tag->count++];
        a.nameLength = attrEnd - attrStart;
        size_t n = a.nameLength < 11 ? a.nameLength : 11;
        for (size_t k = 0; k < n; k++) a.name[k] = LowerAscii(html[attrStart + k]);
        a.name[n] = 0;
        a.value = value;
        a.valueLength = valueLength;
    }
}

// Adds to out without clearing it, which lets TokenizeHtml collect one run from several pieces.
void DecodeHtmlSpan(const char* bytes, size_t length, CodePoints* out, hvmail_rich_counters* counters)
{
    DecodeSpanWith(bytes, length, counters, [out](uint32_t cp) { out->Append(cp); });
}

// counters must not be null here, and *failed is set on failure but never cleared, so the caller
// has to start it as false. One tag object is reused for all tags, so a handler must not keep a
// reference to it.
void TokenizeHtml(const char* html, size_t length, bool rich, HtmlTokenHandler* handler, hvmail_rich_counters* counters,
                  bool* failed)
{
    CodePoints pending;
    HtmlTag tag;
    size_t pos = 0;
    // Set by a Preformatted start tag and used up by the next text, tag or literal '<'.
    bool afterPre = false;
    bool pendingInk = false;
    auto flush = [&]() {
        if (pending.length) handler->OnText(pending.data, pending.length);
        pending.Clear();
        pendingInk = false;
    };
    while (pos < length) {
        const char* lt = static_cast<const char*>(memchr(html + pos, '<', length - pos));
        size_t at = lt ? static_cast<size_t>(lt - html) : length;
        if (at > pos) {
            size_t from = pos + (afterPre ? SkipLeadingLineEnd(html + pos, at - pos) : 0);
            afterPre = false;
            while (from < at) {
                // A long run is decoded in slices cut before a blank (never inside a
                // reference, a UTF-8 sequence or CR LF) and handed on once it holds a
                // visible character: the converter treats the pieces as one run then,
                // and the pending text stays small.
                size_t end = at;
                if (at - from > kTextSlice) {
                    end = from + kTextSlice;
                    while (end < at &&
                           !((html[end] == ' ' || html[end] == '\t' || html[end] == '\n') && html[end - 1] != '\r'))
                        end++;
                }
                size_t before = pending.length;
                DecodeHtmlSpan(html + from, end - from, &pending, counters);
                from = end;
                // Only the newly decoded characters are examined. Blanks alone keep the run
                // waiting, so a long run is not handed on before it holds something visible.
                for (size_t k = before; k < pending.length && !pendingInk; k++) {
                    uint32_t c = pending.data[k];
                    pendingInk = c != ' ' && c != '\t' && c != '\n';
                }
                if (from < at && pendingInk && pending.length >= kTextSlice) flush();
            }
        }
        if (at >= length) break;
        char next = at + 1 < length ? html[at + 1] : 0;
        bool endTag = next == '/' && at + 2 < length && IsAsciiLetter(html[at + 2]);
        if (at + 1 < length && (IsAsciiLetter(next) || endTag)) {
            long long after = ParseHtmlTag(html, length, at, &tag);
            if (after < 0) {
                // An unfinished tag swallows the rest of the input; the text before it still goes
                // out in the final flush.
                counters->markup_dropped++;
                pos = length;
                break;
            }
            flush();
            afterPre = false;
            pos = static_cast<size_t>(after);
            if (tag.end) {
                handler->OnEndTag(tag);
                continue;
            }
            handler->OnStartTag(tag);
            TagClass cls = ClassifyTag(tag.name, tag.nameLength, rich);
            // Content up to the matching end tag is skipped without reaching the handler, and the
            // end tag is then reported like any other.
            if (cls == TagClass::DropRawText) {
                pos = FindRawTextEnd(html, length, pos, tag.name, tag.nameLength);
            } else if (cls == TagClass::DropPlaintext) {
                pos = length;
            } else if (cls == TagClass::Preformatted) {
                afterPre = true;
            }
            continue;
        }
        if (next == '/' && at + 2 < length) {
            // "</>" and "</" + anything but a letter are dropped markup.
            if (html[at + 2] == '>') {
                pos = at + 3;
            } else {
                const char* gt = static_cast<const char*>(memchr(html + at + 2, '>', length - at - 2));
                pos = gt ? static_cast<size_t>(gt - html) + 1 : length;
            }
            counters->markup_dropped++;
            continue;
        }
        if (next == '!' || next == '?') {
            // There is no flush here, so a comment does not split the text around it: "a", a
            // comment and "b" arrive as the single run "ab".
            pos = SkipMarkup(html, length, at);
            counters->markup_dropped++;
            continue;
        }
        // No markup starts here, as in "a < b", so '<' is text and scanning goes on right behind
        // it.
        pending.Append('<');
        pendingInk = true;
        afterPre = false;
        pos = at + 1;
    }
    flush();
    if (pending.failed) *failed = true;
}
