// test_small_operations.cpp - the small shared operations: digit tokens from forms, UTF-16
// comparison, form fields by position and unlinking attachment parts.
#include "core/hv_digits_token.h"
#include "core/hv_wide_chars.h"
#include "db/hv_row_types.h"
#include "web/hv_web_request.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SmallOperations, EdgeCases)
{
    const struct {
        size_t size;
        std::string value;
        bool hex;
        const char* expect;
    } tokens[] = {
        {24, std::string(23, '7'), false, "77777777777777777777777"},
        {24, std::string(24, '7'), false, ""},
        {24, "", false, ""},
        {24, "12a", false, ""},
        {24, "09afde", true, "09afde"},
        {24, "09AF", true, ""},
        {24, "12g", true, ""},
        {16, "-1", false, ""},
    };
    for (auto& c : tokens) {
        char out[32] = "junk";
        CopyDigitsToken(out, c.size, c.value.c_str(), c.hex);
        EXPECT_STREQ(out, c.expect) << c.value;
    }

    const struct {
        std::u16string a, b;
        size_t count;
        int expect;
    } wide[] = {
        {u"\uFFFF", u"A", 1, 1}, {u"A", u"\uFFFF", 1, -1}, {u"abc", u"abd", 2, 0},
        {u"abc", u"abd", 3, -1}, {u"x", u"y", 0, 0},       {u"/srv/www", u"/srv/www", 8, 0},
    };
    for (auto& c : wide) EXPECT_EQ(CompareWideChars(c.a.data(), c.b.data(), c.count), c.expect);

    // Form fields by position: a field added later is found at the last index.
    FormFields form;
    FormFieldFound("first", nullptr, &form);
    FormFieldGet("first", "1", 1, &form);
    EXPECT_EQ(form.At(0)->name, "first");
    EXPECT_EQ(form.At(1), nullptr);
    FormFieldFound("second", nullptr, &form);
    FormFieldGet("second", "2", 1, &form);
    ASSERT_NE(form.At(1), nullptr);
    EXPECT_EQ(form.At(1)->name, "second");
    EXPECT_EQ(form.At(-1), nullptr);

    // Removing the only part leaves an empty list; a null part gives 1.
    AttachmentPartList parts;
    InitRowList(&parts);
    AttachmentPartNode* only = AppendAttachmentPart(&parts);
    AssignCStringToBuffer(&only->filename, "a.png");
    ASSERT_NE(RowListAt(&parts, 0), nullptr);
    EXPECT_EQ(RemoveAttachmentPart(&parts, only), 0);
    EXPECT_EQ(parts.count, 0);
    EXPECT_EQ(parts.first, nullptr);
    EXPECT_EQ(parts.last, nullptr);
    EXPECT_EQ(parts.cachedCount, -1);
    EXPECT_EQ(RemoveAttachmentPart(&parts, nullptr), 1);
    FreeAttachmentPartList(&parts);
}

}  // namespace
