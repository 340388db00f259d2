// hv_html_to_text.cpp - the text writer behind hvmail_html_to_text, the final tidy and the cut.
//
// The writer mirrors the sanitizer's open elements on a small stack of its own and keeps
// line state: requested breaks, pending space, list markers and quote prefixes, pending
// emphasis markers, and the open link whose text is rewritten when it closes.
#include "mail/hv_html_to_text.h"

#include "core/hv_text_buffer.h"
#include "mail/hv_html_buffers.h"
#include "mail/hv_html_sanitizer.h"
#include "mail/hv_html_writer.h"

#include <cstdio>
#include <cstring>

namespace {

// Turns the calls of the sanitizer pass into lines of text, then tidies and cuts them. Line ends,
// spaces, list markers and emphasis markers are at first only noted as owed; they are written when
// the next visible character arrives, in the order BeginContent and then WriteEmphasis. A link's
// text is written as it comes and reworked by EndLink from the position noted at its start.
// hvmail_html_to_text runs the pass, lets Tidy normalise the lines and shortens the result to the
// byte limit.
constexpr int kTextStack = 34;

// A marker stays kPending until the element's first visible character, so an element without text
// writes none; only kWritten needs a closing marker.
enum Emphasis : unsigned char {
    kNone,
    kPending,
    kWritten
};

struct TextEntry {
    HtmlElement element;
    bool markerPending;  // list marker or heading prefix not yet written; for pre the fence
    Emphasis emphasis;
    int counter;
    // Holds a bullet or a number with dot and blank; an int has at most 10 digits, so 13 bytes
    // with the terminator are enough.
    char prefix[16];
};

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

// Reads the value of ` name="..."` from the writer's escaped attribute text.
void ReadAttribute(const char* attrs, size_t n, const char* name, HtmlBytes* out)
{
    // Holds a blank, the name, an equals sign and a quote, so names of up to 12 characters fit;
    // href makes 7 bytes. The leading blank stops a match on the tail of a longer name.
    char key[16];
    int kn = snprintf(key, sizeof key, " %s=\"", name);
    const char* end = attrs + n;
    const char* p = attrs;
    for (; p + kn <= end; p++)
        if (memcmp(p, key, static_cast<size_t>(kn)) == 0) break;
    if (p + kn > end) return;
    p += kn;
    while (p < end && *p != '"') {
        if (*p != '&') {
            out->AppendByte(*p++);
            continue;
        }
        const char* semi = static_cast<const char*>(memchr(p, ';', static_cast<size_t>(end - p)));
        if (!semi) {
            out->AppendByte(*p++);
            continue;
        }
        size_t len = static_cast<size_t>(semi - p);
        if (len == 4 && memcmp(p, "&amp", 4) == 0)
            out->AppendByte('&');
        else if (len == 5 && memcmp(p, "&quot", 5) == 0)
            out->AppendByte('"');
        else if (len == 3 && memcmp(p, "&lt", 3) == 0)
            out->AppendByte('<');
        else if (len == 3 && memcmp(p, "&gt", 3) == 0)
            out->AppendByte('>');
        else if (len > 2 && p[1] == '#') {
            uint32_t cp = 0;
            // Stopping at 0x110000 keeps the 32-bit value from wrapping: at most 1,114,111 is
            // multiplied by 10 before the next digit is added.
            for (const char* d = p + 2; d < semi && cp < 0x110000; d++) cp = cp * 10 + static_cast<uint32_t>(*d - '0');
            AppendUtf8(out, cp);
        } else {
            out->Append(p, len + 1);
        }
        p = semi + 1;
    }
}

class TextWriter : public HtmlWriter {
public:
    // Entry 0 is a sentinel that EndTag never pops, so stack_[depth_] is valid with nothing open,
    // and walks over the open elements leave it out.
    explicit TextWriter(bool markdown) : md_(markdown) { stack_[0].element = HtmlElement::Bottom; }
    void StartTag(HtmlElement element, const char* attributes, size_t length) override;
    void EndTag(HtmlElement element) override;
    void Text(const uint32_t* text, size_t length) override;
    bool Failed() const override { return out_.failed || target_.failed || scratch_.failed || overflow_; }
    HtmlBytes& output() { return out_; }

private:
    void Put(const char* bytes, size_t n)
    {
        out_.Append(bytes, n);
        lfRun_ = 0;
        wrote_ = true;
    }
    void PutStr(const char* s) { Put(s, strlen(s)); }
    void PutLf()
    {
        out_.AppendByte('\n');
        lfRun_++;
        atLineStart_ = true;
    }
    int GapBelow(int top) const;
    void RequestGap(int breaks);
    void Flush();
    void WritePrefixes(int limit, bool blankLine);
    void BeginContent();
    void WriteEmphasis();
    void VisibleChar(uint32_t cp);
    void OpenFence();
    void EndLink();
    TextEntry& Push(HtmlElement element);
    bool EmphasisOpen() const;

    bool md_;
    TextEntry stack_[kTextStack] = {};
    int depth_ = 0;
    bool overflow_ = false;
    HtmlBytes out_;
    HtmlBytes target_;
    HtmlBytes scratch_;
    bool atLineStart_ = true;
    int lfRun_ = 0;
    int breaks_ = 0;
    // Shallowest depth at which a gap was requested since the last Flush; it limits the prefixes
    // on blank lines.
    int prefixDepth_ = kTextStack;
    bool pendingSpace_ = false;
    bool wrote_ = false;
    int preCount_ = 0;
    int emphasisPending_ = 0;
    long linkPos_ = -1;
};

TextEntry& TextWriter::Push(HtmlElement element)
{
    if (depth_ + 1 >= kTextStack) {
        // The sanitizer's depth limit keeps this from happening; refuse rather than overrun.
        overflow_ = true;
        return stack_[depth_];
    }
    TextEntry& e = stack_[++depth_];
    e.element = element;
    e.markerPending = false;
    e.emphasis = kNone;
    e.counter = 0;
    e.prefix[0] = 0;
    return e;
}

// The nearest enclosing Li or Blockquote decides: 1 line end keeps list content tight, 2 give a
// blank line. A Blockquote asks for 1 in markdown and 2 in plain text.
int TextWriter::GapBelow(int top) const
{
    for (int i = top; i > 0; i--) {
        if (stack_[i].element == HtmlElement::Li) return 1;
        if (stack_[i].element == HtmlElement::Blockquote) return md_ ? 1 : 2;
    }
    return 2;
}

// Requests in a row merge instead of adding up: the larger count and the shallowest depth win.
// When a top-level Blockquote ends with a P, the requests come at depths 1 and 0, so the blank
// line below carries no quote mark. A pending space is dropped because it would end the line.
void TextWriter::RequestGap(int breaks)
{
    if (breaks > breaks_) breaks_ = breaks;
    if (depth_ < prefixDepth_) prefixDepth_ = depth_;
    pendingSpace_ = false;
}

// Builds the start of a line from the outermost element inwards. An Li gives its marker once and
// two blanks on later lines, so a quoted bullet starts with "> - " and goes on with ">   ". Blank
// lines leave the markers pending for the first line with content.
void TextWriter::WritePrefixes(int limit, bool blankLine)
{
    scratch_.Clear();
    for (int i = 1; i <= limit && i <= depth_; i++) {
        TextEntry& e = stack_[i];
        if (e.element == HtmlElement::Blockquote) {
            scratch_.Append("> ", 2);
        } else if (e.element == HtmlElement::Li) {
            if (e.markerPending && !blankLine) {
                scratch_.AppendStr(e.prefix);
                e.markerPending = false;
            } else {
                scratch_.Append("  ", 2);
            }
        } else if (md_ && e.markerPending && !blankLine &&
                   (e.element == HtmlElement::H3 || e.element == HtmlElement::H4 || e.element == HtmlElement::H5)) {
            scratch_.AppendStr(e.element == HtmlElement::H3 ? "# " : e.element == HtmlElement::H4 ? "## " : "### ");
            e.markerPending = false;
        }
    }
    size_t n = scratch_.length;
    if (blankLine)
        while (n > 0 && scratch_.data[n - 1] == ' ') n--;
    if (n) Put(scratch_.data, n);
}

void TextWriter::Flush()
{
    if (breaks_ > 0 && wrote_) {
        // With breaks_ at 2 after a word, the first line end closes the line and the second makes
        // a blank one, which gets prefixes. The run is kept in a local because Put inside
        // WritePrefixes zeroes lfRun_, and the loop would lose its progress.
        while (lfRun_ < breaks_) {
            int run = lfRun_;
            if (run >= 1) WritePrefixes(prefixDepth_, true);
            PutLf();
            lfRun_ = run + 1;
        }
    }
    breaks_ = 0;
    prefixDepth_ = kTextStack;
}

// Flush has to come first because it can start a new line. At a line start the prefixes take the
// place of a pending space; within a line a run of blanks shrinks to one.
void TextWriter::BeginContent()
{
    Flush();
    if (atLineStart_) {
        WritePrefixes(depth_, false);
        atLineStart_ = false;
        pendingSpace_ = false;
    } else if (pendingSpace_) {
        Put(" ", 1);
        pendingSpace_ = false;
    }
}

void TextWriter::WriteEmphasis()
{
    for (int i = 1; i <= depth_; i++) {
        TextEntry& e = stack_[i];
        if (e.emphasis != kPending) continue;
        PutStr(e.element == HtmlElement::Code ? "`" : e.element == HtmlElement::Strong ? "**" : "*");
        e.emphasis = kWritten;
        emphasisPending_--;
    }
}

// BeginContent runs before WriteEmphasis so that a space just inside the element lands in front of
// the marker: "a" followed by Strong holding " b" gives "a **b**".
void TextWriter::VisibleChar(uint32_t cp)
{
    BeginContent();
    WriteEmphasis();
    if (cp < 0x80) {
        char c = static_cast<char>(cp);
        Put(&c, 1);
    } else {
        AppendUtf8(&out_, cp);
        lfRun_ = 0;
        wrote_ = true;
    }
}

// Writes the opening fence of the innermost Pre once, behind the prefixes of the elements around
// it. EndTag calls it too, so that an empty Pre still gets its fence.
void TextWriter::OpenFence()
{
    for (int i = depth_; i > 0; i--) {
        if (stack_[i].element != HtmlElement::Pre) continue;
        if (!stack_[i].markerPending) return;
        stack_[i].markerPending = false;
        BeginContent();
        Put("```", 3);
        PutLf();
        return;
    }
}

bool TextWriter::EmphasisOpen() const
{
    for (int i = 1; i <= depth_; i++)
        if (stack_[i].element == HtmlElement::Strong || stack_[i].element == HtmlElement::Em) return true;
    return false;
}

void TextWriter::StartTag(HtmlElement element, const char* attributes, size_t length)
{
    switch (element) {
    case HtmlElement::P:
    case HtmlElement::H3:
    case HtmlElement::H4:
    case HtmlElement::H5:
    case HtmlElement::Ul:
    case HtmlElement::Ol:
    case HtmlElement::Blockquote:
    case HtmlElement::Pre: {
        // Requested before Push, so the gap follows the surrounding elements and the blank line
        // above a new Blockquote does not carry its mark.
        RequestGap(GapBelow(depth_));
        TextEntry& e = Push(element);
        if (element == HtmlElement::Pre) {
            preCount_++;
            e.markerPending = md_;
        } else if (element == HtmlElement::H3 || element == HtmlElement::H4 || element == HtmlElement::H5) {
            e.markerPending = md_;
        }
        return;
    }
    case HtmlElement::Li: {
        RequestGap(1);
        TextEntry& parent = stack_[depth_];
        bool numbered = parent.element == HtmlElement::Ol;
        int number = numbered ? ++parent.counter : 0;
        TextEntry& e = Push(element);
        if (numbered)
            snprintf(e.prefix, sizeof e.prefix, "%d. ", number);
        else
            memcpy(e.prefix, "- ", 3);
        e.markerPending = true;
        return;
    }
    case HtmlElement::Strong:
    case HtmlElement::Em:
    case HtmlElement::Code: {
        // Markers are for markdown outside Pre and links. Strong or Em inside another of the two
        // gets none, so Em in Strong gives just "**x**", while Code may nest in either.
        bool pending = md_ && preCount_ == 0 && linkPos_ < 0 && (element == HtmlElement::Code || !EmphasisOpen());
        TextEntry& e = Push(element);
        if (pending) {
            e.emphasis = kPending;
            emphasisPending_++;
        }
        return;
    }
    case HtmlElement::A: {
        // Prefixes, a pending space and outer emphasis markers go out first, so that linkPos_
        // marks the start of the link's own text and EndLink does not touch them.
        BeginContent();
        WriteEmphasis();
        Push(element);
        linkPos_ = static_cast<long>(out_.length);
        target_.Clear();
        ReadAttribute(attributes, length, "href", &target_);
        const char* t = target_.data ? target_.data : "";
        size_t n = target_.length;
        size_t s = 0;
        while (s < n && static_cast<unsigned char>(t[s]) <= 0x20) s++;
        while (n > s && static_cast<unsigned char>(t[n - 1]) <= 0x20) n--;
        if (s > 0) memmove(target_.data, t + s, n - s);
        target_.length = n - s;
        if (target_.data) target_.data[target_.length] = 0;
        return;
    }
    case HtmlElement::Br:
        if (md_ && linkPos_ >= 0) {
            pendingSpace_ = true;
            return;
        }
        Flush();
        if (lfRun_ < 2) {
            int run = lfRun_;
            PutLf();
            lfRun_ = run + 1;
            wrote_ = true;
        }
        return;
    case HtmlElement::Hr:
        RequestGap(GapBelow(depth_));
        BeginContent();
        PutStr(md_ ? "---" : "----");
        RequestGap(GapBelow(depth_));
        return;
    case HtmlElement::Img: return;
    default: Push(element); return;
    }
}

// Plain text gets the target in parentheses unless the text already shows it. Markdown keeps a
// text that is itself the full web address and otherwise replaces it with a bracketed link.
void TextWriter::EndLink()
{
    const char* t = target_.data ? target_.data : "";
    size_t tn = target_.length;
    size_t pos = static_cast<size_t>(linkPos_);
    linkPos_ = -1;
    if (pos > out_.length) pos = out_.length;
    if (pos == out_.length) Put(t, tn);
    size_t textLength = out_.length - pos;
    if (!md_) {
        // Finds the part between a known scheme and one final slash, for comparison only. An
        // 11-byte text without a scheme matches the same 11 bytes in a 20-byte https target that
        // ends in a slash, as 11 - 0 equals 19 - 8.
        auto strip = [](const char* s, size_t n, size_t* start) {
            static const char* const kSchemes[] = {"https://", "http://", "mailto:"};
            *start = 0;
            for (const char* scheme : kSchemes) {
                size_t k = strlen(scheme);
                if (n < k) continue;
                size_t i = 0;
                while (i < k && (s[i] | 0x20) == scheme[i]) i++;
                if (i == k) {
                    *start = k;
                    break;
                }
            }
            if (n > *start && s[n - 1] == '/') n--;
            return n;
        };
        size_t as, bs;
        size_t ae = strip(out_.data + pos, textLength, &as);
        size_t be = strip(t, tn, &bs);
        if (ae - as == be - bs && memcmp(out_.data + pos + as, t + bs, ae - as) == 0) return;
        Put(" (", 2);
        Put(t, tn);
        Put(")", 1);
        return;
    }
    bool bare = textLength == tn && memcmp(out_.data + pos, t, tn) == 0 && tn > 8 &&
                (strncmp(t, "http://", 7) == 0 || strncmp(t, "https://", 8) == 0);
    for (size_t i = 0; bare && i < tn; i++) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        if (c <= 0x20 || c == '<' || c == '>' || c == '"' || c == '\'' || c == ')') bare = false;
    }
    if (bare && strchr(".,;:!?", t[tn - 1])) bare = false;
    if (bare) return;
    scratch_.Clear();
    scratch_.AppendByte('[');
    // Square brackets could end the link text early, so they become round ones, and line ends
    // become blanks.
    for (size_t i = pos; i < out_.length; i++) {
        char c = out_.data[i];
        scratch_.AppendByte(c == '[' ? '(' : c == ']' ? ')' : c == '\n' ? ' ' : c);
    }
    scratch_.Append("](", 2);
    for (size_t i = 0; i < tn; i++) {
        char c = t[i];
        if (c == ')')
            scratch_.Append("%29", 3);
        else if (c == ' ')
            scratch_.Append("%20", 3);
        else if (c != '\t' && c != '\n')
            scratch_.AppendByte(c);
    }
    scratch_.AppendByte(')');
    // The old text may go only now, since scratch_ was built from it.
    out_.length = pos;
    if (out_.data) out_.data[pos] = 0;
    Put(scratch_.data, scratch_.length);
}

// Pops the top entry without comparing it with the given element, so start and end calls have to
// nest properly.
void TextWriter::EndTag(HtmlElement element)
{
    if (depth_ == 0) return;
    TextEntry& e = stack_[depth_];
    switch (element) {
    case HtmlElement::Strong:
    case HtmlElement::Em:
    case HtmlElement::Code:
        // Written without BeginContent, so a space before the end tag stays pending and moves
        // behind the marker: Strong holding "x " followed by y gives "**x** y".
        if (e.emphasis == kWritten)
            PutStr(element == HtmlElement::Code ? "`" : element == HtmlElement::Strong ? "**" : "*");
        else if (e.emphasis == kPending)
            emphasisPending_--;
        depth_--;
        return;
    case HtmlElement::A:
        if (linkPos_ >= 0) EndLink();
        depth_--;
        return;
    case HtmlElement::Pre:
        if (md_) {
            OpenFence();
            if (!atLineStart_) PutLf();
            // Gaps requested by elements inside the Pre are dropped, so the closing fence stands
            // directly below the last line.
            breaks_ = 0;
            BeginContent();
            Put("```", 3);
        }
        preCount_--;
        depth_--;
        RequestGap(GapBelow(depth_));
        return;
    case HtmlElement::Li:
        depth_--;
        RequestGap(1);
        return;
    case HtmlElement::P:
    case HtmlElement::H3:
    case HtmlElement::H4:
    case HtmlElement::H5:
    case HtmlElement::Ul:
    case HtmlElement::Ol:
    case HtmlElement::Blockquote:
        // Popped first, so the gap and its blank-line prefixes follow the elements that stay open.
        depth_--;
        RequestGap(GapBelow(depth_));
        return;
    default: depth_--; return;
    }
}

void TextWriter::Text(const uint32_t* text, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        uint32_t cp = text[i];
        if (preCount_ > 0) {
            if (md_) OpenFence();
            if (cp == '\n') {
                Flush();
                int run = lfRun_;
                PutLf();
                lfRun_ = run + 1;
                wrote_ = true;
                continue;
            }
            if (cp == 0xA0) cp = ' ';
            BeginContent();
            if (cp < 0x80) {
                char c = static_cast<char>(cp);
                Put(&c, 1);
            } else {
                AppendUtf8(&out_, cp);
                lfRun_ = 0;
            }
            continue;
        }
        if (cp == '\t' || cp == '\n' || cp == ' ' || cp == 0xA0) {
            pendingSpace_ = true;
            continue;
        }
        if (cp < 0x80 && !atLineStart_ && !pendingSpace_ && breaks_ == 0 && emphasisPending_ == 0) {
            // Inside a line with nothing pending: the byte goes straight out.
            out_.AppendByte(static_cast<char>(cp));
            lfRun_ = 0;
            continue;
        }
        VisibleChar(cp);
    }
}

// Lines lose trailing blanks; empty lines at both ends go and inner runs become one.
void Tidy(const char* in, size_t n, HtmlBytes* out)
{
    size_t i = 0;
    bool started = false;
    int emptyRun = 0;
    while (i <= n) {
        const char* nl = static_cast<const char*>(memchr(in + i, '\n', n - i));
        size_t end = nl ? static_cast<size_t>(nl - in) : n;
        size_t e = end;
        while (e > i && (in[e - 1] == ' ' || in[e - 1] == '\t')) e--;
        // Line ends are written only in front of a line with content, so empty lines at the end
        // never get out: "a ", three empty lines, "b" and an empty line become "a", one empty line
        // and "b". Indentation stays, and a line holding just ">" is not empty.
        if (e == i) {
            if (started) emptyRun++;
        } else {
            if (started) out->Append(emptyRun ? "\n\n" : "\n", emptyRun ? 2 : 1);
            out->Append(in + i, e - i);
            started = true;
            emptyRun = 0;
        }
        i = end + 1;
        if (!nl) break;
    }
}

}  // namespace

// Empties out before checking the other arguments, so a return of -1 leaves no old text in it.
int hvmail_html_to_text(TextBuffer* out, const char* html, int64_t length, int markdown, int32_t limit, int* cut)
{
    if (cut) *cut = 0;
    if (!out) return -1;
    out->Free();
    if (length < 0 || length > HVMAIL_SANITIZE_INPUT_MAX || (!html && length > 0)) return -1;
    if (limit <= 0) limit = HVMAIL_TEXT_DEFAULT_LIMIT;
    if (limit < HVMAIL_TEXT_MIN_LIMIT) limit = HVMAIL_TEXT_MIN_LIMIT;
    if (length == 0) return 0;
    hvmail_html_opts opts;
    hvmail_html_opts_init(&opts, kTextMode);
    TextWriter writer(markdown != 0);
    hvmail_rich_counters counters;
    memset(&counters, 0, sizeof counters);
    if (!RunSanitizerPass(html, static_cast<size_t>(length), opts, &writer, &counters, nullptr)) return -1;
    HtmlBytes tidy;
    HtmlBytes& raw = writer.output();
    Tidy(raw.data ? raw.data : "", raw.length, &tidy);
    if (tidy.failed) return -1;
    const char* s = tidy.data ? tidy.data : "";
    size_t n = tidy.length;
    if (n > static_cast<size_t>(limit)) {
        // Leaves room for a blank and the 5 bytes of the mark: with limit 64 at most 58 bytes of
        // text stay, and 58 + 1 + 5 is 64. Stepping back over continuation bytes keeps a UTF-8
        // sequence from being split.
        size_t p = static_cast<size_t>(limit - 6);
        while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) p--;
        // The cut moves back to a blank at most 2048 bytes away; without one it stays inside the
        // word.
        size_t floor = p > 2048 ? p - 2048 : 0;
        for (size_t q = p;; q--) {
            if (IsBlank(s[q])) {
                p = q;
                break;
            }
            if (q == floor) break;
        }
        // The whole run of blanks around the cut is inspected: a line end in it puts the mark on
        // its own line, otherwise the mark follows a space.
        bool lf = false;
        size_t q = p;
        while (q < n && IsBlank(s[q])) lf |= s[q++] == '\n';
        while (p > 0 && IsBlank(s[p - 1])) lf |= s[--p] == '\n';
        out->Assign(s, static_cast<int32_t>(p));
        if (p > 0) out->AppendChar(lf ? '\n' : ' ');
        out->AppendCStr("[...]");
        if (cut) *cut = 1;
    } else {
        out->Assign(s, static_cast<int32_t>(n));
    }
    if (out->Failed()) {
        out->Free();
        return -1;
    }
    return out->Length();
}
