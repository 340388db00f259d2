/*
 * hv_cert_text_forms.cpp - text encodings, normalisation and lenient Base64 for
 * certificate files (editors on other systems save PEM as UTF-16, with CR LF
 * line ends and indented lines; key vaults deliver containers as bare Base64).
 */
#include "dev/source/hv_cert_text_forms.h"

#include <string.h>

namespace {

/* 0-63 for a Base64 character of either alphabet, 64 for NUL or white space,
   65 for "=", 66 otherwise. */
struct Base64Table {
    unsigned char value[256];
    Base64Table()
    {
        // The fill must come first because 0 is a real Base64 value (A), so untouched entries need
        // a value that means "invalid".
        memset(value, 66, sizeof value);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        for (int i = 0; i < 62; ++i) value[(unsigned char)alphabet[i]] = (unsigned char)i;
        value['+'] = value['-'] = 62;
        value['/'] = value['_'] = 63;
        value[0] = value[' '] = 64;
        for (int c = 9; c <= 13; ++c) value[c] = 64;
        value['='] = 65;
    }
};
const Base64Table kBase64;

}  // namespace

TextEncoding DetectTextEncoding(const unsigned char* b, size_t length)
{
    if (length >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return {1, 0, 3, "UTF-8, BOM"};
    // The UTF-32LE mark FF FE 00 00 starts with the UTF-16LE mark FF FE, so the four-byte marks
    // must be tested before the two-byte ones.
    if (length > 3 && b[0] == 0xFF && b[1] == 0xFE && b[2] == 0 && b[3] == 0) return {4, 0, 4, "UTF-32LE, BOM"};
    if (length > 3 && b[0] == 0 && b[1] == 0 && b[2] == 0xFE && b[3] == 0xFF) return {4, 1, 4, "UTF-32BE, BOM"};
    if (length > 1 && b[0] == 0xFF && b[1] == 0xFE) return {2, 0, 2, "UTF-16LE, BOM"};
    if (length > 1 && b[0] == 0xFE && b[1] == 0xFF) return {2, 1, 2, "UTF-16BE, BOM"};
    // Rounding down to a multiple of 4 samples each of the four byte positions equally often;
    // fewer than 16 bytes are taken as plain 8-bit text.
    size_t n = (length < 4096 ? length : 4096) & ~(size_t)3;
    if (n <= 15) return {1, 0, 0, ""};
    size_t z[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < n; ++i)
        if (b[i] == 0) z[i & 3]++;
    size_t half = n / 2, quarter = n / 4;
    // Mostly-ASCII UTF-16LE has its zero bytes at odd offsets. With n = 4096, half is 2048, so at
    // least 1844 odd bytes must be zero and at most 204 even ones. UTF-32LE text fails the second
    // test, because its offsets 2 mod 4 are zero too, and goes on to the UTF-32 tests.
    if (10 * (z[1] + z[3]) >= 9 * half && half >= 10 * (z[0] + z[2])) return {2, 0, 0, "UTF-16LE"};
    if (10 * (z[0] + z[2]) >= 9 * half && half >= 10 * (z[1] + z[3])) return {2, 1, 0, "UTF-16BE"};
    if (10 * z[1] >= 9 * quarter && 10 * z[2] >= 9 * quarter && 10 * z[3] >= 9 * quarter && quarter >= 10 * z[0])
        return {4, 0, 0, "UTF-32LE"};
    if (10 * z[0] >= 9 * quarter && 10 * z[1] >= 9 * quarter && 10 * z[2] >= 9 * quarter && quarter >= 10 * z[3])
        return {4, 1, 0, "UTF-32BE"};
    return {1, 0, 0, ""};
}

size_t NormaliseCertificateText(const unsigned char* bytes, size_t length, const TextEncoding* encoding, char* out)
{
    size_t width = (size_t)encoding->width;
    size_t n = 0;
    int lineStart = 1, afterCr = 0;
    // A trailing partial unit is left out, so no read passes the end.
    for (size_t i = encoding->markLength; i + width <= length; i += width) {
        unsigned long value = 0;
        for (size_t k = 0; k < width; ++k) {
            // Bytes are taken most significant first: for a 2-byte little-endian unit, i + 1 and
            // then i.
            size_t at = encoding->bigEndian ? i + k : i + width - 1 - k;
            value = (value << 8) | bytes[at];
        }
        // Skipped before afterCr is touched, so CR, NUL, LF still yields a single line end.
        if (value == 0) continue;
        if (value == '\n' && afterCr) {
            afterCr = 0;
            continue;
        }
        afterCr = value == '\r';
        if (value == '\r' || value == '\n') {
            out[n++] = '\n';
            lineStart = 1;
            continue;
        }
        // lineStart stays set, so a whole run of indentation goes, not just its first character.
        if (lineStart && (value == ' ' || value == '\t')) continue;
        lineStart = 0;
        out[n++] = value < 128 ? (char)value : '?';
    }
    out[n] = 0;
    return n;
}

int IsBase64Text(const unsigned char* bytes, size_t length)
{
    size_t characters = 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char v = kBase64.value[bytes[i]];
        if (v == 66) return 0;
        if (v < 64) ++characters;
    }
    // Without the minimum, a short word made of letters alone would pass as Base64.
    return characters >= 64;
}

long DecodeBase64Lenient(const unsigned char* bytes, size_t length, unsigned char* out)
{
    long n = 0;
    unsigned long group = 0;
    int have = 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char v = kBase64.value[bytes[i]];
        if (v == 64) continue;
        // Whatever follows the first "=" is not examined, even if it is invalid.
        if (v == 65) break;
        if (v == 66) return -1;
        group = (group << 6) | v;
        if (++have == 4) {
            out[n++] = (unsigned char)(group >> 16);
            out[n++] = (unsigned char)(group >> 8);
            out[n++] = (unsigned char)group;
            group = 0;
            have = 0;
        }
    }
    // Two left-over characters hold 12 bits, of which the top 8 are a byte: "QQ" gives 16 * 64 +
    // 16 = 1040, and 1040 >> 4 = 65. Three hold 18 bits, or two bytes. A single one has only 6
    // bits and is dropped.
    if (have == 2) {
        out[n++] = (unsigned char)(group >> 4);
    } else if (have == 3) {
        out[n++] = (unsigned char)(group >> 10);
        out[n++] = (unsigned char)(group >> 2);
    }
    return n;
}

const unsigned char* FindBytes(const unsigned char* bytes, size_t length, const char* needle, size_t needleLength)
{
    // Tested before the null check, so an empty needle returns bytes as it is, null included.
    if (needleLength == 0) return bytes;
    if (!bytes || length < needleLength) return nullptr;
    const void* found = memmem(bytes, length, needle, needleLength);
    return (const unsigned char*)found;
}

int ContainsPemBegin(const unsigned char* bytes, size_t length)
{
    return FindBytes(bytes, length, "-----BEGIN ", 11) != nullptr;
}
