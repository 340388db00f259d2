// Tests of UTF-8 checking, counting, repair and tail trimming, and of Base64
// encoding and in-place decoding with percent escapes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/hv_text_buffer.h"
#include "core/hv_text_convert.h"
#include "core/hv_utf8_repair.h"

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

struct Utf8Case {
    const char* name;
    std::string input;
    int32_t invalid;       // invalid sequences
    std::string repaired;  // the input with each invalid sequence as U+FFFD
};

const std::vector<Utf8Case>& Utf8Cases()
{
    // One U+FFFD stands for the longest start of a sequence that could still have become valid: E2
    // 82 at the end is one, and so is F0 9F before a letter. In E0 80 80 the second byte is out of
    // range for E0, so E0 stands alone and the two stray 80 bytes follow, three in all. C0 and F5
    // cannot lead at all, so each counts by itself.
    static const std::vector<Utf8Case> cases = {
        {"empty", "", 0, ""},
        {"ascii", "plain text", 0, "plain text"},
        {"two to four byte forms", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 0, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"range edges", "\xED\x9F\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF\xC2\x80", 0,
         "\xED\x9F\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF\xC2\x80"},
        {"overlong NUL", "\xC0\x80", 2, kFffd + kFffd},
        {"overlong three byte", "\xE0\x80\x80", 3, kFffd + kFffd + kFffd},
        {"overlong four byte", "\xF0\x8F\xBF\xBF", 4, kFffd + kFffd + kFffd + kFffd},
        {"truncated at end", "ab\xE2\x82", 1, "ab" + kFffd},
        {"truncated four byte at end", "\xF0\x9F\x98", 1, kFffd},
        {"broken by a letter", "\xE2\x41", 1, kFffd + "A"},
        {"broken in the middle", "x\xF0\x9F\x41y", 1, "x" + kFffd + "Ay"},
        {"surrogate", "\xED\xA0\x80", 3, kFffd + kFffd + kFffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 4, kFffd + kFffd + kFffd + kFffd},
        {"lone continuation",
         "a\x80"
         "b",
         1, "a" + kFffd + "b"},
        {"bytes that never lead", "\xF5\xFE\xFF", 3, kFffd + kFffd + kFffd},
        {"invalid after long ascii run", std::string(37, 'a') + "\xFF" + std::string(9, 'b'), 1,
         std::string(37, 'a') + kFffd + std::string(9, 'b')},
        {"NUL byte is valid", std::string("a\0b", 3), 0, std::string("a\0b", 3)},
    };
    return cases;
}

TEST(Utf8, CountAndRepair)
{
    for (const Utf8Case& c : Utf8Cases()) {
        SCOPED_TRACE(c.name);
        const int32_t n = static_cast<int32_t>(c.input.size());
        int32_t repairedLength = 12345;
        EXPECT_EQ(CountInvalidUtf8(c.input.data(), n, &repairedLength), c.invalid);
        // Each invalid sequence becomes 3 bytes whatever its own length: "broken in the middle"
        // has 5 bytes and repairs to 1 + 3 + 1 + 1 = 6.
        EXPECT_EQ(repairedLength, static_cast<int32_t>(c.repaired.size()));

        TextBuffer target{};
        target.Assign("untouched", 9);
        // For valid input the result is 0 and nothing is written to the target, so a caller must
        // go on using the input in that case.
        EXPECT_EQ(RepairUtf8(c.input.data(), n, &target), c.invalid);
        const std::string out(target.CStr(), static_cast<size_t>(target.length));
        EXPECT_EQ(out, c.invalid ? c.repaired : std::string("untouched"));
        target.Release();
    }
}

// Random byte strings drawn mostly from lead and continuation bytes: the repair is
// always well-formed, has the predicted length, and repairing it again changes nothing.
TEST(Utf8, RepairOfRandomBytesIsWellFormed)
{
    // Many of these values sit on borders of the UTF-8 byte ranges, such as 8F/90 and 9F/A0, where
    // the lead decides whether a second byte is valid.
    const unsigned char alphabet[] = {'a',  0x00, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2,
                                      0xdf, 0xe0, 0xe1, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
    // A fixed seed gives the same strings on each run, so a failing round can be repeated.
    std::mt19937 rng(2026);
    for (int round = 0; round < 3000; round++) {
        std::string in(rng() % 12, '\0');
        for (char& c : in) c = static_cast<char>(alphabet[rng() % sizeof alphabet]);
        const int32_t n = static_cast<int32_t>(in.size());
        int32_t predicted = 0;
        const int32_t invalid = CountInvalidUtf8(in.data(), n, &predicted);
        TextBuffer out{};
        ASSERT_EQ(RepairUtf8(in.data(), n, &out), invalid);
        // Nothing was written to out in this case, so there is no storage to release before
        // continuing.
        if (invalid == 0) {
            ASSERT_EQ(predicted, n);
            continue;
        }
        ASSERT_EQ(out.length, predicted);
        int32_t again = 0;
        ASSERT_EQ(CountInvalidUtf8(out.data, out.length, &again), 0);
        ASSERT_EQ(again, out.length);
        out.Release();
    }
}

TEST(Utf8, CheckSequenceReportsConsumedBytes)
{
    struct CheckCase {
        std::string bytes;
        int32_t valid;
        int32_t consumed;
    };
    // For an invalid sequence, consumed is the number of bytes that one replacement covers, so a
    // scan can step on from there. E2 82 takes 2, but E2 41 takes 1, leaving the letter to be read
    // as itself. ED A0 takes 1 because A0 is out of range after ED.
    const CheckCase cases[] = {
        {"A", 1, 1},        {"\xC3\xA9", 1, 2}, {"\xE2\x82\xAC", 1, 3}, {"\xF0\x9F\x98\x80", 1, 4}, {"\xC0", 0, 1},
        {"\xE2\x82", 0, 2}, {"\xE2\x41", 0, 1}, {"\xED\xA0", 0, 1},     {"\xF0\x9F\x98\x41", 0, 3}, {"\x80", 0, 1},
    };
    for (const CheckCase& c : cases) {
        int32_t consumed = -1;
        EXPECT_EQ(CheckUtf8Sequence(c.bytes.data(), static_cast<int32_t>(c.bytes.size()), &consumed), c.valid);
        EXPECT_EQ(consumed, c.consumed);
    }
    // The available count bounds the look-ahead even when more bytes follow.
    int32_t consumed = -1;
    EXPECT_EQ(CheckUtf8Sequence("\xE2\x82\xAC", 2, &consumed), 0);
    EXPECT_EQ(consumed, 2);
    // With no bytes available consumed is 0, so a scanning loop needs its own end check: this call
    // would not move it forward.
    EXPECT_EQ(CheckUtf8Sequence("", 0, &consumed), 0);
    EXPECT_EQ(consumed, 0);
}

TEST(Utf8, CountEdgeArguments)
{
    int32_t out = 99;
    EXPECT_EQ(CountInvalidUtf8("abc", 0, &out), 0);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(CountInvalidUtf8("abc", -4, &out), 0);
    EXPECT_EQ(out, 0);
    // A null text has no invalid sequences and its given length is passed through unchanged,
    // whereas a zero or negative length reports 0.
    EXPECT_EQ(CountInvalidUtf8(nullptr, 7, &out), 0);
    EXPECT_EQ(out, 7);
    EXPECT_EQ(CountInvalidUtf8("\xFF", 1, nullptr), 1);
    // Only the given length is examined.
    EXPECT_EQ(CountInvalidUtf8("ab\xFF", 2, &out), 0);
    EXPECT_EQ(out, 2);
}

TEST(Utf8, RepairTargets)
{
    const char bad[] = "a\xFF"
                       "b";
    // A missing target is an error only if something needs repair; valid text returns 0 without
    // one.
    EXPECT_EQ(RepairUtf8(bad, 3, nullptr), -1);
    EXPECT_EQ(RepairUtf8("valid", 5, nullptr), 0);

    // A kept-storage target is reused when it is large enough.
    TextBuffer kept{};
    kept.Reserve(64);
    char* storage = kept.data;
    EXPECT_EQ(RepairUtf8(bad, 3, &kept), 1);
    EXPECT_EQ(kept.data, storage);
    EXPECT_EQ(std::string(kept.CStr()), "a" + kFffd + "b");
    kept.Release();

    // Repairing a buffer's own content into itself.
    for (bool keep : {false, true}) {
        TextBuffer self{};
        if (keep) self.Reserve(64);
        self.Assign("x\xC0\x80y", 4);
        // The result is longer than the source, 1 + 3 + 3 + 1 = 8 bytes against 4. Writing it from
        // the front into the same block would cover the 80 and the y before they are read, and a
        // replaced block must not be freed before its text has been used.
        EXPECT_EQ(RepairUtf8(self.data, self.length, &self), 2);
        EXPECT_EQ(std::string(self.CStr(), static_cast<size_t>(self.length)), "x" + kFffd + kFffd + "y");
        EXPECT_FALSE(self.Failed());
        self.Release();
    }
}

TEST(Utf8, TrimPartialTail)
{
    struct TrimCase {
        std::string text;
        std::string trimmed;
    };
    // A lead byte whose sequence is unfinished is cut together with what follows it: E2 82 after
    // abc goes, while the complete E2 82 AC stays.
    const TrimCase cases[] = {
        {"", ""},
        {"abc", "abc"},
        {"abc\xE2\x82", "abc"},
        {"abc\xE2", "abc"},
        {"abc\xE2\x82\xAC", "abc\xE2\x82\xAC"},
        {"a\xC3", "a"},
        {"a\xC3\xA9", "a\xC3\xA9"},
        {"\xF0\x9F\x98", ""},
        {"x\xF0\x9F\x98\x80", "x\xF0\x9F\x98\x80"},
        {"\x80\x80", "\x80\x80"},                      // continuation bytes only
        {"ab\x80\x80\x80\x80", "ab\x80\x80\x80\x80"},  // no lead within reach
        {"ab\xFF", "ab\xFF"},                          // cannot lead: left alone
        {"ab\xFF\x80", "ab\xFF\x80"},
    };
    for (const TrimCase& c : cases) {
        std::string buffer = c.text;
        TrimPartialUtf8Tail(&buffer[0]);
        // Trimming puts a NUL into the text but cannot change the string object's own size, so the
        // result is read through c_str.
        EXPECT_EQ(std::string(buffer.c_str()), c.trimmed);
    }
    TrimPartialUtf8Tail(nullptr);
}

TEST(Base64, Encode)
{
    struct EncodeCase {
        std::string bytes;
        std::string text;
    };
    // Each started group of 3 bytes gives 4 characters, so 5 bytes give 8, one of them padding.
    // The last row also reaches both + and /.
    const EncodeCase cases[] = {
        {"", ""},        {"a", "YQ=="},        {"ab", "YWI="},
        {"abc", "YWJj"}, {"abcd", "YWJjZA=="}, {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
    };
    for (const EncodeCase& c : cases) {
        char out[32];
        int32_t outLength = -1;
        EXPECT_EQ(Base64Encode(c.bytes.data(), static_cast<int32_t>(c.bytes.size()), out, &outLength), out);
        EXPECT_EQ(std::string(out), c.text);
        EXPECT_EQ(outLength, static_cast<int32_t>(c.text.size()));
    }
}

TEST(Base64, RoundTripsEveryByteValueAndLength)
{
    std::string all;
    for (int i = 0; i < 256; i++) all += static_cast<char>(i);
    for (size_t n = 0; n <= all.size(); n += 1) {
        const std::string bytes = all.substr(256 - n);
        // The terminator needs one byte beyond the text: n = 4 gives 4 * 2 + 1 = 9. The # filler
        // would expose a position left unwritten.
        std::string text(4 * ((n + 2) / 3) + 1, '#');
        int32_t len = 0;
        Base64Encode(bytes.data(), static_cast<int32_t>(n), &text[0], &len);
        ASSERT_EQ(len, static_cast<int32_t>(4 * ((n + 2) / 3)));
        ASSERT_EQ(Base64DecodeInPlace(&text[0], len), static_cast<int32_t>(n));
        ASSERT_EQ(text.substr(0, n), bytes) << n;
        ASSERT_EQ(text[n], '\0');
    }
}

TEST(Base64, DecodeInPlace)
{
    struct DecodeCase {
        const char* name;
        std::string text;
        std::string bytes;
    };
    // An escape counts as the character it stands for, and each full window of 4 characters gives
    // up to 3 bytes. Padding ends its own window, not the text: YQ== gives a, then YWI= gives ab.
    // In %2559WJj, %25 becomes a percent sign that joins 59 to form Y, leaving YWJj.
    const DecodeCase cases[] = {
        {"plain", "YWJj", "abc"},
        {"one padding", "YWI=", "ab"},
        {"two padding", "YQ==", "a"},
        {"escaped padding", "YWI%3D", "ab"},
        {"lower-case escape", "YWI%3d", "ab"},
        {"escaped letter", "YWJ%6A", "abc"},
        {"escapes in the first positions", "%59%57Jj", "abc"},
        {"concatenated texts", "YQ==YWI=", "aab"},
        {"partial last window dropped", "YWJjZA", "abc"},
        {"too short for a window", "YWJ", ""},
        {"escape at the very end", "YWJj%", "abc"},
        {"escape to a percent starts a new escape", "%2559WJj", "abc"},
        {"padding only", "====", "\xff"},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string buffer = c.text;
        const int32_t n = Base64DecodeInPlace(&buffer[0], static_cast<int32_t>(buffer.size()));
        EXPECT_EQ(buffer.substr(0, static_cast<size_t>(n)), c.bytes);
        EXPECT_EQ(buffer[static_cast<size_t>(n)], '\0');
    }
}

TEST(Base64, DecodeBadArguments)
{
    char text[] = "YWJjZGVm";
    EXPECT_EQ(Base64DecodeInPlace(text, 4), 3);  // stops at the given length
    EXPECT_STREQ(text, "abc");
    char empty[] = "YWJj";
    // Even with no input a NUL is written at the start, so the array reads as empty instead of
    // keeping its old text.
    EXPECT_EQ(Base64DecodeInPlace(empty, 0), 0);
    EXPECT_EQ(empty[0], '\0');
    EXPECT_EQ(Base64DecodeInPlace(empty, -3), 0);
    EXPECT_EQ(Base64DecodeInPlace(nullptr, 5), 0);
    // Characters outside the alphabet decode unchecked but never overrun.
    char junk[] = "%G%%\x01\xff!!\"\"";
    EXPECT_EQ(Base64DecodeInPlace(junk, 10), 3);
}

}  // namespace
