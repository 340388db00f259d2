// hv_picture_probe.cpp - structural checks of PNG, JPEG and GIF files and the WebP size.
#include "mail/hv_picture_probe.h"

#include <cstring>

namespace {

// Recognises a picture by walking the file's own structure rather than trusting a declared type.
// ProbePictureHeader tries PNG, JPEG and GIF in turn, and each probe checks lengths before it
// reads and looks for the format's end mark. The size found must then pass SizeOk before any
// output but the cleared defaults is written. ReadWebpSize stands apart: it measures without
// limits and is not part of that chain. The small readers at the top assemble integers from bytes,
// so neither alignment nor the machine's byte order matters, but they check no bounds themselves.
uint32_t Be32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint32_t Be16(const unsigned char* p)
{
    return (uint32_t(p[0]) << 8) | p[1];
}
uint32_t Le16(const unsigned char* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8);
}
uint32_t Le24(const unsigned char* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
}
uint32_t Le32(const unsigned char* p)
{
    return Le24(p) | (uint32_t(p[3]) << 24);
}

bool SizeOk(int64_t w, int64_t h)
{
    // The side tests come first, so the product is at most 100,000,000. 8000 x 5000 is exactly
    // 40,000,000 and passes; 10000 x 4001 does not.
    return w >= 1 && h >= 1 && w <= kPictureMaxSide && h <= kPictureMaxSide && w * h <= kPictureMaxPixels;
}

// The 8 bytes "IEND" + its checksum within the last 64 bytes, not before offset 37.
bool HasTrailer(const unsigned char* b, int64_t n, const unsigned char* mark, int64_t markLength, int64_t from)
{
    // Bytes after the mark are tolerated as long as it still starts in this window: with n = 1000,
    // from = 37 and an 8-byte mark, i runs from 992 down to 936.
    int64_t start = n - 64 > from ? n - 64 : from;
    for (int64_t i = n - markLength; i >= start; i--)
        if (memcmp(b + i, mark, static_cast<size_t>(markLength)) == 0) return true;
    return false;
}

bool ProbePng(const unsigned char* b, int64_t n, int64_t* w, int64_t* h)
{
    static const unsigned char kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    static const unsigned char kEnd[8] = {'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    // 45 bytes is the least a file can have: 8 of signature, 25 for the IHDR chunk and 12 for
    // IEND. It also covers the fixed reads below, up to b[28].
    if (n < 45 || memcmp(b, kSig, 8) != 0 || Be32(b + 8) != 13 || memcmp(b + 12, "IHDR", 4) != 0) return false;
    *w = Be32(b + 16);
    *h = Be32(b + 20);
    unsigned depth = b[24], type = b[25];
    bool ok;
    // Each colour type allows only certain bit depths; palette pictures (3) stop at 8, for
    // instance.
    switch (type) {
    case 0: ok = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16; break;
    case 2:
    case 4:
    case 6: ok = depth == 8 || depth == 16; break;
    case 3: ok = depth == 1 || depth == 2 || depth == 4 || depth == 8; break;
    default: ok = false; break;
    }
    if (!ok || b[26] != 0 || b[27] != 0 || b[28] > 1) return false;
    // The IHDR chunk ends at 33 and the next chunk's length takes 4 bytes, so "IEND" can't start
    // before 37.
    return HasTrailer(b, n, kEnd, 8, 37);
}

bool ProbeJpeg(const unsigned char* b, int64_t n, int64_t* w, int64_t* h)
{
    if (n < 4 || b[0] != 0xFF || b[1] != 0xD8 || b[2] != 0xFF) return false;
    int64_t p = 2;
    int markers = 0;
    while (true) {
        // Each segment must begin with 0xFF; further 0xFF bytes before the marker code are
        // padding.
        if (p >= n || b[p] != 0xFF) return false;
        while (p < n && b[p] == 0xFF) p++;
        if (p >= n) return false;
        if (++markers > 4096) return false;
        unsigned m = b[p++];
        // Reaching the scan or the end of the image before a frame header means no size was found.
        if (m == 0x00 || m == 0xD8 || m == 0xD9 || m == 0xDA) return false;
        // These markers stand alone, with no length field to skip.
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;
        if (p + 2 > n) return false;
        int64_t len = Be16(b + p);
        if (len < 2 || p + len > n) return false;
        // C4, C8 and CC lie within the frame header range but are not frame headers.
        bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (frame) {
            // The length counts its own 2 bytes, then 1 of precision, 2 of height, 2 of width and
            // 1 component count: 8 in all.
            if (len < 8) return false;
            *h = Be16(b + p + 3);
            *w = Be16(b + p + 5);
            int64_t after = p + len;
            static const unsigned char kEnd[2] = {0xFF, 0xD9};
            // The scan data is not walked; the end mark is searched for only behind the frame
            // header.
            return n - after >= 2 && HasTrailer(b, n, kEnd, 2, after);
        }
        p += len;
    }
}

// Skips data sub-blocks from p; false when they run past the end.
bool SkipSubBlocks(const unsigned char* b, int64_t n, int64_t* p)
{
    while (true) {
        // Data ending exactly at n passes the check below but fails here, because the closing zero
        // block is still required.
        if (*p >= n) return false;
        unsigned size = b[(*p)++];
        if (size == 0) return true;
        *p += size;
        if (*p > n) return false;
    }
}

bool ProbeGif(const unsigned char* b, int64_t n, int64_t* w, int64_t* h)
{
    if (n < 13 || (memcmp(b, "GIF87a", 6) != 0 && memcmp(b, "GIF89a", 6) != 0)) return false;
    int64_t sw = Le16(b + 6), sh = Le16(b + 8);
    int64_t p = 13;
    // The low three bits give the colour table size: 7 means 3 << 8 = 768 bytes. A table running
    // past the end is caught by the p >= n test that follows.
    if (b[10] & 0x80) p += 3LL << ((b[10] & 7) + 1);
    int64_t extW = sw, extH = sh;
    int64_t firstW = 0, firstH = 0;
    int images = 0;
    while (true) {
        if (p >= n) return false;
        unsigned char c = b[p++];
        if (c == ';') break;
        if (c == '!') {
            if (p >= n) return false;
            p++;
            if (!SkipSubBlocks(b, n, &p)) return false;
        } else if (c == ',') {
            if (p + 9 > n) return false;
            int64_t left = Le16(b + p), top = Le16(b + p + 2), iw = Le16(b + p + 4), ih = Le16(b + p + 6);
            unsigned flags = b[p + 8];
            p += 9;
            if (flags & 0x80) p += 3LL << ((flags & 7) + 1);
            if (p >= n) return false;
            p++;  // LZW code size
            if (!SkipSubBlocks(b, n, &p)) return false;
            // Frames may reach beyond the logical screen, so the extent covering every frame is
            // tracked for the limit check, while the size reported comes from the screen and the
            // first frame.
            if (left + iw > extW) extW = left + iw;
            if (top + ih > extH) extH = top + ih;
            if (images++ == 0) {
                firstW = sw > left + iw ? sw : left + iw;
                firstH = sh > top + ih ? sh : top + ih;
            }
        } else {
            return false;
        }
    }
    // Up to 15 bytes may follow the closing ";".
    if (images == 0 || n - p > 15) return false;
    if (!SizeOk(extW, extH)) return false;
    *w = firstW;
    *h = firstH;
    return true;
}

}  // namespace

int ProbePictureHeader(const unsigned char* bytes, int64_t length, const char** mediaType, const char** extension,
                       int32_t* width, int32_t* height)
{
    if (mediaType) *mediaType = nullptr;
    if (extension) *extension = nullptr;
    if (width) *width = 0;
    if (height) *height = 0;
    if (!bytes || length <= 0) return 0;
    int64_t w = 0, h = 0;
    const char* type;
    const char* ext;
    // A failed probe may leave values in w and h; the one that succeeds sets both again.
    if (ProbePng(bytes, length, &w, &h)) {
        type = "image/png";
        ext = "png";
    } else if (ProbeJpeg(bytes, length, &w, &h)) {
        type = "image/jpeg";
        ext = "jpg";
    } else if (ProbeGif(bytes, length, &w, &h)) {
        type = "image/gif";
        ext = "gif";
    } else {
        return 0;
    }
    // Has to precede the casts below: a PNG can declare sides that don't fit in int32_t.
    if (!SizeOk(w, h)) return 0;
    if (mediaType) *mediaType = type;
    if (extension) *extension = ext;
    if (width) *width = static_cast<int32_t>(w);
    if (height) *height = static_cast<int32_t>(h);
    return 1;
}

int ReadWebpSize(const unsigned char* b, int64_t n, int64_t* width, int64_t* height)
{
    if (width) *width = 0;
    if (height) *height = 0;
    // 30 bytes cover every fixed read below, the last being the VP8X height at 27 to 29.
    if (!b || n < 30 || memcmp(b, "RIFF", 4) != 0 || memcmp(b + 8, "WEBP", 4) != 0) return 0;
    int64_t riff = Le32(b + 4);
    // The RIFF size counts from byte 8, so 22 is the least that reaches byte 30. Fewer than 16
    // bytes may follow the RIFF data.
    if (riff <= 21 || riff > n - 8 || n - 8 - riff >= 16) return 0;
    int64_t chunk = Le32(b + 16);
    // The chunk's data starts at byte 20, 12 bytes into what the RIFF size counts.
    if (chunk > riff - 12) return 0;
    int64_t w, h;
    if (memcmp(b + 12, "VP8 ", 4) == 0) {
        if (chunk <= 9 || b[23] != 0x9D || b[24] != 0x01 || b[25] != 0x2A) return 0;
        // The upper two bits are a scaling hint, not part of the size.
        w = Le16(b + 26) & 0x3FFF;
        h = Le16(b + 28) & 0x3FFF;
    } else if (memcmp(b + 12, "VP8L", 4) == 0) {
        if (chunk <= 4 || b[20] != 0x2F) return 0;
        uint32_t v = Le32(b + 21);
        // Both sides are stored less one in 14 bits each, so v = 0 means 1 x 1.
        w = (v & 0x3FFF) + 1;
        h = ((v >> 14) & 0x3FFF) + 1;
    } else if (memcmp(b + 12, "VP8X", 4) == 0) {
        if (chunk <= 9) return 0;
        w = int64_t(Le24(b + 24)) + 1;
        h = int64_t(Le24(b + 27)) + 1;
    } else {
        return 0;
    }
    if (width) *width = w;
    if (height) *height = h;
    return 1;
}
