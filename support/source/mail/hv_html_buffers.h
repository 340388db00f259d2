// hv_html_buffers.h - the converter's two growable buffers: bytes and code points.
//
// Both start small, double, and record a refused or failed growth in a sticky flag;
// later appends do nothing, so a conversion tests the flag once at the end. The byte
// buffer's cap is the largest converter output; it always keeps a NUL after its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct HtmlBytes {
    static constexpr size_t kMax = 50331648;  // 48 MiB
    char* data = nullptr;
    size_t length = 0;
    size_t capacity = 0;
    bool failed = false;

    HtmlBytes() = default;
    ~HtmlBytes();
    HtmlBytes(const HtmlBytes&) = delete;
    HtmlBytes& operator=(const HtmlBytes&) = delete;

    bool Grow(size_t extra);
    void Append(const char* bytes, size_t n)
    {
        if (n == 0 || (length + n >= capacity && !Grow(n))) return;
        memcpy(data + length, bytes, n);
        length += n;
        data[length] = 0;
    }
    void AppendByte(char c)
    {
        if (length + 1 >= capacity && !Grow(1)) return;
        data[length++] = c;
        data[length] = 0;
    }
    void AppendStr(const char* text);
    void Clear()
    {
        length = 0;
        if (data) data[0] = 0;
    }
};

struct CodePoints {
    static constexpr size_t kMax = 16777216;
    uint32_t* data = nullptr;
    size_t length = 0;
    size_t capacity = 0;
    bool failed = false;

    CodePoints() = default;
    ~CodePoints();
    CodePoints(const CodePoints&) = delete;
    CodePoints& operator=(const CodePoints&) = delete;

    bool Grow(size_t extra);
    void Append(uint32_t cp)
    {
        if (length == capacity && !Grow(1)) return;
        data[length++] = cp;
    }
    void Clear() { length = 0; }
};

// Appends a code point as UTF-8.
void AppendUtf8(HtmlBytes* out, uint32_t cp);
