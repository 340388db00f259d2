// hv_test_pictures.h - small PNG, JPEG, GIF and WebP files built byte by byte for the
// picture tests, with knobs for the damaged variants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hvtest {

inline void PutBe32(std::string* s, uint32_t v)
{
    for (int i = 3; i >= 0; i--) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void PutLe(std::string* s, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A PNG whose chunks are in place (checksums are not checked by the probe).
// `padding` zero bytes are added to the image data so that files of any size can be made.
inline std::string MakePng(uint32_t width, uint32_t height, int depth = 8, int type = 6, bool trailer = true,
                           size_t padding = 0)
{
    std::string s("\x89PNG\r\n\x1a\n", 8);
    PutBe32(&s, 13);
    s += "IHDR";
    PutBe32(&s, width);
    PutBe32(&s, height);
    s.push_back(static_cast<char>(depth));
    s.push_back(static_cast<char>(type));
    s.append(3, '\0');
    PutBe32(&s, 0);
    PutBe32(&s, static_cast<uint32_t>(4 + padding));
    s += "IDAT";
    s.append("\x78\x9c\x03\x00", 4);
    s.append(padding, '\0');
    PutBe32(&s, 0);
    if (trailer) {
        PutBe32(&s, 0);
        s += "IEND";
        s.append("\xae\x42\x60\x82", 4);
    }
    return s;
}

// A baseline JPEG: SOI, `fillers` restart-style markers without length, APP0, SOF0, EOI.
inline std::string MakeJpeg(uint32_t width, uint32_t height, int fillers = 0)
{
    std::string s("\xff\xd8", 2);
    for (int i = 0; i < fillers; i++) s.append("\xff\x01", 2);
    s.append("\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
    s.append("\xff\xc0\x00\x11\x08", 5);
    s.push_back(static_cast<char>(height >> 8));
    s.push_back(static_cast<char>(height & 0xFF));
    s.push_back(static_cast<char>(width >> 8));
    s.push_back(static_cast<char>(width & 0xFF));
    s.append("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
    s.append("\x01\x02\x03\x04", 4);
    s.append("\xff\xd9", 2);
    return s;
}

inline std::string MakeGif(uint32_t width, uint32_t height, int trailingBytes = 0)
{
    std::string s = "GIF89a";
    PutLe(&s, width, 2);
    PutLe(&s, height, 2);
    s.append("\x00\x00\x00", 3);
    s.push_back(',');
    PutLe(&s, 0, 2);
    PutLe(&s, 0, 2);
    PutLe(&s, width, 2);
    PutLe(&s, height, 2);
    s.push_back('\0');
    s.append("\x02\x02\x4c\x01\x00", 5);
    s.push_back(';');
    s.append(static_cast<size_t>(trailingBytes), '\0');
    return s;
}

// "VP8 ", "VP8L" or "VP8X" WebP of the given size, 40 bytes long.
inline std::string MakeWebp(const char* kind, uint32_t width, uint32_t height)
{
    std::string body(20, '\0');
    std::string k(kind);
    if (k == "VP8 ") {
        body[3] = '\x9d';
        body[4] = '\x01';
        body[5] = '\x2a';
        body[6] = static_cast<char>(width & 0xFF);
        body[7] = static_cast<char>((width >> 8) & 0x3F);
        body[8] = static_cast<char>(height & 0xFF);
        body[9] = static_cast<char>((height >> 8) & 0x3F);
    } else if (k == "VP8L") {
        body[0] = '\x2f';
        uint32_t v = (width - 1) | ((height - 1) << 14);
        for (int i = 0; i < 4; i++) body[1 + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    } else {
        for (int i = 0; i < 3; i++) body[4 + i] = static_cast<char>(((width - 1) >> (8 * i)) & 0xFF);
        for (int i = 0; i < 3; i++) body[7 + i] = static_cast<char>(((height - 1) >> (8 * i)) & 0xFF);
    }
    std::string s = "RIFF";
    PutLe(&s, static_cast<uint32_t>(4 + 8 + body.size()), 4);
    s += "WEBP";
    s += k;
    PutLe(&s, static_cast<uint32_t>(body.size()), 4);
    return s + body;
}

}  // namespace hvtest
