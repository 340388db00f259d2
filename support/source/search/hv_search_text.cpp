// hv_search_text.cpp - folding with utf8proc's tables, CJK pairs, query terms.
#include "search/hv_search_text.h"

#include <stdint.h>
#include <utf8proc.h>

namespace {

// Kana, ideographs and Hangul syllables, the scripts indexed as character pairs. Halfwidth kana
// and separate jamo are not listed; NormalizeSearchText turns them into characters that are.
bool IsCjk(uint32_t cp)
{
    return (cp >= 0x3041 && cp <= 0x309F) || (cp >= 0x30A0 && cp <= 0x30FF) || (cp >= 0x31F0 && cp <= 0x31FF) ||
           (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7AF) ||
           (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x20000 && cp <= 0x2FA1F);
}

bool IsCombiningMark(uint32_t cp)
{
    // Unicode has no combining marks below U+0300, so plain and Latin-1 text skips the table
    // lookup.
    if (cp < 0x300 || cp > 0x10FFFF) return false;
    int category = utf8proc_get_property((utf8proc_int32_t)cp)->category;
    return category == UTF8PROC_CATEGORY_MN || category == UTF8PROC_CATEGORY_MC || category == UTF8PROC_CATEGORY_ME;
}

int CombiningClass(uint32_t cp)
{
    if (cp < 0x300 || cp > 0x10FFFF) return 0;
    return utf8proc_get_property((utf8proc_int32_t)cp)->combining_class;
}

// Letters whose marks are dropped in search. U+00D7 and U+00F7 are left out of the Latin range
// because they are the multiplication and division signs.
bool IsLatinOrGreekBase(uint32_t cp)
{
    return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') ||
           (cp >= 0xC0 && cp <= 0x24F && cp != 0xD7 && cp != 0xF7) || (cp >= 0x250 && cp <= 0x2AF) ||
           (cp >= 0x1D00 && cp <= 0x1DBF) || (cp >= 0x1E00 && cp <= 0x1EFF) || (cp >= 0x2C60 && cp <= 0x2C7F) ||
           (cp >= 0xA720 && cp <= 0xA7FF) || (cp >= 0xAB30 && cp <= 0xAB6F) || (cp >= 0xFF21 && cp <= 0xFF3A) ||
           (cp >= 0xFF41 && cp <= 0xFF5A) || (cp >= 0x370 && cp <= 0x3FF) || (cp >= 0x1F00 && cp <= 0x1FFF);
}

bool IsCyrillicBase(uint32_t cp)
{
    return (cp >= 0x400 && cp <= 0x52F) || (cp >= 0x1C80 && cp <= 0x1C8F) || (cp >= 0x2DE0 && cp <= 0x2DFF) ||
           (cp >= 0xA640 && cp <= 0xA69F);
}

// Expects a sequence that Utf8SequenceLength accepted, with its length; nothing is checked here.
// E3 81 82 gives 0x3000 + 0x40 + 2 = U+3042.
uint32_t DecodeSequence(const unsigned char* p, int n)
{
    if (n == 2) return ((uint32_t)(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    if (n == 3) return ((uint32_t)(p[0] & 0x0F) << 12) | ((uint32_t)(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return ((uint32_t)(p[0] & 0x07) << 18) | ((uint32_t)(p[1] & 0x3F) << 12) | ((uint32_t)(p[2] & 0x3F) << 6) |
           (p[3] & 0x3F);
}

bool NeedsFolding(const std::string& text)
{
    for (unsigned char c : text)
        if (c == 0 || c >= 128) return true;
    return false;
}

bool IsBlank(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Writes overlapping pairs of neighbouring units with a space between them: four characters ABCD
// become "AB BC CD". count must be at least 1, as count - 1 would wrap at zero, and the units must
// have been cut from this same text.
void AppendPairs(const char* text, const std::vector<TextUnit>& units, size_t first, size_t count, size_t maxPairs,
                 std::string* out)
{
    size_t pairs = count - 1 < maxPairs ? count - 1 : maxPairs;
    for (size_t i = 0; i < pairs; i++) {
        if (i) *out += ' ';
        out->append(text + units[first + i].start, units[first + i].length);
        out->append(text + units[first + i + 1].start, units[first + i + 1].length);
    }
}

// One token's terms: each non-CJK unit, each CJK run as one character, one
// pair or an exact-sequence of its pairs.
void AddTokenTerms(const std::string& token, std::vector<std::string>* terms)
{
    std::vector<TextUnit> units = SegmentCjkRuns(token.data(), token.size());
    const char* text = token.data();
    size_t i = 0;
    while (i < units.size()) {
        // Tested for each unit, not just for each token, since one token mixing scripts can yield
        // many terms.
        if (terms->size() >= HV_MAX_QUERY_TERMS) return;
        if (!units[i].cjk) {
            terms->emplace_back(text + units[i].start, units[i].length);
            i++;
            continue;
        }
        size_t run = i;
        while (run < units.size() && units[run].cjk) run++;
        size_t count = run - i;
        std::string term;
        if (count == 1) {
            term.assign(text + units[i].start, units[i].length);
        } else if (count == 2) {
            AppendPairs(text, units, i, 2, 1, &term);
        } else {
            // Three characters ABC become "#1( AB BC )", using the same pairs that SpaceCjkBigrams
            // writes into text. Pairs beyond the limit are left off the end of the sequence.
            term = "#1( ";
            AppendPairs(text, units, i, count, HV_MAX_CJK_QUERY_PAIRS, &term);
            term += " )";
        }
        terms->push_back(std::move(term));
        i = run;
    }
}

}  // namespace

// Length of the valid multi-byte sequence at this position, or 0. ASCII gives 0 too, so callers
// test for it first; at must lie before length, as the first byte is read unchecked.
int Utf8SequenceLength(const char* text, size_t length, size_t at)
{
    const unsigned char* p = (const unsigned char*)text + at;
    size_t left = length - at;
    unsigned char c = p[0];
    int n;
    // The second byte has a narrower range after four lead bytes: E0 and F0 would otherwise admit
    // overlong forms, ED surrogates, and F4 values above U+10FFFF. C0 and C1, which can only start
    // overlong forms, are refused as lead bytes.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else
        return 0;
    if (left < (size_t)n) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (int k = 2; k < n; k++)
        if (p[k] < 0x80 || p[k] > 0xBF) return 0;
    return n;
}

void NormalizeSearchText(std::string* text)
{
    const char* s = text->data();
    size_t length = text->size();
    std::vector<utf8proc_int32_t> points;
    points.reserve(length + 8);
    // Compatibility mapping and case folding in one step: fullwidth U+FF21 becomes "a". Ignorable
    // characters such as the soft hyphen decompose to nothing and vanish, so a word split by one
    // is joined again.
    const utf8proc_option_t options =
        (utf8proc_option_t)(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT | UTF8PROC_CASEFOLD | UTF8PROC_IGNORE);
    size_t at = 0;
    while (at < length) {
        unsigned char c = (unsigned char)s[at];
        if (c < 128) {
            points.push_back(c ? c : 0x20);
            at++;
            continue;
        }
        int n = Utf8SequenceLength(s, length, at);
        // A bad byte turns into a space and reading resumes at the very next byte, so a broken
        // sequence costs no valid text after it.
        if (!n) {
            points.push_back(0x20);
            at++;
            continue;
        }
        uint32_t cp = DecodeSequence((const unsigned char*)s + at, n);
        at += (size_t)n;
        utf8proc_int32_t buffer[32];
        int last = 0;
        utf8proc_ssize_t got = utf8proc_decompose_char((utf8proc_int32_t)cp, buffer, 32, options, &last);
        // A negative result is an error and one above 32 means the buffer was too small; the
        // character is then kept undecomposed.
        if (got < 0 || got > 32) {
            points.push_back((utf8proc_int32_t)cp);
            continue;
        }
        points.insert(points.end(), buffer, buffer + got);
    }

    // Canonical order of every run of marks.
    size_t i = 0;
    // Characters were decomposed one at a time, so marks from neighbours may be out of order,
    // which would keep some from composing. Classes 230, 220 are swapped to 220, 230, and the step
    // back lets a mark move further forward. Class 0 is not moved, so no mark passes a letter.
    while (i + 1 < points.size()) {
        int first = CombiningClass((uint32_t)points[i]);
        int second = CombiningClass((uint32_t)points[i + 1]);
        if (second > 0 && second < first) {
            std::swap(points[i], points[i + 1]);
            i = i > 0 ? i - 1 : i + 1;
        } else {
            i++;
        }
    }

    // Marks after Latin and Greek letters go before composition.
    size_t kept = 0;
    uint32_t base = 0;
    for (size_t k = 0; k < points.size(); k++) {
        uint32_t cp = (uint32_t)points[k];
        // base stays the same through a run of marks, so several marks on one letter all go: e,
        // U+0323, U+0301 leaves e. A mark at the start of the text has base 0 and is kept.
        if (!IsCombiningMark(cp)) {
            base = cp;
        } else if (IsLatinOrGreekBase(base)) {
            continue;
        }
        points[kept++] = points[k];
    }
    points.resize(kept);

    // Composition rebuilds Hangul syllables from their jamo, which IsCjk needs. If it fails, the
    // decomposed points are written out as they are.
    if (!points.empty()) {
        std::vector<utf8proc_int32_t> composed(points);
        composed.push_back(0);
        utf8proc_ssize_t n =
            utf8proc_normalize_utf32(composed.data(), (utf8proc_ssize_t)points.size(), UTF8PROC_COMPOSE);
        if (n >= 0) {
            composed.resize((size_t)n);
            points.swap(composed);
        }
    }

    // Marks left after Cyrillic letters (those that did not compose) go too.
    std::string out;
    out.reserve(length + 8);
    base = 0;
    for (utf8proc_int32_t point : points) {
        uint32_t cp = (uint32_t)point;
        // Done after composition so that Cyrillic letters with their own code survive: U+0438 with
        // U+0306 has become U+0439, while a stress mark U+0301 on U+0430 has no composed form and
        // is dropped.
        if (!IsCombiningMark(cp)) {
            base = cp;
        } else if (IsCyrillicBase(base)) {
            continue;
        }
        utf8proc_uint8_t bytes[4];
        utf8proc_ssize_t n = utf8proc_encode_char(point, bytes);
        out.append((const char*)bytes, (size_t)n);
    }
    text->swap(out);
}

void NormalizeSearchTextIfNeeded(std::string* text)
{
    // ASCII text without a zero byte is left untouched, capitals included; case folding happens
    // here just for text that also holds other bytes.
    if (NeedsFolding(*text)) NormalizeSearchText(text);
}

// Cuts the text into units that cover every byte in order: each CJK character is one unit, and
// everything between them is merged into one. "ab", two ideographs and "c" give four units. Bad
// bytes count as non-CJK of width 1.
std::vector<TextUnit> SegmentCjkRuns(const char* text, size_t length)
{
    std::vector<TextUnit> units;
    size_t at = 0;
    while (at < length) {
        unsigned char c = (unsigned char)text[at];
        int n = c >= 128 ? Utf8SequenceLength(text, length, at) : 0;
        size_t width = n ? (size_t)n : 1;
        uint32_t cp = n ? DecodeSequence((const unsigned char*)text + at, n) : c;
        bool cjk = n && IsCjk(cp);
        // Must come before the CJK test: the voicing mark U+3099 lies in the kana range and would
        // otherwise become a unit of its own instead of staying with its character.
        if (n && !units.empty() && units.back().cjk && IsCombiningMark(cp)) {
            units.back().length += width;
        } else if (cjk) {
            units.push_back({at, width, true});
        } else if (!units.empty() && !units.back().cjk) {
            units.back().length += width;
        } else {
            units.push_back({at, width, false});
        }
        at += width;
    }
    return units;
}

void SpaceCjkBigrams(std::string* text)
{
    bool high = false;
    for (unsigned char c : *text)
        if (c >= 0xE3) {
            high = true;
            break;
        }
    if (!high) return;
    const char* s = text->data();
    std::vector<TextUnit> units = SegmentCjkRuns(s, text->size());
    bool anyCjk = false;
    for (const TextUnit& unit : units) anyCjk |= unit.cjk;
    if (!anyCjk) return;

    std::string out;
    out.reserve(text->size() * 2 + 8);
    bool lastWasCjk = false;
    size_t i = 0;
    while (i < units.size()) {
        if (!units[i].cjk) {
            // Separates a CJK run from what follows it, unless a blank is there already: "ab", ABC
            // and "c" become "ab AB BC c".
            if (lastWasCjk && !IsBlank((unsigned char)s[units[i].start])) out += ' ';
            out.append(s + units[i].start, units[i].length);
            lastWasCjk = false;
            i++;
            continue;
        }
        size_t run = i;
        while (run < units.size() && units[run].cjk) run++;
        if (!out.empty() && !IsBlank((unsigned char)out.back())) out += ' ';
        // A lone character is written by itself, as it has no partner. Longer runs get all their
        // pairs, with no limit like the one for queries.
        if (run - i == 1)
            out.append(s + units[i].start, units[i].length);
        else
            AppendPairs(s, units, i, run - i, (size_t)-1, &out);
        lastWasCjk = true;
        i = run;
    }
    text->swap(out);
}

int SplitQueryTerms(const char* query, std::vector<std::string>* terms)
{
    // Cleared before the null test, so a null query also leaves the list empty.
    terms->clear();
    if (!query) return 0;
    std::string copy(query);
    NormalizeSearchTextIfNeeded(&copy);
    WalkSearchTokens(copy.data(), copy.size(), [&](const std::string& token) {
        if (terms->size() >= HV_MAX_QUERY_TERMS) return false;
        AddTokenTerms(token, terms);
        return terms->size() < HV_MAX_QUERY_TERMS;
    });
    return (int)terms->size();
}

std::string BuildSearchQuery(const char* query)
{
    std::vector<std::string> terms;
    // A query without terms gives an empty string rather than an operator with nothing in it.
    // Otherwise "printer jam" becomes "#combine( printer jam )", with CJK sequences nested inside
    // as they are.
    if (SplitQueryTerms(query, &terms) == 0) return std::string();
    std::string out = "#combine( ";
    for (size_t i = 0; i < terms.size(); i++) {
        if (i) out += ' ';
        out += terms[i];
    }
    out += " )";
    return out;
}
