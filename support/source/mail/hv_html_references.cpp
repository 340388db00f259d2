// hv_html_references.cpp - UTF-8 repair and character references (named and numeric).
//
// Named references are the HTML 4.01 set plus a few HTML5 punctuation names that
// mail clients write; both tables are matched case-sensitively through one hashed
// index so an entity flood costs one hash per reference.
#include "mail/hv_html_references.h"

#include "mail/hv_name_table.h"

#include <cstring>

namespace {

// U+00A0 to U+00FF in code-point order.
const char* const kLatin1Names[96] = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",   "ordf",
    "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",   "acute",  "micro",
    "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave",
    "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",
    "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",
    "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute",
    "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave",
    "iacute", "icirc",  "iuml",   "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide",
    "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};

using NamedRef = NameEntry<uint32_t>;

const NamedRef kOtherNames[] = {
    {"amp", 0x26},       {"lt", 0x3C},        {"gt", 0x3E},       {"quot", 0x22},     {"OElig", 0x152},
    {"oelig", 0x153},    {"Scaron", 0x160},   {"scaron", 0x161},  {"Yuml", 0x178},    {"fnof", 0x192},
    {"circ", 0x2C6},     {"tilde", 0x2DC},    {"Alpha", 0x391},   {"Beta", 0x392},    {"Gamma", 0x393},
    {"Delta", 0x394},    {"Epsilon", 0x395},  {"Zeta", 0x396},    {"Eta", 0x397},     {"Theta", 0x398},
    {"Iota", 0x399},     {"Kappa", 0x39A},    {"Lambda", 0x39B},  {"Mu", 0x39C},      {"Nu", 0x39D},
    {"Xi", 0x39E},       {"Omicron", 0x39F},  {"Pi", 0x3A0},      {"Rho", 0x3A1},     {"Sigma", 0x3A3},
    {"Tau", 0x3A4},      {"Upsilon", 0x3A5},  {"Phi", 0x3A6},     {"Chi", 0x3A7},     {"Psi", 0x3A8},
    {"Omega", 0x3A9},    {"alpha", 0x3B1},    {"beta", 0x3B2},    {"gamma", 0x3B3},   {"delta", 0x3B4},
    {"epsilon", 0x3B5},  {"zeta", 0x3B6},     {"eta", 0x3B7},     {"theta", 0x3B8},   {"iota", 0x3B9},
    {"kappa", 0x3BA},    {"lambda", 0x3BB},   {"mu", 0x3BC},      {"nu", 0x3BD},      {"xi", 0x3BE},
    {"omicron", 0x3BF},  {"pi", 0x3C0},       {"rho", 0x3C1},     {"sigmaf", 0x3C2},  {"sigma", 0x3C3},
    {"tau", 0x3C4},      {"upsilon", 0x3C5},  {"phi", 0x3C6},     {"chi", 0x3C7},     {"psi", 0x3C8},
    {"omega", 0x3C9},    {"thetasym", 0x3D1}, {"upsih", 0x3D2},   {"piv", 0x3D6},     {"ensp", 0x2002},
    {"emsp", 0x2003},    {"thinsp", 0x2009},  {"zwnj", 0x200C},   {"zwj", 0x200D},    {"lrm", 0x200E},
    {"rlm", 0x200F},     {"ndash", 0x2013},   {"mdash", 0x2014},  {"lsquo", 0x2018},  {"rsquo", 0x2019},
    {"sbquo", 0x201A},   {"ldquo", 0x201C},   {"rdquo", 0x201D},  {"bdquo", 0x201E},  {"dagger", 0x2020},
    {"Dagger", 0x2021},  {"bull", 0x2022},    {"hellip", 0x2026}, {"permil", 0x2030}, {"prime", 0x2032},
    {"Prime", 0x2033},   {"lsaquo", 0x2039},  {"rsaquo", 0x203A}, {"oline", 0x203E},  {"frasl", 0x2044},
    {"euro", 0x20AC},    {"image", 0x2111},   {"weierp", 0x2118}, {"real", 0x211C},   {"trade", 0x2122},
    {"alefsym", 0x2135}, {"larr", 0x2190},    {"uarr", 0x2191},   {"rarr", 0x2192},   {"darr", 0x2193},
    {"harr", 0x2194},    {"crarr", 0x21B5},   {"lArr", 0x21D0},   {"uArr", 0x21D1},   {"rArr", 0x21D2},
    {"dArr", 0x21D3},    {"hArr", 0x21D4},    {"forall", 0x2200}, {"part", 0x2202},   {"exist", 0x2203},
    {"empty", 0x2205},   {"nabla", 0x2207},   {"isin", 0x2208},   {"notin", 0x2209},  {"ni", 0x220B},
    {"prod", 0x220F},    {"sum", 0x2211},     {"minus", 0x2212},  {"lowast", 0x2217}, {"radic", 0x221A},
    {"prop", 0x221D},    {"infin", 0x221E},   {"ang", 0x2220},    {"and", 0x2227},    {"or", 0x2228},
    {"cap", 0x2229},     {"cup", 0x222A},     {"int", 0x222B},    {"there4", 0x2234}, {"sim", 0x223C},
    {"cong", 0x2245},    {"asymp", 0x2248},   {"ne", 0x2260},     {"equiv", 0x2261},  {"le", 0x2264},
    {"ge", 0x2265},      {"sub", 0x2282},     {"sup", 0x2283},    {"nsub", 0x2284},   {"sube", 0x2286},
    {"supe", 0x2287},    {"oplus", 0x2295},   {"otimes", 0x2297}, {"perp", 0x22A5},   {"sdot", 0x22C5},
    {"lceil", 0x2308},   {"rceil", 0x2309},   {"lfloor", 0x230A}, {"rfloor", 0x230B}, {"lang", 0x2329},
    {"rang", 0x232A},    {"loz", 0x25CA},     {"spades", 0x2660}, {"clubs", 0x2663},  {"hearts", 0x2665},
    {"diams", 0x2666},   {"apos", 0x27},      {"Tab", 0x09},      {"NewLine", 0x0A},  {"excl", 0x21},
    {"num", 0x23},       {"dollar", 0x24},    {"percnt", 0x25},   {"lpar", 0x28},     {"rpar", 0x29},
    {"ast", 0x2A},       {"midast", 0x2A},    {"plus", 0x2B},     {"comma", 0x2C},    {"period", 0x2E},
    {"sol", 0x2F},       {"colon", 0x3A},     {"semi", 0x3B},     {"equals", 0x3D},   {"quest", 0x3F},
    {"commat", 0x40},    {"lsqb", 0x5B},      {"lbrack", 0x5B},   {"bsol", 0x5C},     {"rsqb", 0x5D},
    {"rbrack", 0x5D},    {"Hat", 0x5E},       {"lowbar", 0x5F},   {"grave", 0x60},    {"lcub", 0x7B},
    {"lbrace", 0x7B},    {"verbar", 0x7C},    {"vert", 0x7C},     {"rcub", 0x7D},     {"rbrace", 0x7D},
    {"check", 0x2713}};
static_assert(sizeof(kOtherNames) / sizeof(kOtherNames[0]) == 191, "191 further names");

// Windows-1252 meaning of 128-159; 0 marks the five undefined positions.
const uint16_t kWindows1252[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                   0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                   0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                   0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Both tables in one hashed index; the Latin-1 table is listed first.
bool LookUpName(const char* name, size_t length, uint32_t* cp)
{
    static const NameTable<uint32_t, 1024> table = [] {
        NamedRef all[96 + sizeof(kOtherNames) / sizeof(kOtherNames[0])];
        size_t n = 0;
        for (uint32_t i = 0; i < 96; i++) all[n++] = {kLatin1Names[i], 0xA0 + i};
        for (const NamedRef& r : kOtherNames) all[n++] = r;
        return NameTable<uint32_t, 1024>(all, n);
    }();
    return table.Find(name, length, cp);
}

bool IsAsciiAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

uint32_t DecodeUtf8At(const unsigned char* bytes, size_t length, size_t* pos, int32_t* repairs)
{
    size_t i = *pos;
    unsigned char b = bytes[i];
    if (b < 0x80) {
        *pos = i + 1;
        return b;
    }
    size_t n;
    uint32_t v, min;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        v = b & 0x1F;
        min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        v = b & 0x0F;
        min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        v = b & 0x07;
        min = 0x10000;
    } else {
        goto bad;
    }
    if (length - i < n) goto bad;
    for (size_t k = 1; k < n; k++) {
        if ((bytes[i + k] & 0xC0) != 0x80) goto bad;
        v = (v << 6) | (bytes[i + k] & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) goto bad;
    *pos = i + n;
    return v;
bad:
    *pos = i + 1;
    if (repairs) (*repairs)++;
    return 0xFFFD;
}

bool ParseCharReference(const char* bytes, size_t length, size_t pos, uint32_t* cp, size_t* next)
{
    size_t i = pos + 1;
    if (i >= length) return false;
    if (bytes[i] != '#') {
        char name[33];
        size_t n = 0;
        while (i + n < length && n < 33 && IsAsciiAlnum(bytes[i + n])) {
            name[n] = bytes[i + n];
            n++;
        }
        if (n == 0 || n > 32 || i + n >= length || bytes[i + n] != ';') return false;
        if (!LookUpName(name, n, cp)) return false;
        *next = i + n + 1;
        return true;
    }
    i++;
    bool hex = i < length && (bytes[i] == 'x' || bytes[i] == 'X');
    if (hex) i++;
    uint32_t value = 0;
    size_t digits = 0;
    while (i < length) {
        int d = hex ? HexValue(bytes[i]) : (bytes[i] >= '0' && bytes[i] <= '9' ? bytes[i] - '0' : -1);
        if (d < 0) break;
        if (value <= 0x10FFFF) value = value * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        digits++;
        i++;
    }
    if (digits == 0) return false;
    if (i < length && bytes[i] == ';') i++;
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        value = 0xFFFD;
    else if (value >= 128 && value <= 159 && kWindows1252[value - 128])
        value = kWindows1252[value - 128];
    *cp = value;
    *next = i;
    return true;
}
