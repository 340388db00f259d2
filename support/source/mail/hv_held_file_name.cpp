// hv_held_file_name.cpp - SanitizeHeldFileName.
#include "mail/hv_held_file_name.h"

#include "core/hv_text_buffer.h"

#include <cstring>

namespace {

// Counted in bytes, not characters; the buffer below adds one byte to it.
constexpr int32_t kNameMax = 255;

// Length of the well-formed UTF-8 sequence at s (lead 0xC2 to 0xF4), else 0.
int SequenceLength(const unsigned char* s)
{
    unsigned char c = s[0];
    int n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (!n) return 0;
    // A NUL is no continuation byte, so a sequence cut off by the end of the string fails here
    // before anything past the terminator is read.
    for (int k = 1; k < n; k++)
        if ((s[k] & 0xC0) != 0x80) return 0;
    // These four tests narrow the second byte: after 0xE0 and 0xF0 they refuse overlong forms,
    // after 0xED surrogates, after 0xF4 values above U+10FFFF.
    if (c == 0xE0 && s[1] < 0xA0) return 0;
    if (c == 0xED && s[1] > 0x9F) return 0;
    if (c == 0xF0 && s[1] < 0x90) return 0;
    if (c == 0xF4 && s[1] > 0x8F) return 0;
    return n;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

}  // namespace

void SanitizeHeldFileName(const char* name, TextBuffer* out)
{
    out->Free();
    if (!name) return;
    const char* base = name;
    for (const char* p = name; *p; p++)
        if (*p == '/' || *p == '\\') base = p + 1;
    char buf[kNameMax + 1];
    int32_t len = 0;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(base);
    while (*s) {
        unsigned char c = *s;
        if (c < 32 || c == 127) {
            s++;
            continue;
        }
        if (c < 0x80) {
            if (len + 1 > kNameMax) break;
            buf[len++] = static_cast<char>(c);
            s++;
            continue;
        }
        int n = SequenceLength(s);
        if (n) {
            // Stops rather than splitting a character: with 254 bytes kept, a three-byte sequence
            // ends the name at 254.
            if (len + n > kNameMax) break;
            memcpy(buf + len, s, static_cast<size_t>(n));
            len += n;
            s += n;
            continue;
        }
        if (len + 1 > kNameMax) break;
        buf[len++] = '_';
        s++;
    }
    int32_t b = 0;
    while (b < len && IsBlank(buf[b])) b++;
    while (len > b && IsBlank(buf[len - 1])) len--;
    int32_t n = len - b;
    // Tested after trimming, so " .. " is caught too. out was emptied at the start and stays
    // empty.
    if ((n == 1 && buf[b] == '.') || (n == 2 && buf[b] == '.' && buf[b + 1] == '.')) return;
    out->Assign(buf + b, n);
}
