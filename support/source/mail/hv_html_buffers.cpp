// hv_html_buffers.cpp - growth of the converter's buffers (see hv_html_buffers.h).
#include "mail/hv_html_buffers.h"

#include <cstdlib>
#include <cstring>

// Grows, fills and frees the byte and code point buffers. The inline Append methods call Grow only
// when room runs out. Grow doubles the capacity from 256 up to the cap, and a refusal sets failed,
// after which it refuses at once. AppendUtf8 leads from code points to bytes.
HtmlBytes::~HtmlBytes()
{
    free(data);
}

bool HtmlBytes::Grow(size_t extra)
{
    if (failed) return false;
    size_t need = length + extra + 1;  // the terminating NUL
    if (need > kMax + 1) {
        failed = true;
        return false;
    }
    // 300 bytes into an empty buffer need 301 with the NUL, so 256 doubles to 512.
    size_t cap = capacity ? capacity : 256;
    while (cap < need) cap *= 2;
    if (cap > kMax + 1) cap = kMax + 1;
    // When realloc fails the old block remains valid and in data, so the text so far survives and
    // the destructor still frees it.
    char* grown = static_cast<char*>(realloc(data, cap));
    if (!grown) {
        failed = true;
        return false;
    }
    data = grown;
    capacity = cap;
    return true;
}

void HtmlBytes::AppendStr(const char* text)
{
    Append(text, strlen(text));
}

CodePoints::~CodePoints()
{
    free(data);
}

bool CodePoints::Grow(size_t extra)
{
    if (failed) return false;
    // No terminator is counted here, unlike in the byte buffer, so length may reach capacity
    // exactly.
    size_t need = length + extra;
    if (need > kMax) {
        failed = true;
        return false;
    }
    size_t cap = capacity ? capacity : 256;
    while (cap < need) cap *= 2;
    if (cap > kMax) cap = kMax;
    uint32_t* grown = static_cast<uint32_t*>(realloc(data, cap * sizeof(uint32_t)));
    if (!grown) {
        failed = true;
        return false;
    }
    data = grown;
    capacity = cap;
    return true;
}

// Each multi-byte form goes out in a single Append, so a failed growth can't leave half a
// character. U+20AC takes the three-byte branch and becomes E2 82 AC.
void AppendUtf8(HtmlBytes* out, uint32_t cp)
{
    char b[4];
    if (cp < 0x80) {
        out->AppendByte(static_cast<char>(cp));
        return;
    }
    if (cp < 0x800) {
        b[0] = static_cast<char>(0xC0 | (cp >> 6));
        b[1] = static_cast<char>(0x80 | (cp & 0x3F));
        out->Append(b, 2);
    } else if (cp < 0x10000) {
        b[0] = static_cast<char>(0xE0 | (cp >> 12));
        b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        b[2] = static_cast<char>(0x80 | (cp & 0x3F));
        out->Append(b, 3);
    } else {
        b[0] = static_cast<char>(0xF0 | (cp >> 18));
        b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        b[3] = static_cast<char>(0x80 | (cp & 0x3F));
        out->Append(b, 4);
    }
}
