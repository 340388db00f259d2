// test_picture_probe.cpp - picture recognition over files built byte by byte and their
// damaged variants, WebP sizes, minted Content-IDs and digests.
#include "mail/hv_content_ids.h"
#include "mail/hv_picture_id.h"
#include "mail/hv_picture_probe.h"
#include "tests/support/hv_test_pictures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// One row holds a whole file in bytes and the answer wanted for it. bytes is a std::string because
// picture data holds zero bytes. Rejected rows carry nullptr and zeros, and their width and height
// go unread.
struct ProbeCase {
    const char* label;
    std::string bytes;
    int ok;
    const char* type;
    int width;
    int height;
};

TEST(PictureProbe, WholeAndDamagedFiles)
{
    std::string truncatedGif = hvtest::MakeGif(4, 4);
    // Dropping three bytes takes the trailer off the end and cuts into the data before it.
    truncatedGif.resize(truncatedGif.size() - 3);
    std::string badSig = hvtest::MakePng(5, 5);
    badSig[1] = 'Q';
    // Limits are tried from both sides: 10000 x 4000 is exactly 40,000,000 pixels and passes,
    // while 8000 x 5001 is 40,008,000 and fails although neither side exceeds 10000. Likewise 15
    // stray bytes after a GIF trailer are tolerated and 16 are not.
    const ProbeCase cases[] = {
        {"png", hvtest::MakePng(100, 50), 1, "image/png", 100, 50},
        {"png grey 16", hvtest::MakePng(3, 2, 16, 0), 1, "image/png", 3, 2},
        {"png palette 4", hvtest::MakePng(3, 2, 4, 3), 1, "image/png", 3, 2},
        {"png 10000 side", hvtest::MakePng(10000, 4000), 1, "image/png", 10000, 4000},
        {"png 10001 side", hvtest::MakePng(10001, 10), 0, nullptr, 0, 0},
        {"png 40000001 pixels", hvtest::MakePng(1, 40000001), 0, nullptr, 0, 0},
        {"png 40000001 pixels square-ish", hvtest::MakePng(8000, 5001), 0, nullptr, 0, 0},
        {"png rgb depth 4", hvtest::MakePng(3, 2, 4, 2), 0, nullptr, 0, 0},
        {"png palette depth 16", hvtest::MakePng(3, 2, 16, 3), 0, nullptr, 0, 0},
        {"png type 5", hvtest::MakePng(3, 2, 8, 5), 0, nullptr, 0, 0},
        {"png without IEND", hvtest::MakePng(3, 2, 8, 6, false), 0, nullptr, 0, 0},
        {"png zero width", hvtest::MakePng(0, 2), 0, nullptr, 0, 0},
        {"png bad signature", badSig, 0, nullptr, 0, 0},
        {"jpeg", hvtest::MakeJpeg(640, 480), 1, "image/jpeg", 640, 480},
        {"jpeg 4096 markers", hvtest::MakeJpeg(8, 8, 4094), 1, "image/jpeg", 8, 8},
        {"jpeg 4097 markers", hvtest::MakeJpeg(8, 8, 4097), 0, nullptr, 0, 0},
        {"jpeg without EOI", hvtest::MakeJpeg(8, 8).substr(0, hvtest::MakeJpeg(8, 8).size() - 2), 0, nullptr, 0, 0},
        {"gif", hvtest::MakeGif(7, 9), 1, "image/gif", 7, 9},
        {"gif 15 bytes after trailer", hvtest::MakeGif(7, 9, 15), 1, "image/gif", 7, 9},
        {"gif 16 bytes after trailer", hvtest::MakeGif(7, 9, 16), 0, nullptr, 0, 0},
        {"gif cut short", truncatedGif, 0, nullptr, 0, 0},
        {"text file", "hello, this is not a picture at all, just some words of text", 0, nullptr, 0, 0},
        {"empty", "", 0, nullptr, 0, 0},
    };
    for (const ProbeCase& c : cases) {
        // The outputs start with values no result would have, so a rejecting call that leaves them
        // untouched fails the checks below.
        const char* type = "x";
        const char* ext = "x";
        int32_t w = -1, h = -1;
        int rc = ProbePictureHeader(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                    static_cast<int64_t>(c.bytes.size()), &type, &ext, &w, &h);
        EXPECT_EQ(rc, c.ok) << c.label;
        if (c.ok) {
            EXPECT_STREQ(type, c.type) << c.label;
            EXPECT_EQ(w, c.width) << c.label;
            EXPECT_EQ(h, c.height) << c.label;
        } else {
            // A rejected file must clear the outputs, so a caller never sees a type left from an
            // earlier call.
            EXPECT_EQ(type, nullptr) << c.label;
            EXPECT_EQ(ext, nullptr) << c.label;
            EXPECT_EQ(w, 0) << c.label;
        }
    }
}

TEST(PictureProbe, WebpSizes)
{
    // The kind is a four-byte chunk name, so "VP8 " needs its blank. 16383 fills 14 bits, and
    // 70000 does not fit in 16 bits, which catches a reader that takes two bytes of the wider VP8X
    // field.
    struct {
        const char* kind;
        uint32_t w, h;
    } cases[] = {{"VP8 ", 320, 200}, {"VP8L", 16383, 1}, {"VP8X", 70000, 3}};
    for (auto& c : cases) {
        std::string s = hvtest::MakeWebp(c.kind, c.w, c.h);
        int64_t w = 0, h = 0;
        EXPECT_EQ(
            ReadWebpSize(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int64_t>(s.size()), &w, &h), 1)
            << c.kind;
        EXPECT_EQ(w, c.w) << c.kind;
        EXPECT_EQ(h, c.h) << c.kind;
    }
    std::string bad = hvtest::MakeWebp("VP8 ", 3, 3);
    // Offset 23 is 12 bytes of RIFF header, 8 of chunk header and 3 of frame tag.
    bad[23] = 0;  // start code gone
    int64_t w, h;
    EXPECT_EQ(
        ReadWebpSize(reinterpret_cast<const unsigned char*>(bad.data()), static_cast<int64_t>(bad.size()), &w, &h), 0);
    std::string tail = hvtest::MakeWebp("VP8L", 3, 3) + std::string(16, '\0');  // 16 bytes past the RIFF size
    EXPECT_EQ(
        ReadWebpSize(reinterpret_cast<const unsigned char*>(tail.data()), static_cast<int64_t>(tail.size()), &w, &h),
        0);
}

TEST(ContentIds, MintedIdsAreDistinctAndWellFormed)
{
    // Each id is copied into the set because the buffer is overwritten in every round; a repeated
    // id would leave the set smaller than 10000.
    std::set<std::string> seen;
    char id[kMintedIdBuffer];
    for (int i = 0; i < 10000; i++) {
        // Success returns the length without the terminator. ASSERT stops at the first bad id
        // instead of reporting thousands.
        ASSERT_EQ(MintMessageContentId(id), 40);
        ASSERT_EQ(strlen(id), 40u);
        ASSERT_EQ(strncmp(id, "hvm.", 4), 0);
        ASSERT_EQ(IsAddressLikeId(id), 1);
        ASSERT_TRUE(IsPictureContentId(id, strlen(id)));
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 10000u);
    // This function returns 1 for success, not the length, though its ids are also 40 characters
    // long.
    ASSERT_EQ(MintPictureContentId(id), 1);
    EXPECT_EQ(strncmp(id, "hvi.", 4), 0);
    EXPECT_EQ(strlen(id), 40u);
}

TEST(ContentIds, AddressLikeIdsDigestsAndReferences)
{
    // An id needs exactly one @ with text on both sides. The underscore is accepted before the @
    // and refused after it.
    const struct {
        const char* id;
        int ok;
    } ids[] = {{"a@b", 1},   {"x_y.1@host-2.example", 1},
               {"ab", 0},    {"@ab", 0},
               {"ab@", 0},   {"a@b@c", 0},
               {"a@b_c", 0}, {"a b@c", 0},
               {"abc", 0}};
    for (auto& c : ids) EXPECT_EQ(IsAddressLikeId(c.id), c.ok) << c.id;
    // 64 + 1 + 63 makes 128 characters, which pass; one more character is refused.
    EXPECT_EQ(IsAddressLikeId((std::string(64, 'a') + "@" + std::string(63, 'b')).c_str()), 1);
    EXPECT_EQ(IsAddressLikeId((std::string(64, 'a') + "@" + std::string(64, 'b')).c_str()), 0);

    // 64 hex digits and the terminator that EXPECT_STREQ relies on.
    char hex[65];
    EXPECT_EQ(Sha256Hex("abc", 3, hex), 64);
    EXPECT_STREQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Zero length is valid input and gives a digest, unlike a null pointer with a length or a
    // negative length, which return -1.
    EXPECT_EQ(Sha256Hex("", 0, hex), 64);
    EXPECT_STREQ(hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256Hex(nullptr, 3, hex), -1);
    EXPECT_EQ(Sha256Hex("abc", -1, hex), -1);

    std::string html = "<p><img src=\"cid:a1@h.lan\" alt=\"x\"></p>";
    EXPECT_EQ(ContentReferencesCid(html.data(), static_cast<int64_t>(html.size()), "a1@h.lan"), 1);
    EXPECT_EQ(ContentReferencesCid(html.data(), static_cast<int64_t>(html.size()), "a1@h.la"), 0);
    EXPECT_EQ(ContentReferencesCid(html.data(), static_cast<int64_t>(html.size()), "A1@h.lan"), 0);
    // The given size bounds the search, even though the buffer holds the reference.
    EXPECT_EQ(ContentReferencesCid(html.data(), 0, "a1@h.lan"), 0);
    EXPECT_EQ(ContentReferencesCid(html.data(), static_cast<int64_t>(html.size()), "no-at-sign"), 0);
}

}  // namespace
