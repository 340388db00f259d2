// hv_html_attributes.cpp - reading attribute values: decoded and long values, integers,
// substring tests and the picture alt-text normaliser (declared in hv_html_tokenizer.h).
#include "mail/hv_html_references.h"
#include "mail/hv_html_tokenizer.h"

#include <cstring>

// Turns raw attribute values into decoded text, numbers and normalised alt text. Ordinary values
// are copied straight through when they are printable ASCII without "&", and otherwise go through
// code points and back to UTF-8. Long values have their own decoder, which writes bytes directly.
// Both decoders append to out and return false for a value over their limit; only a failed buffer
// also sets out->failed, which lets a caller tell the two apart.
bool DecodeAttributeValue(const HtmlAttribute& attribute, HtmlBytes* out, hvmail_rich_counters* counters)
{
    if (attribute.valueLength > kAttributeValueMax) return false;
    // Most values are plain printable ASCII: nothing to decode.
    bool plain = true;
    for (size_t i = 0; i < attribute.valueLength && plain; i++) {
        unsigned char b = static_cast<unsigned char>(attribute.value[i]);
        plain = b >= 0x20 && b < 0x7F && b != '&';
    }
    if (plain) {
        out->Append(attribute.value, attribute.valueLength);
        return !out->failed;
    }
    CodePoints cps;
    DecodeHtmlSpan(attribute.value, attribute.valueLength, &cps, counters);
    if (cps.failed) {
        out->failed = true;
        return false;
    }
    for (size_t i = 0; i < cps.length; i++) AppendUtf8(out, cps.data[i]);
    return !out->failed;
}

// Works in one pass without a code point buffer, which would take four bytes for each character of
// a long value.
bool DecodeLongAttributeValue(const HtmlAttribute& attribute, HtmlBytes* out)
{
    if (attribute.valueLength > kLongValueMax) return false;
    const char* v = attribute.value;
    size_t n = attribute.valueLength;
    size_t i = 0;
    while (i < n) {
        unsigned char b = static_cast<unsigned char>(v[i]);
        if (b == '&') {
            uint32_t cp;
            size_t next;
            if (ParseCharReference(v, n, i, &cp, &next)) {
                i = next;
                if (!IsRemovedControl(cp)) AppendUtf8(out, cp);
                continue;
            }
            // Not a character reference, so the "&" stays as literal text and reading goes on
            // right after it.
            out->AppendByte('&');
            i++;
            continue;
        }
        // CR LF and a lone CR both become one LF.
        if (b == '\r') {
            out->AppendByte('\n');
            i += (i + 1 < n && v[i + 1] == '\n') ? 2 : 1;
            continue;
        }
        if (b == '\t' || b == '\n' || b >= 0x20) out->AppendByte(static_cast<char>(b));
        i++;
    }
    return !out->failed;
}

// Reads leading digits and ignores what follows, so "12px" gives 12; without a digit the result is
// -1. Digits are dropped once the value exceeds 999999, so "12345678" gives 1234567 and the result
// can't overflow.
long ReadPlainInteger(const char* bytes, size_t length)
{
    size_t i = 0;
    while (i < length && IsHtmlBlank(static_cast<unsigned char>(bytes[i]))) i++;
    long value = -1;
    for (; i < length && bytes[i] >= '0' && bytes[i] <= '9'; i++) {
        if (value < 0) value = 0;
        if (value <= 999999) value = value * 10 + (bytes[i] - '0');
    }
    return value;
}

// Only the searched bytes are lowercased, so the needle must be given in lowercase. An empty
// needle matches.
bool ContainsNoCase(const char* bytes, size_t length, const char* needle)
{
    size_t n = strlen(needle);
    if (n == 0) return true;
    for (size_t i = 0; i + n <= length; i++) {
        size_t k = 0;
        while (k < n) {
            char c = bytes[i + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            if (c != needle[k]) break;
            k++;
        }
        if (k == n) return true;
    }
    return false;
}

void NormaliseAltText(const uint32_t* text, size_t length, CodePoints* out)
{
    const size_t kMax = 250;
    bool separator = false;
    for (size_t i = 0; i < length; i++) {
        uint32_t c = text[i];
        if (IsRemovedControl(c)) continue;
        if (c == '\t' || c == '\n' || c == ' ' || c == 0xA0) {
            // A blank is only noted here and written when a visible character follows. Runs thus
            // shrink to one blank and leading and trailing ones vanish: "  a   b " becomes "a b".
            separator = out->length > 0;
            continue;
        }
        if (separator) {
            if (out->length + 1 >= kMax) return;  // no room for the blank and a character after it
            out->Append(' ');
            separator = false;
        }
        if (out->length >= kMax) return;
        out->Append(c);
    }
}
