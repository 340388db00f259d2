// test_mail_helpers.cpp - link targets, visible text, HTML escaping of stored bytes,
// the attachment id list and the counter record's layout.
#include "core/hv_text_buffer.h"
#include "mail/hv_html_escape.h"
#include "mail/hv_id_list.h"
#include "mail/hv_link_scheme.h"
#include "mail/hv_mail_counters.h"
#include "mail/hv_visible_text.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace {

// Calls each mail helper directly and judges it by its return value and by what it leaves in a
// buffer, a list or a record. The tests share no state. Where a TextBuffer is used, it runs from
// Init to Release and is reused between calls, so an expected text also shows whether a call
// replaced, extended or left alone what was there before.
TEST(LinkScheme, AcceptsOnlyWebAndMailTargets)
{
    struct {
        const char* target;
        int ok;
    } cases[] = {
        {" HTTPS://x", 1},    {"http://x", 1},  {"mailto:a@b", 1}, {"javascript:x", 0},   {"ftp://x", 0},
        {"/relative", 0},     {"", 0},          {"   ", 0},        {"jav\tascript:x", 0}, {"ht\ttp://x", 1},
        {"\x01https://x", 1}, {"mailtox:a", 0}, {"https", 0},      {"vbscript:x", 0},     {"data:text/html,x", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hvmail_link_scheme_ok(nullptr, c.target, static_cast<int64_t>(strlen(c.target)), 0), c.ok)
            << c.target;
    }
    TextBuffer out;
    out.Init();
    out.AppendCStr("old");
    // The accepted target replaces "old" in the buffer and keeps its leading blank and capitals;
    // only the check looks past them.
    EXPECT_EQ(hvmail_link_scheme_ok(&out, " HTTPS://x", 10, 0), 1);
    EXPECT_STREQ(out.CStr(), " HTTPS://x");
    // The buffer still holds the target accepted above, so length 0 shows that a refusal empties
    // it.
    EXPECT_EQ(hvmail_link_scheme_ok(&out, "javascript:x", 12, 0), 0);
    EXPECT_EQ(out.Length(), 0);
    std::string longTarget = "https://x/" + std::string(2038, 'a');
    EXPECT_EQ(hvmail_link_scheme_ok(nullptr, longTarget.data(), 2048, 0), 1);
    longTarget += "a";
    EXPECT_EQ(hvmail_link_scheme_ok(nullptr, longTarget.data(), 2049, 0), 0);
    EXPECT_EQ(hvmail_link_scheme_ok(nullptr, longTarget.data(), 2049, 8192), 1);
    EXPECT_EQ(hvmail_link_scheme_ok(nullptr, nullptr, 3, 0), 0);
    out.Release();
}

TEST(VisibleText, InvisibleCharactersOnly)
{
    EXPECT_EQ(HasVisibleText(nullptr), 0);
    EXPECT_EQ(HasVisibleText(""), 0);
    EXPECT_EQ(HasVisibleText("  \t\n\xC2\xA0\xE2\x80\x8B\xE3\x80\x80\xEF\xBB\xBF"), 0);
    EXPECT_EQ(HasVisibleText("  \xC2\xA0\xE2\x80\x8B."), 1);
    EXPECT_EQ(HasVisibleText("\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F"), 0);
    EXPECT_EQ(HasVisibleText("\xC3\xA9"), 1);
    EXPECT_EQ(HasVisibleText(" \xFF"), 1);      // malformed counts as visible
    EXPECT_EQ(HasVisibleText(" \xE2\x80"), 1);  // cut sequence
}

TEST(HtmlEscape, FiveSpecialsOtherBytesUnchanged)
{
    TextBuffer b;
    b.Init();
    const char text[] = "a&b<c>d\"e'f\xC3\xA9";
    AppendHtmlEscapedBytes(&b, text, static_cast<int64_t>(strlen(text)));
    EXPECT_STREQ(b.CStr(), "a&amp;b&lt;c&gt;d&quot;e&#39;f\xC3\xA9");
    // A null pointer, a zero length and a negative length each append nothing, so the text
    // compared below is the earlier one.
    AppendHtmlEscapedBytes(&b, nullptr, 4);
    AppendHtmlEscapedBytes(&b, "x", 0);
    AppendHtmlEscapedBytes(&b, "x", -1);
    EXPECT_STREQ(b.CStr(), "a&amp;b&lt;c&gt;d&quot;e&#39;f\xC3\xA9");
    b.Release();
}

TEST(IdList, AppendContainsClear)
{
    IdList list;
    EXPECT_EQ(list.Contains(0), 0);
    IdListNode* a = list.Append();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->id, 0u);
    a->id = 7;
    list.Append()->id = 9;
    EXPECT_EQ(list.count, 2);
    EXPECT_EQ(list.Contains(7), 1);
    EXPECT_EQ(list.Contains(9), 1);
    EXPECT_EQ(list.Contains(8), 0);
    EXPECT_EQ(list.head->id, 7u);
    EXPECT_EQ(list.tail->id, 9u);
    EXPECT_EQ(list.tail->prev, list.head);
    list.Clear();
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.cachePos, -1);
    EXPECT_EQ(list.Contains(7), 0);
}

TEST(MailCounters, FiftyThreeInOrder)
{
    hvmail_counters c;
    // Fills the record with nonzero bytes first, so that a zero found later must have been written
    // by the init call.
    memset(&c, 0x5a, sizeof c);
    hvmail_counters_init(&c);
    const int32_t* words = reinterpret_cast<const int32_t*>(&c);
    for (int i = 0; i < 53; i++) EXPECT_EQ(words[i], 0);
    // The rich block follows the 17 leading stats and precedes the 10 quote counters.
    EXPECT_EQ(offsetof(hvmail_counters, rich) / sizeof(int32_t), 17u);
    EXPECT_EQ(offsetof(hvmail_counters, rich.tables) / sizeof(int32_t), 17u + 18u);
    EXPECT_EQ(offsetof(hvmail_counters, rich.ctx_capped) / sizeof(int32_t), 17u + 25u);
    // Word 52 is the last of the 53: 17 leading words, 26 rich ones at 17 to 42, then 10 at 43 to
    // 52.
    EXPECT_EQ(offsetof(hvmail_counters, tail.origtxt_kept) / sizeof(int32_t), 52u);
}

}  // namespace
