// hv_html_style.cpp - style declarations, colours and the contrast correction.
#include "mail/hv_html_style.h"

#include "mail/hv_html_tokenizer.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Pairs a colour name with its value packed as 0xRRGGBB. The name must be lower case, because
// EqualsNoCase folds only the text it is compared with.
struct NamedColour {
    const char* name;
    int32_t rgb;
};

// ParseColour searches this table last. A name that is not listed, such as "orange", is no colour
// and leaves the record as it was.
const NamedColour kColours[] = {
    {"black", 0x000000},  {"silver", 0xc0c0c0}, {"gray", 0x808080},   {"white", 0xffffff},
    {"maroon", 0x800000}, {"red", 0xff0000},    {"purple", 0x800080}, {"fuchsia", 0xff00ff},
    {"green", 0x008000},  {"lime", 0x00ff00},   {"olive", 0x808000},  {"yellow", 0xffff00},
    {"navy", 0x000080},   {"blue", 0x0000ff},   {"teal", 0x008080},   {"aqua", 0x00ffff},
};

// Compares a counted, not necessarily terminated run with a terminated word. Only ASCII capitals
// in `s` are folded, so a `word` containing a capital there could never match.
bool EqualsNoCase(const char* s, size_t n, const char* word)
{
    size_t w = strlen(word);
    if (n != w) return false;
    for (size_t i = 0; i < n; i++) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != word[i]) return false;
    }
    return true;
}

int Hex(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Accepts one to three decimal digits with a value up to 255; signs, percentages and fractions
// fail. `*v` is written only on success. The three-digit limit keeps `x` at 999 or less, so it
// cannot overflow.
bool ParseByte(const char* s, size_t n, int32_t* v)
{
    TrimHtmlBlanks(&s, &n);
    if (n == 0 || n > 3) return false;
    int32_t x = 0;
    for (size_t i = 0; i < n; i++) {
        if (s[i] < '0' || s[i] > '9') return false;
        x = x * 10 + (s[i] - '0');
    }
    if (x > 255) return false;
    *v = x;
    return true;
}

// Digits (stop growing at 100,000), optionally "px"; -1 when it is no pixel size.
int32_t ParsePixels(const char* s, size_t n)
{
    TrimHtmlBlanks(&s, &n);
    size_t i = 0;
    int32_t v = 0;
    // Later digits are still consumed once the value has reached 100,000, so overlong numbers stay
    // valid without overflowing: "1234567" gives 123456. The result can therefore be as high as
    // 999,999.
    for (; i < n && s[i] >= '0' && s[i] <= '9'; i++)
        if (v < 100000) v = v * 10 + (s[i] - '0');
    if (i == 0) return -1;
    if (i == n) return v;
    // Other units and fractions are no pixel size: "50%" and "12.5px" both give -1, and the caller
    // then keeps its earlier size.
    if (n - i == 2 && EqualsNoCase(s + i, 2, "px")) return v;
    return -1;
}

// The linearised value of each 8-bit channel, computed once.
double Linear(int32_t c)
{
    static const struct Table {
        double v[256];
        Table()
        {
            for (int i = 0; i < 256; i++) {
                double x = i / 255.0;
                v[i] = x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
            }
        }
    } table;
    return table.v[c & 0xff];
}

// Relative luminance from 0 for black to 1 for white; the three weights add up to 1.
double Luminance(int32_t rgb)
{
    return 0.2126 * Linear((rgb >> 16) & 0xff) + 0.7152 * Linear((rgb >> 8) & 0xff) + 0.0722 * Linear(rgb & 0xff);
}

// A piece is refused whole when it could reach a resource or an old script hook.
bool IsRefusedDeclaration(const char* s, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        char c = s[i];
        // Escapes could spell a word in a form that the plain substring search at the end would
        // miss; comments, refused just below, could do the same.
        if (c == '\\' || c == '@' || c == '<' || c == '&') return true;
        if (c == '/' && i + 1 < n && s[i + 1] == '*') return true;
        // An opening bracket is allowed only directly after "rgb". "rgba(" is refused because the
        // three characters before the bracket are "gba".
        if (c == '(' && (i < 3 || !EqualsNoCase(s + i - 3, 3, "rgb"))) return true;
    }
    return ContainsNoCase(s, n, "url") || ContainsNoCase(s, n, "expression");
}

// Applies one trimmed declaration to the record. Later declarations override earlier ones, but an
// unusable value changes nothing: "color:red;color:foo" stays red. Unknown properties are ignored.
void ParseDeclaration(const char* s, size_t n, StyleRecord* r)
{
    if (IsRefusedDeclaration(s, n)) return;
    const char* colon = static_cast<const char*>(memchr(s, ':', n));
    if (!colon) return;
    const char* prop = s;
    size_t propLength = static_cast<size_t>(colon - s);
    TrimHtmlBlanks(&prop, &propLength);
    const char* v = colon + 1;
    size_t vn = n - static_cast<size_t>(colon + 1 - s);
    TrimHtmlBlanks(&v, &vn);
    // The length test keeps `v + vn - 10` inside the value. The second trim removes the blank left
    // in "red !important", without which the exact comparisons below would fail.
    if (vn >= 10 && EqualsNoCase(v + vn - 10, 10, "!important")) {
        vn -= 10;
        TrimHtmlBlanks(&v, &vn);
    }
    int32_t rgb;
    if (EqualsNoCase(prop, propLength, "color")) {
        if (ParseColour(v, vn, &rgb)) r->fg = rgb;
    } else if (EqualsNoCase(prop, propLength, "background-color") || EqualsNoCase(prop, propLength, "background")) {
        // The whole value must be a colour, so the shorthand "background:red no-repeat" sets
        // nothing.
        if (ParseColour(v, vn, &rgb)) r->bg = rgb;
    } else if (EqualsNoCase(prop, propLength, "text-align")) {
        unsigned char a = ParseAlignment(v, vn);
        if (a) r->align = a;
    } else if (EqualsNoCase(prop, propLength, "font-weight")) {
        if (EqualsNoCase(v, vn, "bold") || EqualsNoCase(v, vn, "bolder") || EqualsNoCase(v, vn, "600") ||
            EqualsNoCase(v, vn, "700") || EqualsNoCase(v, vn, "800") || EqualsNoCase(v, vn, "900"))
            r->bold = true;
        else if (EqualsNoCase(v, vn, "normal") || EqualsNoCase(v, vn, "400"))
            r->bold = false;
    } else if (EqualsNoCase(prop, propLength, "font-style")) {
        if (EqualsNoCase(v, vn, "italic") || EqualsNoCase(v, vn, "oblique"))
            r->italic = true;
        else if (EqualsNoCase(v, vn, "normal"))
            r->italic = false;
    } else if (EqualsNoCase(prop, propLength, "text-decoration") ||
               EqualsNoCase(prop, propLength, "text-decoration-line")) {
        if (EqualsNoCase(v, vn, "underline"))
            r->decoration = 1;
        else if (EqualsNoCase(v, vn, "line-through"))
            r->decoration = 2;
        else if (EqualsNoCase(v, vn, "none"))
            r->decoration = 3;
    } else if (EqualsNoCase(prop, propLength, "display")) {
        // Hiding is one-way: no later display or visibility value clears `hidden` again.
        if (EqualsNoCase(v, vn, "none")) r->hidden = true;
    } else if (EqualsNoCase(prop, propLength, "visibility")) {
        if (EqualsNoCase(v, vn, "hidden")) r->hidden = true;
    } else if (EqualsNoCase(prop, propLength, "width") || EqualsNoCase(prop, propLength, "max-width")) {
        int32_t px = ParsePixels(v, vn);
        // A negative width means unset. Width and max-width share the field and the smaller one
        // wins in either order: "width:600px;max-width:300px" gives 300. Height works the same
        // way.
        if (px >= 0 && (r->width < 0 || px < r->width)) r->width = px;
    } else if (EqualsNoCase(prop, propLength, "height") || EqualsNoCase(prop, propLength, "max-height")) {
        int32_t px = ParsePixels(v, vn);
        if (px >= 0 && (r->height < 0 || px < r->height)) r->height = px;
    }
}

}  // namespace

// The codes returned here index kAlign in WriteStyle, so both must change together. 0 means no
// known alignment.
unsigned char ParseAlignment(const char* v, size_t n)
{
    TrimHtmlBlanks(&v, &n);
    if (EqualsNoCase(v, n, "left")) return 1;
    if (EqualsNoCase(v, n, "center")) return 2;
    if (EqualsNoCase(v, n, "right")) return 3;
    if (EqualsNoCase(v, n, "justify")) return 4;
    return 0;
}

// Splits at every semicolon, quoted or not, and adds to what the record already holds, so the
// caller must initialise it.
void ParseStyleAttribute(const char* value, size_t length, StyleRecord* record)
{
    if (!value || length == 0) return;
    size_t start = 0;
    // `start` may equal `length` after a trailing semicolon; the search then covers zero bytes and
    // the empty piece ends the loop.
    while (start <= length) {
        const char* semi = static_cast<const char*>(memchr(value + start, ';', length - start));
        size_t end = semi ? static_cast<size_t>(semi - value) : length;
        const char* piece = value + start;
        size_t n = end - start;
        TrimHtmlBlanks(&piece, &n);
        if (n > 0) {
            // Counted before parsing, so refused and unknown declarations are included.
            record->seen++;
            ParseDeclaration(piece, n, record);
        }
        if (!semi) break;
        start = end + 1;
    }
}

// Tries hex, then rgb(), then the names. `*rgb` is written only on success, so callers can keep
// their old value on failure.
bool ParseColour(const char* v, size_t n, int32_t* rgb)
{
    TrimHtmlBlanks(&v, &n);
    // A length of 4 or 7 does not settle the form: "navy" also has four characters and falls
    // through to the names.
    if (n == 4 || n == 7) {
        if (v[0] == '#') {
            int32_t x = 0;
            for (size_t i = 1; i < n; i++) {
                int h = Hex(v[i]);
                if (h < 0) return false;
                // The short form doubles each digit: "#f80" grows from ff to ff88 to ff8800.
                x = n == 4 ? (x << 8) | (h << 4) | h : (x << 4) | h;
            }
            *rgb = x;
            return true;
        }
    }
    if (n >= 5 && EqualsNoCase(v, 4, "rgb(") && v[n - 1] == ')') {
        const char* inner = v + 4;
        // Removes the four characters of "rgb(" and the closing bracket. "rgb()" leaves zero
        // bytes, so no comma is found and it fails.
        size_t in = n - 5;
        const char* c1 = static_cast<const char*>(memchr(inner, ',', in));
        if (!c1) return false;
        const char* rest = c1 + 1;
        size_t rn = in - static_cast<size_t>(rest - inner);
        const char* c2 = static_cast<const char*>(memchr(rest, ',', rn));
        if (!c2) return false;
        const char* last = c2 + 1;
        size_t ln = rn - static_cast<size_t>(last - rest);
        int32_t r, g, b;
        // A fourth component fails here, because its comma stays in the last piece and is not a
        // digit.
        if (!ParseByte(inner, static_cast<size_t>(c1 - inner), &r) ||
            !ParseByte(rest, static_cast<size_t>(c2 - rest), &g) || !ParseByte(last, ln, &b))
            return false;
        *rgb = (r << 16) | (g << 8) | b;
        return true;
    }
    for (const NamedColour& c : kColours) {
        if (EqualsNoCase(v, n, c.name)) {
            *rgb = c.rgb;
            return true;
        }
    }
    return false;
}

// The order of the arguments does not matter, since the lighter colour is put on top. The result
// runs from 1 for equal colours to 21 for black on white; the 0.05 also prevents division by zero.
double ContrastRatio(int32_t a, int32_t b)
{
    double la = Luminance(a), lb = Luminance(b);
    if (la < lb) {
        double t = la;
        la = lb;
        lb = t;
    }
    return (la + 0.05) / (lb + 0.05);
}

// Picks black or white, whichever contrasts more, with black on a tie. On 0x808080 black reaches
// about 5.3 and white about 3.9, so black is chosen.
int32_t ReadableOn(int32_t background)
{
    return ContrastRatio(0x000000, background) >= ContrastRatio(background, 0xffffff) ? 0x000000 : 0xffffff;
}

void AttributeText::Append(const char* s)
{
    size_t n = strlen(s);
    if (length + n > 191) return;  // a piece that does not fit is left out whole
    // Copies the terminator too, so `text` stays a valid string and needs room for 192 bytes.
    memcpy(text + length, s, n + 1);
    length += n;
}

// The whole piece must fit in 63 characters; snprintf would cut a longer one and lose the closing
// quote.
void AttributeText::AppendNumber(const char* name, long value, bool percent)
{
    char piece[64];
    snprintf(piece, sizeof piece, " %s=\"%ld%s\"", name, value, percent ? "%" : "");
    Append(piece);
}

// The value is written without escaping, so callers must pass fixed words and no message text. The
// 63-character limit applies here too.
void AttributeText::AppendKeyword(const char* name, const char* value)
{
    char piece[64];
    snprintf(piece, sizeof piece, " %s=\"%s\"", name, value);
    Append(piece);
}

// Builds one style attribute from the record and returns the colours that nested elements inherit.
// Negative colours in the record mean unset. With `noStyle` nothing is written and the inherited
// colours pass through unchanged.
StyleOutcome WriteStyle(const StyleRecord& record, int32_t inheritedFg, int32_t inheritedBg, bool correct, bool noStyle,
                        AttributeText* attrs)
{
    StyleOutcome outcome;
    outcome.childFg = inheritedFg;
    outcome.childBg = inheritedBg;
    if (noStyle) return outcome;
    int32_t fg = record.fg;
    // Contrast is checked only when this element sets a colour, with the inherited one filling the
    // gap. For a yellow background under inherited white text the ratio is about 1.07, so black is
    // written although the record has no text colour.
    if (correct && (record.fg >= 0 || record.bg >= 0)) {
        int32_t effFg = record.fg >= 0 ? record.fg : inheritedFg;
        int32_t effBg = record.bg >= 0 ? record.bg : inheritedBg;
        if (ContrastRatio(effFg, effBg) < 2.0) {
            fg = ReadableOn(effBg);
            outcome.adjusted = true;
        }
    }
    // Indexed by the codes that ParseAlignment and ParseDeclaration store; the order must match.
    static const char* const kAlign[] = {"", "left", "center", "right", "justify"};
    static const char* const kDecoration[] = {"", "underline", "line-through", "none"};
    // At most four declarations are added, which keeps the finished attribute under 100
    // characters. `add` does no bounds check, so new or longer declarations must be measured
    // against this buffer.
    char style[200] = " style=\"";
    size_t len = 8;
    int n = 0;
    auto add = [&](const char* a, const char* b) {
        if (n++) style[len++] = ';';
        size_t la = strlen(a), lb = strlen(b);
        memcpy(style + len, a, la);
        memcpy(style + len + la, b, lb);
        len += la + lb;
    };
    auto hex = [](int32_t rgb, char* out) {
        static const char kHex[] = "0123456789abcdef";
        // Fills the six digits from the right, lowest four bits first.
        for (int i = 5; i >= 0; i--, rgb >>= 4) out[i] = kHex[rgb & 15];
        out[6] = 0;
    };
    char colour[7];
    if (fg >= 0) {
        hex(fg, colour);
        add("color:#", colour);
    }
    if (record.bg >= 0) {
        hex(record.bg, colour);
        add("background-color:#", colour);
    }
    if (record.align) add("text-align:", kAlign[record.align]);
    // Colours and alignment come first and can use three of the four places. With all three set,
    // bold takes the last one and italic and decoration are dropped.
    if (n < 4 && record.bold) add("font-weight:bold", "");
    if (n < 4 && record.italic) add("font-style:italic", "");
    if (n < 4 && record.decoration) add("text-decoration:", kDecoration[record.decoration]);
    if (n == 0) return outcome;
    style[len++] = '"';
    style[len] = 0;
    attrs->Append(style);
    outcome.written = n;
    // Nested elements must be checked against the corrected colour, not the one the record asked
    // for.
    if (fg >= 0) outcome.childFg = fg;
    if (record.bg >= 0) outcome.childBg = record.bg;
    return outcome;
}
