// hv_visible_text.cpp - HasVisibleText.
#include "mail/hv_visible_text.h"

#include <cstdint>

namespace {

bool IsInvisibleCodePoint(uint32_t cp)
{
    return cp == 0xA0 || (cp >= 0x2000 && cp <= 0x200B) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
}

// Reads one well-formed multi-byte sequence at p; 0 when it is malformed.
int ReadSequence(const unsigned char* p, uint32_t* cp)
{
    int n;
    uint32_t v;
    if (p[0] >= 0xC2 && p[0] <= 0xDF) {
        n = 2;
        v = p[0] & 0x1F;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
        n = 3;
        v = p[0] & 0x0F;
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
        n = 4;
        v = p[0] & 0x07;
    } else {
        return 0;
    }
    for (int i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;  // the NUL terminator stops here too
        v = (v << 6) | (p[i] & 0x3F);
    }
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return n;
}

}  // namespace

int HasVisibleText(const char* text)
{
    if (!text) return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        if (*p <= 0x20) {
            p++;
            continue;
        }
        if (*p < 0x80) return 1;
        uint32_t cp = 0;
        int n = ReadSequence(p, &cp);
        if (n == 0 || !IsInvisibleCodePoint(cp)) return 1;
        p += n;
    }
    return 0;
}
