// hv_custom_page_template.cpp - tokenizer, open-element emulation, charset
// prescan and style-rule reader behind AnalyseCustomPageTemplate.
//
// The scan follows the HTML tokenizer closely enough to find the places the
// page frame splices at, and the tree builder's scopes closely enough to tell
// whether the content marker would land inside a form, link, button, paragraph
// or table once a browser has parsed the page. It never allocates: the open
// elements live in a fixed stack of one-byte indexes into kTracked.
#include "dev/source/hv_custom_page_template.h"

#include <string.h>

#include <initializer_list>

namespace {

// The elements kept on the open-element stack. The first 32 are closed by
// their end tag in default scope; the order of the rest is relied on below.
const char* const kTracked[] = {
    "address", "article", "aside",    "blockquote", "button", "center", "details",  "dialog",  "dir",
    "div",     "dl",      "fieldset", "figcaption", "figure", "footer", "header",   "hgroup",  "listing",
    "main",    "menu",    "nav",      "ol",         "pre",    "search", "section",  "summary", "ul",
    "dd",      "dt",      "applet",   "marquee",    "object", "li",     "h1",       "h2",      "h3",
    "h4",      "h5",      "h6",       "p",          "form",   "table",  "template",
};
// Stack entries are one-byte indexes into kTracked, so the table has to stay within 256 names.
const int kTrackedCount = (int)(sizeof kTracked / sizeof kTracked[0]);
// EndTag sends the indexes 0 to 31 that it has not handled itself to the default-scope rule; a
// name inserted before "li" moves this limit.
const int kDefaultScopeClosers = 32;
// Each value is the position of that name in kTracked. Inserting or reordering names there means
// renumbering here, or the scope tests would look for the wrong elements.
enum : int {
    kButton = 4,
    kDiv = 9,
    kOl = 21,
    kUl = 26,
    kDd = 27,
    kDt = 28,
    kApplet = 29,
    kMarquee = 30,
    kObject = 31,
    kLi = 32,
    kH1 = 33,
    kH6 = 38,
    kP = 39,
    kForm = 40,
    kTable = 41,
    kTemplate = 42,
    kAddress = 0,
};

// Start tags that end an open paragraph. Some, such as hr and xmp, are not in kTracked: they close
// the paragraph but are never pushed themselves.
const char* const kClosesP[] = {
    "address",  "article",    "aside",   "blockquote", "center", "details", "dialog", "dir",  "div", "dl",
    "fieldset", "figcaption", "figure",  "footer",     "header", "hgroup",  "main",   "menu", "nav", "ol",
    "p",        "search",     "section", "summary",    "ul",     "h1",      "h2",     "h3",   "h4",  "h5",
    "h6",       "pre",        "listing", "form",       "table",  "hr",      "xmp",    "li",   "dd",  "dt",
};

// Elements whose content is text rather than markup. Scan tests positions 0 (script), 1 (style)
// and 3 (title) by number, so new names belong at the end.
const char* const kRawText[] = {"script", "style",   "textarea", "title",   "xmp",
                                "iframe", "noembed", "noframes", "noscript"};

const char* const kUtf8Labels[] = {"utf-8",         "utf8",          "unicode-1-1-utf-8",
                                   "unicode11utf8", "unicode20utf8", "x-unicode20utf8"};

// The byte counts of the three markers are repeated as literals where they are compared, so a
// changed marker needs those numbers changed as well. The comparison is exact: "<!-- hv:content
// -->" with blanks is an ordinary comment.
const char kContentMarker[] = "<!--hv:content-->";  // 17 bytes
const char kHeadMarker[] = "<!--hv:head-->";        // 14 bytes
const char kTitleMarker[] = "<!--hv:title-->";      // 15 bytes

// The five white-space characters of HTML; vertical tab is not one of them.
inline bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
inline bool IsLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Works on ASCII only and ignores the locale, so bytes of multi-byte UTF-8 characters pass through
// unchanged.
inline char Lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c;
}

// ASCII case-insensitive comparison of n bytes of text with a lower-case word.
bool EqualsLower(const char* text, int32_t n, const char* word)
{
    // The test of word[i] stops a text longer than the word from reading past the word's
    // terminating NUL.
    for (int32_t i = 0; i < n; i++) {
        if (!word[i] || Lower(text[i]) != word[i]) return false;
    }
    // Rejects a text that is only the beginning of the word: "utf" does not equal "utf-8". For the
    // same reason an empty text matches no non-empty word.
    return word[n] == 0;
}

// A prefix test only: "charsets" also starts with "charset", so the caller has to look at what
// follows.
bool StartsWithLower(const char* text, int32_t available, const char* word)
{
    int32_t n = (int32_t)strlen(word);
    if (available < n) return false;
    for (int32_t i = 0; i < n; i++)
        if (Lower(text[i]) != word[i]) return false;
    return true;
}

// First occurrence of needle (exact bytes) in [from, to), or -1.
int32_t FindBytes(const char* text, int32_t from, int32_t to, const char* needle, int32_t n)
{
    for (int32_t i = from; i + n <= to; i++) {
        // The count covers only offsets where the whole needle still fits: for 20 bytes and a
        // 17-byte needle, memchr looks at offsets 0 to 3. A first-byte hit that fails memcmp
        // resumes one byte later.
        const void* hit = memchr(text + i, needle[0], (size_t)(to - n + 1 - i));
        if (!hit) return -1;
        i = (int32_t)((const char*)hit - text);
        if (memcmp(text + i, needle, (size_t)n) == 0) return i;
    }
    return -1;
}

// Callers use the returned position as the identity of the element, so the order of the list
// matters as much as its contents.
int IndexIn(const char* const* list, int count, const char* name, int32_t n)
{
    for (int i = 0; i < count; i++)
        if (EqualsLower(name, n, list[i])) return i;
    return -1;
}

// A trimmed slice of the text.
struct Slice {
    const char* at;
    int32_t n;
};

Slice Trim(Slice s)
{
    // Only the pointer and length move; the slice still points into the caller's text and must not
    // outlive it.
    while (s.n > 0 && IsBlank(s.at[0])) {
        s.at++;
        s.n--;
    }
    while (s.n > 0 && IsBlank(s.at[s.n - 1])) s.n--;
    return s;
}

bool IsUtf8Label(Slice label)
{
    // Trimmed here as well, so callers may pass a raw attribute value.
    label = Trim(label);
    for (const char* known : kUtf8Labels)
        if (EqualsLower(label.at, label.n, known)) return true;
    return false;
}

// The charset named inside a content attribute ("text/html; charset=x").
bool CharsetFromContent(Slice content, Slice* label)
{
    const char* s = content.at;
    int32_t n = content.n;
    int32_t i = 0;
    for (;;) {
        int32_t found = -1;
        for (int32_t k = i; k + 7 <= n; k++) {
            if (StartsWithLower(s + k, n - k, "charset")) {
                found = k;
                break;
            }
        }
        if (found < 0) return false;
        i = found + 7;
        while (i < n && IsBlank(s[i])) i++;
        // In "charset x; charset=utf-8" the first hit has no "=" after it, so the search goes on
        // behind it and finds the second.
        if (i >= n || s[i] != '=') continue;  // search again from here
        i++;
        while (i < n && IsBlank(s[i])) i++;
        if (i >= n) return false;
        if (s[i] == '"' || s[i] == '\'') {
            char quote = s[i];
            int32_t start = ++i;
            while (i < n && s[i] != quote) i++;
            // A quoted label without its closing quote counts as no declaration at all, rather
            // than running to the end of the value.
            if (i >= n) return false;
            *label = {s + start, i - start};
        } else {
            int32_t start = i;
            while (i < n && !IsBlank(s[i]) && s[i] != ';') i++;
            *label = {s + start, i - start};
        }
        // label may already have been written when this returns false for an empty name, so
        // callers use it only on true.
        return Trim(*label).n > 0;
    }
}

// The attributes of a start tag that the analysis looks at; the first of a
// name wins, as in HTML.
struct TagAttributes {
    // The slices point into the template text, exactly as written there; character references are
    // not decoded.
    Slice charset, httpEquiv, content, name, lang;
    // These tell an attribute with an empty value from one that is absent, and make the first of a
    // name win in KeepAttribute.
    bool hasCharset, hasHttpEquiv, hasContent, hasName, hasLang;
};

void KeepAttribute(TagAttributes* a, Slice name, Slice value)
{
    // Ties each wanted name to its slot and flag, so another attribute needs one more row here and
    // its two fields in TagAttributes.
    struct {
        const char* word;
        Slice* slot;
        bool* seen;
    } wanted[] = {
        {"charset", &a->charset, &a->hasCharset}, {"http-equiv", &a->httpEquiv, &a->hasHttpEquiv},
        {"content", &a->content, &a->hasContent}, {"name", &a->name, &a->hasName},
        {"lang", &a->lang, &a->hasLang},
    };
    for (auto& w : wanted) {
        if (!*w.seen && EqualsLower(name.at, name.n, w.word)) {
            *w.slot = value;
            *w.seen = true;
        }
    }
}

// Reads attributes from pos up to and including '>'. Returns the offset after
// the tag, or -1 when the tag or a quoted value is unterminated.
int32_t ReadAttributes(const char* t, int32_t len, int32_t pos, TagAttributes* out)
{
    // EndTag needs no attributes and Scan passes null for them, but they are still walked, so a
    // ">" inside a quoted value does not end the tag early.
    if (out) memset(out, 0, sizeof *out);
    for (;;) {
        while (pos < len && (IsBlank(t[pos]) || t[pos] == '/')) pos++;
        if (pos >= len) return -1;
        if (t[pos] == '>') return pos + 1;
        int32_t nameStart = pos;
        // An attribute name may begin with '='; it runs to a blank, '/', '>' or '='.
        pos++;
        while (pos < len && !IsBlank(t[pos]) && t[pos] != '/' && t[pos] != '>' && t[pos] != '=') pos++;
        Slice name = {t + nameStart, pos - nameStart};
        Slice value = {t + pos, 0};
        // Looks ahead without moving pos. In "<a b c>" no "=" follows b, so b keeps an empty value
        // and c is read as the next attribute.
        int32_t look = pos;
        while (look < len && IsBlank(t[look])) look++;
        if (look < len && t[look] == '=') {
            pos = look + 1;
            while (pos < len && IsBlank(t[pos])) pos++;
            if (pos >= len) return -1;
            if (t[pos] == '"' || t[pos] == '\'') {
                char quote = t[pos];
                int32_t start = ++pos;
                while (pos < len && t[pos] != quote) pos++;
                if (pos >= len) return -1;
                value = {t + start, pos - start};
                pos++;
            } else {
                // An unquoted value keeps its slashes: href=/x/ gives "/x/". For "name=>" the
                // value is empty and the next pass sees the ">".
                int32_t start = pos;
                while (pos < len && !IsBlank(t[pos]) && t[pos] != '>') pos++;
                value = {t + start, pos - start};
            }
        }
        if (out) KeepAttribute(out, name, value);
    }
}

// Whether a meta tag declares a character set, and which.
bool MetaDeclaresCharset(const TagAttributes& a, Slice* label)
{
    // A non-empty charset attribute decides alone. An empty one does not count, and the http-equiv
    // and content pair is still tried.
    if (a.hasCharset && Trim(a.charset).n > 0) {
        *label = Trim(a.charset);
        return true;
    }
    // A charset named in content counts only next to http-equiv="content-type"; in a description,
    // for example, it is plain text.
    if (a.hasHttpEquiv && a.hasContent) {
        Slice equiv = Trim(a.httpEquiv);
        if (EqualsLower(equiv.at, equiv.n, "content-type")) return CharsetFromContent(a.content, label);
    }
    return false;
}

// ---- bare-element style rules ----

// Skips a string or comment starting at i; returns the offset after it, or i
// when none starts there.
int32_t SkipCssStringOrComment(const char* s, int32_t n, int32_t i)
{
    // A string also ends at a line end, so one missing quote does not swallow the rest of the
    // style sheet. A backslash takes the next character with it, which keeps \" inside the string.
    if (s[i] == '"' || s[i] == '\'') {
        char quote = s[i++];
        while (i < n && s[i] != quote && s[i] != '\n') {
            if (s[i] == '\\' && i + 1 < n) i++;
            i++;
        }
        return i < n ? i + 1 : n;
    }
    if (s[i] == '/' && i + 1 < n && s[i + 1] == '*') {
        int32_t end = FindBytes(s, i + 2, n, "*/", 2);
        // An unclosed comment runs to the end of the text. Whenever something was skipped the
        // result is greater than i, which is how callers tell that a string or comment was there.
        return end < 0 ? n : end + 2;
    }
    return i;
}

// From just inside a block to just after its matching '}' (or the end).
int32_t SkipCssBlock(const char* s, int32_t n, int32_t i)
{
    // Starts at 1 because the caller has already passed the opening brace. Strings and comments
    // are skipped first, so the brace in content:"}" is not counted.
    int depth = 1;
    while (i < n) {
        int32_t next = SkipCssStringOrComment(s, n, i);
        if (next != i) {
            i = next;
            continue;
        }
        if (s[i] == '{') depth++;
        if (s[i] == '}' && --depth == 0) return i + 1;
        i++;
    }
    return n;
}

// Judges one selector without commas. It is bare when it holds no class or id outside square
// brackets and its last part is not html, body or :root. So "ul > li", "body a" and "*" are bare,
// while ".x a", "a#b" and "body" are not.
bool SelectorIsBare(const char* s, int32_t n)
{
    Slice sel = Trim({s, n});
    if (sel.n == 0) return false;
    int brackets = 0, parens = 0;
    int32_t compound = 0;
    for (int32_t i = 0; i < sel.n; i++) {
        char c = sel.at[i];
        if (c == '"' || c == '\'') {
            // The loop's own i++ follows, so stepping back by one lands on the character after the
            // string.
            i = SkipCssStringOrComment(sel.at, sel.n, i) - 1;
            continue;
        }
        if (c == '[') brackets++;
        if (c == ']' && brackets > 0) brackets--;
        if (c == '(') parens++;
        if (c == ')' && parens > 0) parens--;
        // Dots and hashes inside an attribute test such as [href=a.b] are not classes or ids.
        // Those inside parentheses do count, so a:not(.x) is not bare.
        if (brackets == 0 && (c == '.' || c == '#')) return false;
        // Each combinator moves the start of the last part forward. In "ul > li" compound becomes
        // 3, 4 and then 5, which leaves "li". Blanks inside brackets or parentheses do not split.
        if (brackets == 0 && parens == 0 && (IsBlank(c) || c == '>' || c == '+' || c == '~')) compound = i + 1;
    }
    Slice last = Trim({sel.at + compound, sel.n - compound});
    // A selector that ends in a combinator has no last part to judge.
    if (last.n == 0) return false;
    if (StartsWithLower(last.at, last.n, ":root")) return false;
    int32_t nameLength = 0;
    while (nameLength < last.n &&
           (IsLetter(last.at[nameLength]) || (last.at[nameLength] >= '0' && last.at[nameLength] <= '9') ||
            last.at[nameLength] == '-'))
        nameLength++;
    // Only the leading name is compared, so "body:hover" is treated like "body", whereas "body a"
    // was already reduced to "a" and is bare.
    if (EqualsLower(last.at, nameLength, "html") || EqualsLower(last.at, nameLength, "body")) return false;
    return true;
}

bool SelectorListHasBare(const char* s, int32_t n)
{
    int brackets = 0, parens = 0;
    int32_t start = 0;
    // Runs one step past the end so that the last selector, which no comma follows, is judged by
    // the same code.
    for (int32_t i = 0; i <= n; i++) {
        if (i < n) {
            char c = s[i];
            if (c == '"' || c == '\'') {
                i = SkipCssStringOrComment(s, n, i) - 1;
                continue;
            }
            if (c == '[') brackets++;
            if (c == ']' && brackets > 0) brackets--;
            if (c == '(') parens++;
            if (c == ')' && parens > 0) parens--;
            // Only a comma outside brackets and parentheses separates selectors; ":is(a, b)" stays
            // in one piece.
            if (c != ',' || brackets || parens) continue;
        }
        if (SelectorIsBare(s + start, i - start)) return true;
        start = i + 1;
    }
    return false;
}

// At-rules whose block holds further rules. The blocks of others, such as @keyframes or
// @font-face, are skipped whole, so "from" and "to" are not mistaken for element names. The count
// 6 in ReadCssRules goes with this list.
const char* const kGroupingAtRules[] = {"media", "supports", "layer", "container", "document", "-moz-document"};

// Reads rules from i until the end or an unmatched '}' (returned after it).
int32_t ReadCssRules(const char* s, int32_t n, int32_t i, bool* bare)
{
    // Start of the current prelude, the text between the previous statement and the next "{". It
    // moves on after each semicolon and each block.
    int32_t statement = i;
    while (i < n) {
        int32_t next = SkipCssStringOrComment(s, n, i);
        if (next != i) {
            i = next;
            continue;
        }
        char c = s[i];
        if (c == ';') {
            statement = ++i;
        } else if (c == '}') {
            // In a nested call this closes the grouping block, and the caller carries on right
            // behind it.
            return i + 1;
        } else if (c == '{') {
            // The prelude without its comments decides what the block is.
            Slice prelude = Trim({s + statement, i - statement});
            // Leading comments would hide the "@" or be read as part of the selector; several in a
            // row are removed one by one.
            while (prelude.n >= 2 && prelude.at[0] == '/' && prelude.at[1] == '*') {
                int32_t end = SkipCssStringOrComment(prelude.at, prelude.n, 0);
                prelude = Trim({prelude.at + end, prelude.n - end});
            }
            if (prelude.n > 0 && prelude.at[0] == '@') {
                // The name ends at a blank or "(", so "@media(min-width:1px)" still gives "media".
                int32_t k = 1;
                while (k < prelude.n && !IsBlank(prelude.at[k]) && prelude.at[k] != '(') k++;
                bool grouping = IndexIn(kGroupingAtRules, 6, prelude.at + 1, k - 1) >= 0;
                // Rules inside a grouping block are judged like top-level ones, through the same
                // bare flag. Both calls start after the "{" and return after the matching "}".
                i = grouping ? ReadCssRules(s, n, i + 1, bare) : SkipCssBlock(s, n, i + 1);
            } else {
                if (SelectorListHasBare(prelude.at, prelude.n)) *bare = true;
                i = SkipCssBlock(s, n, i + 1);
            }
            statement = i;
        } else {
            i++;
        }
    }
    return n;
}

bool StyleHasBareRule(const char* s, int32_t n)
{
    bool bare = false;
    // Each call returns an offset beyond i, so the loop ends, and it stops early once a bare rule
    // is found.
    int32_t i = 0;
    // A stray '}' at the top level ends nothing: read on after it.
    while (i < n && !bare) i = ReadCssRules(s, n, i, &bare);
    return bare;
}

// ---- the open-element stack ----

struct ElementStack {
    uint8_t items[256];
    int32_t count;
    // Set when an element did not fit and not cleared again. From then on the stack no longer
    // mirrors the page, so Scan counts a content marker met later as badly placed.
    bool overflow;

    void Push(int element)
    {
        if (count < 256)
            items[count++] = (uint8_t)element;
        else
            overflow = true;
    }
    // Looks at the whole stack and ignores scopes: a paragraph outside an <object> still counts as
    // open around what is inside it.
    bool Contains(int element) const
    {
        for (int32_t i = 0; i < count; i++)
            if (items[i] == element) return true;
        return false;
    }
    // Index of the nearest match in scope, or -1. match(element) says whether an
    // entry is the one sought; boundary(element) whether it ends the scope.
    template <class Match, class Boundary> int32_t FindInScope(Match match, Boundary boundary) const
    {
        // The match is tested before the boundary because the element sought may itself be a
        // boundary, as a table is for </table>.
        for (int32_t i = count - 1; i >= 0; i--) {
            if (match(items[i])) return i;
            if (boundary(items[i])) return -1;
        }
        return -1;
    }
    // Removes the entry at index and all those above it. An index of -1 changes nothing, which is
    // how an end tag without a matching open element is ignored.
    void PopTo(int32_t index)
    {
        if (index >= 0) count = index;
    }
};

// Boundaries of the default scope as far as kTracked knows them; table cells and captions are not
// tracked, so the table itself stands in for them.
bool DefaultBoundary(int e)
{
    return e == kApplet || e == kMarquee || e == kObject || e == kTable || e == kTemplate;
}
// A paragraph outside a button is out of reach from inside it: in <p><button><div> the div does
// not close the p.
bool ButtonBoundary(int e)
{
    return DefaultBoundary(e) || e == kButton;
}
// With ol and ul as boundaries, an </li> inside a nested list cannot close the item that contains
// the list.
bool ListItemBoundary(int e)
{
    return DefaultBoundary(e) || e == kOl || e == kUl;
}
bool TableBoundary(int e)
{
    return e == kTable || e == kTemplate;
}
// Relies on h1 to h6 being neighbours in kTracked. The -1 of an untracked name falls outside the
// range.
bool IsHeading(int e)
{
    return e >= kH1 && e <= kH6;
}

// Closes the nearest such element together with everything opened inside it, or does nothing when
// a boundary comes first.
void PopToInScope(ElementStack* stack, int element, bool (*boundary)(int))
{
    stack->PopTo(stack->FindInScope([element](int e) { return e == element; }, boundary));
}

// ---- the scan ----

struct ScanState {
    CustomPageAnalysis* r;
    ElementStack stack;
    // formOpen and aOpen are kept apart from the stack: links are not tracked there at all, and a
    // form can count as closed while its entry is still on the stack.
    bool formOpen, aOpen, badlyPlaced, sawHeadClose, sawTitle, otherCharset;
    int32_t tableDepth;
    // Byte offsets into the template, -1 until found. The first three are the places just after
    // the doctype, <html> and <head> tags; the last becomes headmarker only if it passes the
    // position check after the scan.
    int32_t doctypeEnd, htmlEnd, headOpenEnd, headMarkerCandidate;
    // Offsets of the last closing tags seen, once over the whole page and once counting only those
    // behind the content marker.
    int32_t lastBodyClose, lastBodyCloseAfterMarker, lastHtmlClose, lastHtmlCloseAfterMarker;
    // End of the first meta tag declaring a character set as the tokenizer sees it, to be weighed
    // against the answer of Prescan.
    int32_t scanCharsetEnd;
};

void JudgeMeta(ScanState* st, const TagAttributes& a, int32_t tagEnd)
{
    Slice label;
    if (MetaDeclaresCharset(a, &label)) {
        // Every declaring meta is judged, not just the first, so a later conflicting one is still
        // reported.
        if (!IsUtf8Label(label)) st->otherCharset = true;
        if (st->scanCharsetEnd < 0) st->scanCharsetEnd = tagEnd;
    }
    if (a.hasName) {
        Slice name = Trim(a.name);
        if (EqualsLower(name.at, name.n, "viewport")) st->r->hasviewport = 1;
    }
}

void StartTag(ScanState* st, const char* name, int32_t nameLength, const TagAttributes& a, int32_t tagEnd)
{
    CustomPageAnalysis* r = st->r;
    ElementStack& stack = st->stack;
    // An overlong name arrives with length 0 and matches nothing here or below.
    int tracked = nameLength ? IndexIn(kTracked, kTrackedCount, name, nameLength) : -1;
    bool isForm = tracked == kForm;
    // A form inside an open form is ignored, as in a browser: it closes nothing and is not pushed,
    // so the first </form> ends the outer one.
    if (!(isForm && st->formOpen)) {
        if (tracked == kLi || tracked == kDd || tracked == kDt) {
            // A new li closes the previous one, and dd and dt close each other. The walk passes
            // address, div and p but stops at any other tracked element: over [li, div] both go,
            // over [li, ul] the ul stops it and the outer li stays open.
            for (int32_t i = stack.count - 1; i >= 0; i--) {
                int e = stack.items[i];
                bool same = tracked == kLi ? e == kLi : (e == kDd || e == kDt);
                if (same) {
                    stack.PopTo(i);
                    break;
                }
                if (e != kAddress && e != kDiv && e != kP) break;
            }
        }
        // Buttons do not nest, so a second <button> first closes the open one.
        if (tracked == kButton) PopToInScope(&stack, kButton, DefaultBoundary);
        // In <p><div> the paragraph ends before the div is pushed, so a marker in that div is not
        // reported as being inside a <p>.
        if (nameLength && IndexIn(kClosesP, (int)(sizeof kClosesP / sizeof kClosesP[0]), name, nameLength) >= 0)
            PopToInScope(&stack, kP, ButtonBoundary);
        // Only a heading on top of the stack is closed by another heading; one further down stays
        // open.
        if (IsHeading(tracked) && stack.count > 0 && IsHeading(stack.items[stack.count - 1])) stack.count--;
        if (tracked >= 0) stack.Push(tracked);
    }
    if (EqualsLower(name, nameLength, "html")) {
        // Only the first <html> tag counts, for its position and for lang alike.
        if (st->htmlEnd < 0) {
            st->htmlEnd = tagEnd;
            if (a.hasLang && Trim(a.lang).n > 0) r->haslang = 1;
        }
    } else if (EqualsLower(name, nameLength, "head")) {
        // A <head> after </head> or <body> is ignored, since nothing may be inserted for the head
        // from there on.
        if (st->headOpenEnd < 0 && !st->sawHeadClose && r->bodyopen < 0) st->headOpenEnd = tagEnd;
    } else if (EqualsLower(name, nameLength, "body")) {
        // The offset after the tag, so it is also the first byte of the body's content.
        if (r->bodyopen < 0) r->bodyopen = tagEnd;
    } else if (EqualsLower(name, nameLength, "meta")) {
        JudgeMeta(st, a, tagEnd);
    } else if (EqualsLower(name, nameLength, "base")) {
        r->hasbase = 1;
    } else if (EqualsLower(name, nameLength, "main")) {
        r->maincount++;
    } else if (isForm) {
        st->formOpen = true;
    } else if (EqualsLower(name, nameLength, "a")) {
        // A further <a> leaves the flag set and one </a> clears it, because links do not nest.
        st->aOpen = true;
    } else if (tracked == kTable) {
        st->tableDepth++;
    }
}

void EndTag(ScanState* st, const char* name, int32_t nameLength, int32_t tagStart)
{
    CustomPageAnalysis* r = st->r;
    ElementStack& stack = st->stack;
    if (EqualsLower(name, nameLength, "head")) {
        // Set for each </head>, even one whose position is not taken, so that a later head marker
        // is not accepted.
        st->sawHeadClose = true;
        if (r->headend < 0 && r->bodyopen < 0) r->headend = tagStart;
        return;
    }
    if (EqualsLower(name, nameLength, "body")) {
        st->lastBodyClose = tagStart;
        // Kept separately so that a </body> in front of the marker cannot place bodyclose before
        // the marker.
        if (r->contentmarker >= 0) st->lastBodyCloseAfterMarker = tagStart;
        return;
    }
    if (EqualsLower(name, nameLength, "html")) {
        st->lastHtmlClose = tagStart;
        if (r->contentmarker >= 0) st->lastHtmlCloseAfterMarker = tagStart;
        return;
    }
    if (EqualsLower(name, nameLength, "a")) {
        st->aOpen = false;
        return;
    }
    int tracked = nameLength ? IndexIn(kTracked, kTrackedCount, name, nameLength) : -1;
    if (tracked < 0) return;
    if (tracked == kForm) {
        if (!st->formOpen) return;
        // Cleared even when the form turns out not to be in scope, so the next <form> is accepted
        // again.
        st->formOpen = false;
        int32_t at = stack.FindInScope([](int e) { return e == kForm; }, DefaultBoundary);
        if (at < 0) return;
        // Closes elements whose end tags HTML lets authors omit when they lie directly on top; the
        // first other element stops this.
        while (stack.count - 1 > at) {
            int top = stack.items[stack.count - 1];
            if (top != kP && top != kLi && top != kDd && top != kDt) break;
            stack.count--;
        }
        // Takes out just the form and keeps what is above it: after <form><div></form> the div is
        // still open, as in a browser.
        memmove(stack.items + at, stack.items + at + 1, (size_t)(stack.count - at - 1));
        stack.count--;
    } else if (tracked == kP) {
        PopToInScope(&stack, kP, ButtonBoundary);
    } else if (tracked == kLi) {
        PopToInScope(&stack, kLi, ListItemBoundary);
    } else if (tracked == kTable) {
        // Counted independently of the stack and held at zero, so a stray </table> cannot cancel
        // out a table opened later.
        if (st->tableDepth > 0) st->tableDepth--;
        PopToInScope(&stack, kTable, TableBoundary);
    } else if (tracked == kTemplate) {
        // No boundary at all: </template> reaches its start tag through whatever is still open.
        PopToInScope(&stack, kTemplate, [](int) { return false; });
    } else if (IsHeading(tracked)) {
        // An end tag of one heading level closes an open heading of another, so <h1>text</h2>
        // leaves nothing open.
        stack.PopTo(stack.FindInScope(IsHeading, DefaultBoundary));
    } else if (tracked < kDefaultScopeClosers) {
        PopToInScope(&stack, tracked, DefaultBoundary);
    }
}

// Name of a tag from pos: up to a blank, '/' or '>'. Longer than 15 counts as none.
int32_t ReadTagName(const char* t, int32_t len, int32_t pos, char* name, int32_t* nameLength)
{
    int32_t start = pos;
    while (pos < len && !IsBlank(t[pos]) && t[pos] != '/' && t[pos] != '>') pos++;
    int32_t n = pos - start;
    // The caller's buffer holds 16 bytes with the NUL. A longer name is dropped rather than cut,
    // since a cut one could match a real element. The returned offset is after the full name
    // either way, so the attributes are read correctly.
    if (n > 15) {
        name[0] = 0;
        *nameLength = 0;
    } else {
        for (int32_t i = 0; i < n; i++) name[i] = Lower(t[start + i]);
        name[n] = 0;
        *nameLength = n;
    }
    return pos;
}

// Offset of "</name" followed by a blank, '/', '>' or the end, from pos; -1 when none.
int32_t FindRawTextEnd(const char* t, int32_t len, int32_t pos, const char* name, int32_t nameLength)
{
    for (int32_t i = pos; i + 2 + nameLength <= len; i++) {
        const void* hit = memchr(t + i, '<', (size_t)(len - i));
        if (!hit) return -1;
        i = (int32_t)((const char*)hit - t);
        // The jump to the next "<" can land too close to the end for the whole "</name" to fit.
        if (i + 2 + nameLength > len) return -1;
        if (t[i + 1] != '/' || !EqualsLower(t + i + 2, nameLength, name)) continue;
        int32_t after = i + 2 + nameLength;
        // The following character decides: "</scripts>" does not end a script. The offset returned
        // is that of the "<", so the end tag itself is left for Scan.
        if (after == len || IsBlank(t[after]) || t[after] == '/' || t[after] == '>') return i;
    }
    return -1;
}

void Scan(ScanState* st, const char* t, int32_t len)
{
    CustomPageAnalysis* r = st->r;
    int32_t pos = 0;
    while (pos < len) {
        const void* hit = memchr(t + pos, '<', (size_t)(len - pos));
        if (!hit) break;
        pos = (int32_t)((const char*)hit - t);
        int32_t rest = len - pos;
        if (rest >= 4 && memcmp(t + pos, "<!--", 4) == 0) {
            int32_t end;
            // "<!-->" and "<!--->" are complete, empty comments to an HTML tokenizer. Without
            // these two cases the search below would run on and hide the markup after them.
            if (rest >= 5 && t[pos + 4] == '>') {
                end = pos + 5;
            } else if (rest >= 6 && t[pos + 4] == '-' && t[pos + 5] == '>') {
                end = pos + 6;
            } else {
                int32_t close = -1;
                for (int32_t i = pos + 4; i + 3 <= len; i++) {
                    if (t[i] != '-' || t[i + 1] != '-') continue;
                    if (t[i + 2] == '>') {
                        close = i + 3;
                        break;
                    }
                    // Browsers end a comment at "--!>" as well.
                    if (i + 4 <= len && t[i + 2] == '!' && t[i + 3] == '>') {
                        close = i + 4;
                        break;
                    }
                }
                // An unclosed comment takes the rest of the page with it, and any marker or
                // closing tag in there goes unseen.
                end = close < 0 ? len : close;
            }
            int32_t n = end - pos;
            // The whole comment must be the marker, so one quoted inside a longer comment does not
            // count.
            if (n == 17 && memcmp(t + pos, kContentMarker, 17) == 0) {
                // All markers are counted, but only the first one after <body> gives the position,
                // judged by what is open at this moment.
                r->contentmarkers++;
                if (r->bodyopen >= 0 && r->contentmarker < 0) {
                    r->contentmarker = pos;
                    st->badlyPlaced = st->formOpen || st->aOpen || st->tableDepth > 0 || st->stack.overflow ||
                                      st->stack.Contains(kP) || st->stack.Contains(kButton);
                }
            } else if (n == 14 && memcmp(t + pos, kHeadMarker, 14) == 0) {
                r->headmarkers++;
                // A head marker in the body or after </head> adds to the count but is no candidate
                // for the position.
                if (st->headMarkerCandidate < 0 && r->bodyopen < 0 && !st->sawHeadClose) st->headMarkerCandidate = pos;
            }
            pos = end;
            continue;
        }
        if (rest >= 2 && (t[pos + 1] == '!' || t[pos + 1] == '?')) {
            const void* close = memchr(t + pos, '>', (size_t)rest);
            int32_t end = close ? (int32_t)((const char*)close - t) + 1 : len;
            // A doctype without its ">" is not recorded, because nothing could be inserted after
            // it.
            if (st->doctypeEnd < 0 && close && StartsWithLower(t + pos, rest, "<!doctype")) st->doctypeEnd = end;
            pos = end;
            continue;
        }
        // The size matches the limit of 15 characters in ReadTagName.
        char name[16];
        int32_t nameLength = 0;
        if (rest >= 3 && t[pos + 1] == '/' && IsLetter(t[pos + 2])) {
            int32_t after = ReadTagName(t, len, pos + 2, name, &nameLength);
            int32_t end = ReadAttributes(t, len, after, nullptr);
            if (end < 0) return;  // an unterminated tag ends the scan
            EndTag(st, name, nameLength, pos);
            pos = end;
            continue;
        }
        // "</" without a letter after it is a bogus comment in HTML and is dropped up to the next
        // ">".
        if (rest >= 2 && t[pos + 1] == '/') {
            const void* close = memchr(t + pos, '>', (size_t)rest);
            pos = close ? (int32_t)((const char*)close - t) + 1 : len;
            continue;
        }
        if (rest >= 2 && IsLetter(t[pos + 1])) {
            int32_t after = ReadTagName(t, len, pos + 1, name, &nameLength);
            TagAttributes attributes;
            int32_t end = ReadAttributes(t, len, after, &attributes);
            // As with end tags, an unterminated start tag ends the scan; what was found before it
            // remains valid.
            if (end < 0) return;
            StartTag(st, name, nameLength, attributes, end);
            pos = end;
            int raw =
                nameLength ? IndexIn(kRawText, (int)(sizeof kRawText / sizeof kRawText[0]), name, nameLength) : -1;
            if (raw >= 0) {
                int32_t close = FindRawTextEnd(t, len, pos, name, nameLength);
                // Raw text that is never closed runs to the end of the page.
                int32_t bodyEnd = close < 0 ? len : close;
                const char* body = t + pos;
                int32_t bodyLength = bodyEnd - pos;
                if (raw == 0 && FindBytes(body, 0, bodyLength, "document.write", 14) >= 0) r->docwrite = 1;
                // Once one bare rule has been found the remaining style elements need no reading.
                if (raw == 1 && !r->barestyle && StyleHasBareRule(body, bodyLength)) r->barestyle = 1;
                // Only the first title before <body> is considered; its marker may stand anywhere
                // within the title text.
                if (raw == 3 && !st->sawTitle && r->bodyopen < 0) {
                    st->sawTitle = true;
                    r->hastitle = 1;
                    if (FindBytes(body, 0, bodyLength, kTitleMarker, 15) >= 0) r->titlehasmarker = 1;
                }
                // Goes on at the end tag, not behind it, so that it is read like any other.
                // Skipping the content keeps markers and tags inside scripts and styles from being
                // taken as markup.
                pos = bodyEnd;
            }
            continue;
        }
        // A "<" that starts nothing is text; stepping over it keeps the loop moving.
        pos++;
    }
}

// ---- the character-set prescan ----

// One attribute as the encoding-sniffing prescan reads it; the name and value
// are lower-cased into the given buffers (cut at their size). Returns false
// when the tag ends ('>' or the end of the text).
bool PrescanAttribute(const char* t, int32_t len, int32_t* pos, char* name, int32_t* nameLength, int32_t nameCap,
                      char* value, int32_t* valueLength, int32_t valueCap)
{
    int32_t p = *pos;
    *nameLength = *valueLength = 0;
    while (p < len && (IsBlank(t[p]) || t[p] == '/')) p++;
    if (p >= len || t[p] == '>') {
        *pos = p;
        return false;
    }
    // Characters beyond the buffer are dropped while the reading goes on, so pos still advances
    // over the full attribute.
    auto add = [](char* buffer, int32_t* n, int32_t cap, char c) {
        if (*n < cap) buffer[(*n)++] = Lower(c);
    };
    for (;;) {
        if (p >= len) {
            *pos = p;
            return false;
        }
        char c = t[p];
        if (c == '=' && *nameLength > 0) {
            p++;
            break;
        }
        if (IsBlank(c)) {
            while (p < len && IsBlank(t[p])) p++;
            // Blanks may stand between a name and its "=". When none follows, the attribute has no
            // value and pos is already at the next one.
            if (p >= len || t[p] != '=') {
                *pos = p;
                return true;
            }
            p++;
            break;
        }
        if (c == '/' || c == '>') {
            *pos = p;
            return true;
        }
        add(name, nameLength, nameCap, c);
        p++;
    }
    while (p < len && IsBlank(t[p])) p++;
    if (p >= len) {
        *pos = p;
        return false;
    }
    if (t[p] == '"' || t[p] == '\'') {
        char quote = t[p++];
        while (p < len && t[p] != quote) add(value, valueLength, valueCap, t[p++]);
        if (p >= len) {
            *pos = p;
            return false;
        }
        *pos = p + 1;
        return true;
    }
    // In "name=>" the value is empty. The ">" is left in place, so the next call reports the end
    // of the tag.
    if (t[p] == '>') {
        *pos = p;
        return true;
    }
    while (p < len && !IsBlank(t[p]) && t[p] != '>') add(value, valueLength, valueCap, t[p++]);
    *pos = p;
    return true;
}

// Offset just after the first declaring meta, or -1. Every meta read is judged
// for a character set other than UTF-8.
int32_t Prescan(const char* t, int32_t len, bool* otherCharset)
{
    // Unlike Scan, this pass knows no raw text: a meta tag written inside a script is found here
    // too, as it would be by a browser's prescan. That is why the two answers can differ.
    int32_t answer = -1;
    int32_t pos = 0;
    while (pos < len) {
        const void* hit = memchr(t + pos, '<', (size_t)(len - pos));
        if (!hit) break;
        pos = (int32_t)((const char*)hit - t);
        int32_t rest = len - pos;
        if (rest >= 4 && memcmp(t + pos, "<!--", 4) == 0) {
            // The closing "-->" may share its dashes with the opening "<!--".
            int32_t close = FindBytes(t, pos + 2, len, "-->", 3);
            pos = close < 0 ? len : close + 3;
            continue;
        }
        // The character after "<meta" must be a blank or slash, so "<metadata>" is not taken for a
        // meta tag.
        if (rest >= 6 && StartsWithLower(t + pos, rest, "<meta") && (IsBlank(t[pos + 5]) || t[pos + 5] == '/')) {
            int32_t p = pos + 6;
            char seen[8][16];
            int seenCount = 0;
            bool gotPragma = false;
            int needPragma = -1;  // -1 null, 0 false, 1 true
            char charset[64];
            int32_t charsetLength = -1;
            char name[16], value[256];
            int32_t nameLength, valueLength;
            bool more;
            do {
                more = PrescanAttribute(t, len, &p, name, &nameLength, (int32_t)sizeof name, value, &valueLength,
                                        (int32_t)sizeof value);
                // A call can return false and still deliver a name, when the text ends within the
                // attribute; such an attribute is still looked at.
                if (nameLength == 0 && !more) break;
                int32_t keep = nameLength < 16 ? nameLength : 15;
                bool dup = false;
                for (int i = 0; i < seenCount; i++)
                    if ((int32_t)strlen(seen[i]) == keep && memcmp(seen[i], name, (size_t)keep) == 0) dup = true;
                // In a do loop, continue goes to the test of more, so a duplicate as the last
                // attribute still ends the loop.
                if (dup) continue;
                if (seenCount < 8) {
                    memcpy(seen[seenCount], name, (size_t)keep);
                    seen[seenCount++][keep] = 0;
                }
                Slice v = {value, valueLength};
                if (EqualsLower(name, nameLength, "http-equiv")) {
                    if (EqualsLower(value, valueLength, "content-type")) gotPragma = true;
                } else if (EqualsLower(name, nameLength, "content")) {
                    Slice label;
                    if (charsetLength < 0 && CharsetFromContent(v, &label)) {
                        label = Trim(label);
                        charsetLength = label.n < 64 ? label.n : 64;
                        // Copied because label points into value, which the next attribute
                        // overwrites.
                        memcpy(charset, label.at, (size_t)charsetLength);
                        // A charset taken from content counts only if http-equiv="content-type"
                        // turns up in the same tag, before or after it.
                        needPragma = 1;
                    }
                } else if (EqualsLower(name, nameLength, "charset")) {
                    // Whichever of charset and content supplies a label first wins. An empty
                    // charset attribute takes the place too, with length 0, and the tag then
                    // declares nothing.
                    if (charsetLength < 0) {
                        Slice label = Trim(v);
                        charsetLength = label.n < 64 ? label.n : 64;
                        memcpy(charset, label.at, (size_t)charsetLength);
                        needPragma = 0;
                    }
                }
            } while (more);
            while (p < len && t[p] != '>') p++;
            int32_t end = p < len ? p + 1 : len;
            // <meta charset=x> gives needPragma 0 and passes. content="text/html; charset=x" alone
            // gives 1 without gotPragma and fails.
            bool declares = needPragma >= 0 && !(needPragma == 1 && !gotPragma) && charsetLength > 0;
            if (declares) {
                if (!IsUtf8Label({charset, charsetLength})) *otherCharset = true;
                if (answer < 0) answer = end;
            }
            pos = end;
            continue;
        }
        if (rest >= 2 && (IsLetter(t[pos + 1]) || (rest >= 3 && t[pos + 1] == '/' && IsLetter(t[pos + 2])))) {
            int32_t p = pos + 1;
            while (p < len && !IsBlank(t[p]) && t[p] != '>') p++;
            char name[16], value[8];
            int32_t nameLength, valueLength;
            while (PrescanAttribute(t, len, &p, name, &nameLength, 0, value, &valueLength, 0)) {}
            pos = p < len ? p + 1 : len;
            continue;
        }
        if (rest >= 2 && (t[pos + 1] == '!' || t[pos + 1] == '/' || t[pos + 1] == '?')) {
            const void* close = memchr(t + pos, '>', (size_t)rest);
            pos = close ? (int32_t)((const char*)close - t) + 1 : len;
            continue;
        }
        pos++;
    }
    return answer;
}

void AddCode(int32_t* list, int32_t* count, int32_t code)
{
    // Codes beyond the limit are dropped without notice. The result still signals problems,
    // because that depends only on the count being above zero.
    if (*count < HV_TEMPLATE_MAX_CODES) list[(*count)++] = code;
}

}  // namespace

// Runs Scan, the title marker search and Prescan over the same text, then derives the insert
// positions and finally the problem and warning codes. Returns 1 when there is at least one
// problem; warnings alone give 0. A null text or negative length is analysed as an empty page.
int AnalyseCustomPageTemplate(const char* text, int32_t length, CustomPageAnalysis* result)
{
    memset(result, 0, sizeof *result);
    if (!text || length < 0) {
        text = "";
        length = 0;
    }
    CustomPageAnalysis* r = result;
    r->length = length;
    // Zero is a real offset, so "not found" has to be -1. headinsert keeps the zero from memset,
    // which means the very start of the page.
    r->headmarker = r->headend = r->bodyopen = r->contentmarker = -1;

    ScanState st;
    // Also leaves the element stack empty; the offsets then need -1 for the same reason as above.
    memset(&st, 0, sizeof st);
    st.r = r;
    st.doctypeEnd = st.htmlEnd = st.headOpenEnd = st.headMarkerCandidate = -1;
    st.lastBodyClose = st.lastBodyCloseAfterMarker = st.lastHtmlClose = st.lastHtmlCloseAfterMarker = -1;
    st.scanCharsetEnd = -1;
    Scan(&st, text, length);

    int32_t firstTitleMarker = -1;
    // A plain byte search, so title markers are found in scripts, attributes and comments as well,
    // where Scan does not report them.
    for (int32_t at = 0; (at = FindBytes(text, at, length, kTitleMarker, 15)) >= 0; at += 15) {
        if (firstTitleMarker < 0) firstTitleMarker = at;
        r->titlemarkers++;
    }

    bool prescanOther = false;
    int32_t prescanCharsetEnd = Prescan(text, length, &prescanOther);
    if (prescanOther) st.otherCharset = true;

    // The head goes in after <head>, failing that after <html>, failing that after the doctype,
    // each only if it lies before </head>. Without a </head> the whole page is the limit.
    int32_t headLimit = r->headend >= 0 ? r->headend : length;
    for (int32_t candidate : {st.headOpenEnd, st.htmlEnd, st.doctypeEnd}) {
        if (candidate >= 0 && candidate <= headLimit) {
            r->headinsert = candidate;
            break;
        }
    }
    // The marker must lie between the insert position and </head>. A candidate of -1 fails the
    // first comparison, since headinsert is never negative.
    if (st.headMarkerCandidate >= r->headinsert && r->headend >= 0 && st.headMarkerCandidate < r->headend)
        r->headmarker = st.headMarkerCandidate;

    if (r->contentmarker >= 0) {
        // Prefers the last </body> behind the marker, then the last </html> behind it, then the
        // end of the page, so bodyclose always lies after the content marker.
        r->bodyclose = st.lastBodyCloseAfterMarker >= 0   ? st.lastBodyCloseAfterMarker
                       : st.lastHtmlCloseAfterMarker >= 0 ? st.lastHtmlCloseAfterMarker
                                                          : length;
    } else {
        r->bodyclose = st.lastBodyClose >= 0 ? st.lastBodyClose : st.lastHtmlClose >= 0 ? st.lastHtmlClose : length;
    }

    // Without a head marker and a </head> this is -1, and no declaration can fit.
    int32_t charsetLimit = r->headmarker >= 0 ? r->headmarker : r->headend;
    auto charsetFits = [&](int32_t e) {
        // HTML wants the declaration within the first 1024 bytes. It must also end before the head
        // position and the first title marker, since text put in there would push it along: a meta
        // ending at 90 fits with a title marker at 120, but not with one at 60.
        return e >= 1 && e <= 1024 && charsetLimit >= 0 && e <= charsetLimit &&
               (firstTitleMarker < 0 || firstTitleMarker >= e);
    };
    // Both readings must find a fitting declaration, because one seen only by the tokenizer or
    // only by the prescan cannot be relied on.
    r->hascharset = charsetFits(st.scanCharsetEnd) && charsetFits(prescanCharsetEnd);
    r->utf8charset = r->hascharset && !st.otherCharset;

    // Also covers a single marker placed before <body>. With a marker but no <body> at all, only
    // the missing body is reported.
    if (r->contentmarkers == 0 || (r->contentmarkers == 1 && r->bodyopen >= 0 && r->contentmarker < 0))
        AddCode(r->problems, &r->problemcount, kTemplateNoContentMarker);
    if (r->contentmarkers > 1) AddCode(r->problems, &r->problemcount, kTemplateManyContentMarkers);
    // Speaks of the first marker in the body only; additional ones are covered by the code above.
    if (r->contentmarker >= 0 && st.badlyPlaced) AddCode(r->problems, &r->problemcount, kTemplateMarkerBadlyPlaced);
    if (r->headend < 0) AddCode(r->problems, &r->problemcount, kTemplateNoHeadEnd);
    if (r->bodyopen < 0) AddCode(r->problems, &r->problemcount, kTemplateNoBody);
    if (r->headmarkers > 1) AddCode(r->problems, &r->problemcount, kTemplateManyHeadMarkers);
    if (st.otherCharset) AddCode(r->problems, &r->problemcount, kTemplateOtherCharset);
    if (r->hasbase) AddCode(r->problems, &r->problemcount, kTemplateBaseTag);
    if (length > HV_TEMPLATE_MAX_BYTES) AddCode(r->problems, &r->problemcount, kTemplateTooLong);

    if (!r->hasviewport) AddCode(r->warnings, &r->warningcount, kTemplateNoViewport);
    if (!r->haslang) AddCode(r->warnings, &r->warningcount, kTemplateNoLang);
    if (r->maincount > 0) AddCode(r->warnings, &r->warningcount, kTemplateMainElement);
    if (r->docwrite) AddCode(r->warnings, &r->warningcount, kTemplateDocumentWrite);
    // A page without any title gets no warning here.
    if (r->hastitle && !r->titlehasmarker) AddCode(r->warnings, &r->warningcount, kTemplateTitleWithoutMarker);
    if (r->barestyle) AddCode(r->warnings, &r->warningcount, kTemplateBareStyleRule);

    return r->problemcount > 0 ? 1 : 0;
}

// Returns constant strings that the caller must not free; an unknown code gets a general text
// instead of null.
const char* CustomPageCodeText(int32_t code)
{
    switch (code) {
    case kTemplateNoContentMarker: return "no <!--hv:content--> marker in the body (outside scripts and styles)";
    case kTemplateManyContentMarkers: return "more than one <!--hv:content--> marker";
    case kTemplateMarkerBadlyPlaced:
        return "the <!--hv:content--> marker sits inside a <form>, <a>, <button>, <p> or <table>";
    case kTemplateNoHeadEnd: return "no </head>";
    case kTemplateNoBody: return "no <body>";
    case kTemplateManyHeadMarkers: return "more than one <!--hv:head--> marker";
    case kTemplateOtherCharset: return "the page declares a character set other than UTF-8";
    case kTemplateBaseTag:
        return "a <base> tag (every portal address is root-relative; <base> would send forms elsewhere)";
    case kTemplateTooLong: return "longer than 128 KB";
    case kTemplateNoViewport: return "no <meta name=\"viewport\"> - the page will not fit phones";
    case kTemplateNoLang: return "no lang attribute on <html>";
    case kTemplateMainElement:
        return "a <main> element - the requester interface already provides the page's main landmark";
    case kTemplateDocumentWrite: return "document.write in a script";
    case kTemplateTitleWithoutMarker:
        return "a <title> without <!--hv:title--> - every portal page will carry the same title and lose its "
               "'Error:' prefix";
    case kTemplateBareStyleRule:
        return "a <style> rule on a bare element (a, button, input, h1...) - it also restyles the requester "
               "interface; prefix such rules with a class of your own page (for example .acme-body a)";
    default: return "unknown template problem";
    }
}
