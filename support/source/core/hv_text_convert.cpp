// hv_text_convert.cpp - UTF-8 checking, Base64 (see hv_text_convert.h).
//
// CountInvalidUtf8 runs on every text bound to a database statement, so it skips
// ASCII a machine word at a time and returns at once for pure ASCII.
#include "core/hv_text_convert.h"

#include <cstring>

namespace {

// Longest repaired text: the longest a TextBuffer holds.
constexpr int64_t kMaxRepairedLength = 0x7ffffffe;

// Well-formed UTF-8 by lead byte: sequence length and the range of the second byte.
struct Utf8Row {
    unsigned char length;  // 0 = cannot lead
    unsigned char low;
    unsigned char high;
};

constexpr Utf8Row RowFor(unsigned char lead)
{
    if (lead < 0x80) return {1, 0, 0};
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

constexpr struct Utf8Table {
    Utf8Row row[256];
    constexpr Utf8Table() : row()
    {
        for (int i = 0; i < 256; i++) row[i] = RowFor(static_cast<unsigned char>(i));
    }
} kUtf8Table;

bool AsciiWord(const unsigned char* p)
{
    uint64_t word;
    std::memcpy(&word, p, 8);
    return (word & 0x8080808080808080ull) == 0;
}

// Length of the leading run of bytes below 0x80.
size_t AsciiPrefix(const unsigned char* p, size_t n)
{
    size_t i = 0;
    while (i + 8 <= n && AsciiWord(p + i)) i += 8;
    while (i < n && p[i] < 0x80) i++;
    return i;
}

}  // namespace

size_t ValidUtf8PrefixLength(const unsigned char* p, size_t n)
{
    size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            i += (i + 8 <= n && AsciiWord(p + i)) ? 8 : 1;
            continue;
        }
        const Utf8Row row = kUtf8Table.row[p[i]];
        if (row.length == 0 || n - i < row.length) break;
        const unsigned char second = p[i + 1];
        if (second < row.low || second > row.high) break;
        if (row.length >= 3 && (p[i + 2] & 0xC0) != 0x80) break;
        if (row.length == 4 && (p[i + 3] & 0xC0) != 0x80) break;
        i += row.length;
    }
    return i;
}

int32_t CheckUtf8Sequence(const void* bytes, int32_t available, int32_t* consumed)
{
    int32_t dummy;
    if (!consumed) consumed = &dummy;
    if (!bytes || available < 1) {
        *consumed = 0;
        return 0;
    }
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    const Utf8Row row = kUtf8Table.row[p[0]];
    if (row.length == 1) {
        *consumed = 1;
        return 1;
    }
    if (row.length == 0) {
        *consumed = 1;
        return 0;
    }
    int32_t found = 1;
    while (found < row.length && found < available) {
        const unsigned char c = p[found];
        const bool fits = found == 1 ? (c >= row.low && c <= row.high) : (c >= 0x80 && c <= 0xBF);
        if (!fits) break;
        found++;
    }
    *consumed = found;
    return found == row.length ? 1 : 0;
}

int32_t CountInvalidUtf8(const void* bytes, int32_t length, int32_t* repairedLength)
{
    int32_t dummy;
    if (!repairedLength) repairedLength = &dummy;
    if (length < 1) {
        *repairedLength = 0;
        return 0;
    }
    if (!bytes) {
        *repairedLength = length;
        return 0;
    }
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    const size_t n = static_cast<size_t>(length);
    size_t i = AsciiPrefix(p, n);
    if (i == n) {
        *repairedLength = length;
        return 0;
    }
    // Valid sequences keep their length; each invalid one becomes 3 bytes.
    int64_t total = static_cast<int64_t>(n);
    int32_t invalid = 0;
    while (i < n) {
        i += ValidUtf8PrefixLength(p + i, n - i);
        if (i == n) break;
        int32_t used;
        CheckUtf8Sequence(p + i, static_cast<int32_t>(n - i), &used);
        total += 3 - used;
        invalid++;
        i += static_cast<size_t>(used);
    }
    *repairedLength = total > kMaxRepairedLength ? -1 : static_cast<int32_t>(total);
    return invalid;
}

void TrimPartialUtf8Tail(char* text)
{
    if (!text) return;
    const size_t n = std::strlen(text);
    if (n == 0) return;
    size_t i = n;
    size_t continuation = 0;
    while (continuation < 3 && i > 0 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) {
        i--;
        continuation++;
    }
    if (i == 0) return;
    const unsigned char lead = static_cast<unsigned char>(text[i - 1]);
    size_t needed;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
    } else {
        return;
    }
    if (continuation < needed) text[i - 1] = 0;
}

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Alphabet value of every byte; 255 for bytes outside the alphabet ("=" included).
struct Base64Values {
    unsigned char v[256];
    constexpr Base64Values() : v()
    {
        for (int i = 0; i < 256; i++) v[i] = 255;
        for (int i = 0; i < 64; i++) v[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<unsigned char>(i);
    }
};
constexpr Base64Values kBase64Values;

int HexValue(unsigned char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

char* Base64Encode(const void* bytes, int32_t length, char* out, int32_t* outLength)
{
    if (!out) {
        if (outLength) *outLength = 0;
        return nullptr;
    }
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    if (!p || length < 0) length = 0;
    char* w = out;
    int32_t i = 0;
    for (; length - i >= 3; i += 3) {
        const unsigned b0 = p[i], b1 = p[i + 1], b2 = p[i + 2];
        w[0] = kBase64Alphabet[b0 >> 2];
        w[1] = kBase64Alphabet[((b0 & 3) << 4) | (b1 >> 4)];
        w[2] = kBase64Alphabet[((b1 & 15) << 2) | (b2 >> 6)];
        w[3] = kBase64Alphabet[b2 & 63];
        w += 4;
    }
    if (length - i == 2) {
        const unsigned b0 = p[i], b1 = p[i + 1];
        w[0] = kBase64Alphabet[b0 >> 2];
        w[1] = kBase64Alphabet[((b0 & 3) << 4) | (b1 >> 4)];
        w[2] = kBase64Alphabet[(b1 & 15) << 2];
        w[3] = '=';
        w += 4;
    } else if (length - i == 1) {
        const unsigned b0 = p[i];
        w[0] = kBase64Alphabet[b0 >> 2];
        w[1] = kBase64Alphabet[(b0 & 3) << 4];
        w[2] = '=';
        w[3] = '=';
        w += 4;
    }
    *w = 0;
    if (outLength) *outLength = static_cast<int32_t>(w - out);
    return out;
}

int32_t Base64DecodeInPlace(char* text, int32_t length)
{
    if (!text) return 0;
    if (length < 1) {
        text[0] = 0;
        return 0;
    }
    unsigned char* s = reinterpret_cast<unsigned char*>(text);
    int32_t read = 0;
    int32_t written = 0;  // never passes read: 4 or more characters give at most 3 bytes
    unsigned char window[4];
    int32_t held = 0;
    for (;;) {
        while (held < 4 && read < length) window[held++] = s[read++];
        if (held < 4) break;  // a partial last window is dropped

        int32_t percent = 0;
        while (percent < 4 && window[percent] != '%') percent++;
        if (percent < 4) {
            // The two characters after "%" come from the window first, then the input.
            unsigned char digits[2];
            int32_t got = 0;
            int32_t next = percent + 1;
            while (got < 2 && next < held) digits[got++] = window[next++];
            while (got < 2 && read < length) digits[got++] = s[read++];
            int value = 0;
            for (int32_t k = 0; k < got; k++) {
                const int h = HexValue(digits[k]);
                if (h < 0) break;
                value = value * 16 + h;
            }
            window[percent] = static_cast<unsigned char>(value);
            const int32_t kept = held - next;
            std::memmove(window + percent + 1, window + next, static_cast<size_t>(kept));
            held = percent + 1 + kept;
            continue;  // refill and examine the window again from its start
        }

        const unsigned c1 = kBase64Values.v[window[0]];
        const unsigned c2 = kBase64Values.v[window[1]];
        const unsigned c3 = kBase64Values.v[window[2]];
        const unsigned c4 = kBase64Values.v[window[3]];
        s[written++] = static_cast<unsigned char>((c1 << 2) | ((c2 >> 4) & 3));
        if (window[2] != '=') {
            s[written++] = static_cast<unsigned char>((c2 << 4) | ((c3 >> 2) & 15));
            if (window[3] != '=') s[written++] = static_cast<unsigned char>((c3 << 6) | (c4 & 63));
        }
        held = 0;
    }
    s[written] = 0;
    return written;
}
