// hv_visible_text.cpp - HasVisibleText.
#include "mail/hv_visible_text.h"

#include "mail/hv_html_references.h"

#include <cstdint>
#include <cstring>

namespace {

// Tells whether a text shows anything by decoding it one code point at a time and stopping at the
// first one that is not in this list of blanks, controls and Unicode spaces.
bool IsInvisibleCodePoint(uint32_t cp)
{
    return cp <= 0x20 || cp == 0xA0 || (cp >= 0x2000 && cp <= 0x200B) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
}

}  // namespace

int HasVisibleText(const char* text)
{
    if (!text) return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t length = strlen(text);
    size_t i = 0;
    while (i < length) {
        int32_t repairs = 0;
        uint32_t cp = DecodeUtf8At(p, length, &i, &repairs);
        // A repaired sequence returns 1 before its replacement code point matters.
        if (repairs || !IsInvisibleCodePoint(cp)) return 1;  // malformed bytes count as visible
    }
    return 0;
}
