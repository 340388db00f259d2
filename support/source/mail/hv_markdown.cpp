// hv_markdown.cpp - line rules for blocks, a left-to-right scan for inline
// constructs. One pass; emphasis nests at most two levels deep.
#include "mail/hv_markdown.h"

#include <string.h>
#include <strings.h>

#include "core/hv_text_buffer.h"
#include "mail/hv_link_scheme.h"

namespace {

// Turns Markdown text into an HTML fragment, one line at a time. RenderMarkdown sorts a line into
// a block kind, closes the blocks that cannot run on, and hands the line's text to
// RenderMarkdownInline, which finds code, emphasis and links through TryInline; emphasis calls
// back into RenderMarkdownInline one depth further down. Text from the input goes through
// AppendMarkdownEscaped, while tags are appended as they are. The open blocks are kept in a
// BlockState local to the call, with at most one flag set at a time.
struct BlockState {
    bool paragraph = false;
    bool bullets = false;
    bool numbers = false;
    bool quote = false;
    bool code = false;
};

// Leaves the code flag alone, because a fence ends by its own rule. The order of the tags does not
// matter, since at most one of the four is open.
void CloseMarkdownBlocks(BlockState* s, TextBuffer* out)
{
    if (s->paragraph) out->AppendCStr("</p>");
    if (s->bullets) out->AppendCStr("</ul>");
    if (s->numbers) out->AppendCStr("</ol>");
    if (s->quote) out->AppendCStr("</blockquote>");
    s->paragraph = s->bullets = s->numbers = s->quote = false;
}

void CloseIf(bool* open, const char* tag, TextBuffer* out)
{
    if (*open) out->AppendCStr(tag);
    *open = false;
}

// Asked before the first tag of a link is written, so a refused address makes TryInline return 0
// and stays in the text, escaped.
bool LinkAllowed(const char* address, int64_t length)
{
    return hvmail_link_scheme_ok(nullptr, address, length, 2048) != 0;
}

// The address stands in a double-quoted attribute, and escaping turns a quote in it into an entity
// that cannot end the attribute. The link text is escaped but not rendered, so asterisks in it
// show as asterisks.
void AppendLink(const char* address, int64_t addressLength, const char* text, int64_t textLength, TextBuffer* out)
{
    out->AppendCStr("<a href=\"");
    AppendMarkdownEscaped(address, addressLength, out);
    out->AppendCStr("\" rel=\"noreferrer\">");
    AppendMarkdownEscaped(text, textLength, out);
    out->AppendCStr("</a>");
}

// Serves both sides of a bare link: the byte before it and the byte that stops it. A non-ASCII
// character ends the link too.
bool EndsAutoLink(unsigned char c)
{
    return c <= ' ' || c == 0x7f || c >= 128 || c == '<' || c == '>' || c == '"' || c == '\'' || c == ')';
}

// Length of the construct starting at p (0: none), written to out.
int64_t TryInline(const char* p, const char* begin, const char* end, TextBuffer* out, int depth)
{
    int64_t left = end - p;
    if (*p == '`') {
        const char* close = (const char*)memchr(p + 1, '`', (size_t)(left - 1));
        if (!close || close == p + 1) return 0;
        out->AppendCStr("<code>");
        AppendMarkdownEscaped(p + 1, close - p - 1, out);
        out->AppendCStr("</code>");
        return close - p + 1;
    }
    // Depths 0 and 1 may open emphasis and pass on depth + 1; at depth 2 asterisks stay text,
    // while code and links still work.
    if (*p == '*' && depth <= 1 && left >= 2) {
        if (p[1] == '*') {
            // Starting at p + 3 demands at least one byte inside. Without a close the scan goes on
            // at the second asterisk, which may open plain emphasis: "**a*" gives an asterisk and
            // then an emphasised a.
            for (const char* q = p + 3; q + 1 < end; q++) {
                if (q[0] == '*' && q[1] == '*') {
                    out->AppendCStr("<strong>");
                    RenderMarkdownInline(p + 2, q - p - 2, out, depth + 1);
                    out->AppendCStr("</strong>");
                    return q - p + 2;
                }
            }
            return 0;
        }
        if (p[1] != ' ' && p[1] != '\t') {
            for (const char* q = p + 2; q < end; q++) {
                // An asterisk after a space cannot close, so in "*a *b*" the last one does.
                if (*q == '*' && q[-1] != ' ') {
                    out->AppendCStr("<em>");
                    RenderMarkdownInline(p + 1, q - p - 1, out, depth + 1);
                    out->AppendCStr("</em>");
                    return q - p + 1;
                }
            }
        }
        return 0;
    }
    if (*p == '[') {
        const char* close = (const char*)memchr(p + 1, ']', (size_t)(left - 1));
        if (!close || close + 1 >= end || close[1] != '(') return 0;
        const char* open = close + 1;
        const char* shut = (const char*)memchr(open + 1, ')', (size_t)(end - open - 1));
        if (!shut || shut == open + 1 || !LinkAllowed(open + 1, shut - open - 1)) return 0;
        AppendLink(open + 1, shut - open - 1, p + 1, close - p - 1, out);
        return shut - p + 1;
    }
    if ((*p == 'h' || *p == 'H') && left >= 8 &&
        (strncasecmp(p, "http://", 7) == 0 || strncasecmp(p, "https://", 8) == 0)) {
        // An opening parenthesis may stand before it too, so "(https://x.org)." links.
        if (p > begin && p[-1] != '(' && !EndsAutoLink((unsigned char)p[-1])) return 0;
        const char* q = p;
        while (q < end && !EndsAutoLink((unsigned char)*q)) q++;
        while (q > p && strchr(".,;:!?", q[-1])) q--;
        if (q - p <= 8 || !LinkAllowed(p, q - p)) return 0;
        AppendLink(p, q - p, p, q - p, out);
        return q - p;
    }
    return 0;
}

}  // namespace

void AppendMarkdownEscaped(const char* start, int64_t length, TextBuffer* out)
{
    char stage[512];
    int32_t used = 0;
    for (int64_t i = 0; i < length; i++) {
        const char* piece;
        int32_t n;
        char one = start[i];
        switch (one) {
        case '&': piece = "&amp;", n = 5; break;
        case '<': piece = "&lt;", n = 4; break;
        case '>': piece = "&gt;", n = 4; break;
        case '"': piece = "&quot;", n = 6; break;
        case '\'': piece = "&#39;", n = 5; break;
        default: piece = &start[i], n = 1; break;
        }
        // Flushes before a piece that would not fit, so an entity is not split: with 510 bytes
        // used, a 5-byte entity would make 515, so the 510 go out first.
        if (used + n > (int32_t)sizeof stage) {
            out->Append(stage, used);
            used = 0;
        }
        memcpy(stage + used, piece, (size_t)n);
        used += n;
    }
    if (used > 0) out->Append(stage, used);
}

// pending marks the start of the text not yet written. A construct at p first sends out the text
// from pending to p, then itself: for "a `b` c" that is "a ", then the 3 bytes of code, and
// pending moves to index 5.
void RenderMarkdownInline(const char* start, int64_t length, TextBuffer* out, int depth)
{
    const char* end = start + length;
    const char* pending = start;
    for (const char* p = start; p < end;) {
        // TryInline writes here and not to out, because the plain text before the construct has
        // yet to go out.
        TextBuffer piece = {};
        int64_t used = 0;
        if (*p == '`' || *p == '*' || *p == '[' || *p == 'h' || *p == 'H')
            used = TryInline(p, start, end, &piece, depth);
        if (used > 0) {
            AppendMarkdownEscaped(pending, p - pending, out);
            out->Append(piece.CStr(), piece.Length());
            if (piece.Failed()) out->FailAndFree();
            piece.Release();
            p += used;
            pending = p;
            continue;
        }
        piece.Release();
        p++;
    }
    AppendMarkdownEscaped(pending, end - pending, out);
}

void RenderMarkdown(TextBuffer* out, const char* text)
{
    if (!out) return;
    out->Free();
    if (!text || !*text) return;
    BlockState s;
    const char* line = text;
    while (*line) {
        const char* next = strchr(line, '\n');
        const char* stop = next ? next : line + strlen(line);
        const char* end = stop;
        while (end > line && end[-1] == '\r') end--;
        int64_t n = end - line;
        if (s.code) {
            // The closing fence must be the three backticks alone; with a space before or after
            // them the line is still code.
            if (n == 3 && memcmp(line, "```", 3) == 0) {
                out->AppendCStr("</code></pre>");
                s.code = false;
            } else {
                AppendMarkdownEscaped(line, n, out);
                out->AppendChar('\n');
            }
        } else {
            const char* p = line;
            while (p < end && *p == ' ') p++;
            int64_t left = end - p;
            const char* digits = p;
            while (digits < end && *digits >= '0' && *digits <= '9') digits++;
            // For "12. x" digits stops at the full stop, index 2, and the item text starts at
            // index 4. The typed number is not written, so the list counts from 1.
            bool numbered = left >= 3 && digits > p && digits + 1 < end && digits[0] == '.' && digits[1] == ' ';
            int hashes = 0;
            while (hashes < left && p[hashes] == '#') hashes++;
            bool allDashes = left >= 3;
            for (int64_t i = 0; i < left && allDashes; i++) allDashes = p[i] == '-';
            if (left == 0) {
                CloseMarkdownBlocks(&s, out);
            } else if (left >= 3 && memcmp(p, "```", 3) == 0) {
                CloseMarkdownBlocks(&s, out);
                // Whatever follows the backticks on the opening line is dropped, so "```cpp" opens
                // a plain code block.
                out->AppendCStr("<pre><code>");
                s.code = true;
            } else if (allDashes || (left == 3 && memcmp(p, "***", 3) == 0)) {
                // A rule before the item rules: "---" is not a bullet, "***" not emphasis.
                CloseMarkdownBlocks(&s, out);
                out->AppendCStr("<hr>");
            } else if (left >= 2 && (p[0] == '-' || p[0] == '*') && p[1] == ' ') {
                CloseIf(&s.paragraph, "</p>", out);
                CloseIf(&s.numbers, "</ol>", out);
                CloseIf(&s.quote, "</blockquote>", out);
                if (!s.bullets) out->AppendCStr("<ul>");
                s.bullets = true;
                out->AppendCStr("<li>");
                RenderMarkdownInline(p + 2, left - 2, out, 0);
                out->AppendCStr("</li>");
            } else if (numbered) {
                CloseIf(&s.paragraph, "</p>", out);
                CloseIf(&s.bullets, "</ul>", out);
                CloseIf(&s.quote, "</blockquote>", out);
                if (!s.numbers) out->AppendCStr("<ol>");
                s.numbers = true;
                out->AppendCStr("<li>");
                RenderMarkdownInline(digits + 2, end - digits - 2, out, 0);
                out->AppendCStr("</li>");
            } else if (left >= 2 && p[0] == '>' && p[1] == ' ') {
                CloseIf(&s.paragraph, "</p>", out);
                CloseIf(&s.bullets, "</ul>", out);
                CloseIf(&s.numbers, "</ol>", out);
                out->AppendCStr(s.quote ? "<br>" : "<blockquote>");
                s.quote = true;
                RenderMarkdownInline(p + 2, left - 2, out, 0);
            } else if (hashes >= 1 && hashes <= 3 && hashes < left && p[hashes] == ' ') {
                CloseMarkdownBlocks(&s, out);
                // One to three marks give h3 to h5: for "## a" index 1 picks h4 and the text
                // starts at p + 3. Four marks fall through to a paragraph.
                static const char* const kOpen[] = {"<h3>", "<h4>", "<h5>"};
                static const char* const kClose[] = {"</h3>", "</h4>", "</h5>"};
                out->AppendCStr(kOpen[hashes - 1]);
                RenderMarkdownInline(p + hashes + 1, left - hashes - 1, out, 0);
                out->AppendCStr(kClose[hashes - 1]);
            } else {
                CloseIf(&s.bullets, "</ul>", out);
                CloseIf(&s.numbers, "</ol>", out);
                CloseIf(&s.quote, "</blockquote>", out);
                out->AppendCStr(s.paragraph ? "<br>" : "<p>");
                s.paragraph = true;
                RenderMarkdownInline(p, left, out, 0);
            }
        }
        if (!next) break;
        line = next + 1;
    }
    // A fence still open when the text ends is closed here, which keeps the tags balanced.
    if (s.code) out->AppendCStr("</code></pre>");
    CloseMarkdownBlocks(&s, out);
}
