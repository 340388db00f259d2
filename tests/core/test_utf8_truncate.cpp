// TruncateUtf8: a cut inside a multi-byte character keeps exactly the bytes
// before that character; a cut at or beyond the end, or a negative one, changes
// nothing.
#include <gtest/gtest.h>

#include <string>

#include "core/hv_text_buffer.h"
#include "core/hv_utf8_truncate.h"

namespace {

std::string Cut(const std::string& text, int32_t n)
{
    TextBuffer b = {};
    b.Assign(text.data(), (int32_t)text.size());
    TruncateUtf8(&b, n);
    std::string out(b.CStr(), b.Length());
    EXPECT_EQ('\0', b.CStr()[b.Length()]);
    b.Release();
    return out;
}

TEST(TruncateUtf8, CutsAtCharacterStarts)
{
    const std::string text = "a\xC3\xA9"
                             "b\xE2\x82\xAC"
                             "c\xF0\x9F\x98\x80"
                             "d";  // a é b € c 😀 d
    struct Case {
        int32_t n;
        std::string kept;
    } cases[] = {
        {0, ""},
        {1, "a"},
        {2, "a"},  // inside é
        {3, "a\xC3\xA9"},
        {5, "a\xC3\xA9"
            "b"},  // inside €, first continuation byte
        {6, "a\xC3\xA9"
            "b"},  // inside €, second continuation byte
        {7, "a\xC3\xA9"
            "b\xE2\x82\xAC"},
        {9, "a\xC3\xA9"
            "b\xE2\x82\xAC"
            "c"},
        {10, "a\xC3\xA9"
             "b\xE2\x82\xAC"
             "c"},
        {11, "a\xC3\xA9"
             "b\xE2\x82\xAC"
             "c"},
        {12, text.substr(0, 12)},
        {13, text},  // the length itself
        {14, text},
        {-1, text},
    };
    for (const Case& c : cases) EXPECT_EQ(c.kept, Cut(text, c.n)) << c.n;
    // Only continuation bytes before the cut: nothing is left.
    EXPECT_EQ("", Cut("\x80\x80\x80x", 2));
    TruncateUtf8(nullptr, 3);
    TextBuffer empty = {};
    TruncateUtf8(&empty, 0);
    EXPECT_EQ(0, empty.Length());
}

}  // namespace
