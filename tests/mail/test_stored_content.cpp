// test_stored_content.cpp - attachment links and the display rendering of stored messages
// over message and attachment rows.
#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"
#include "mail/hv_id_list.h"
#include "mail/hv_stored_content.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds attachment links and renders message texts from rows made in memory. The fixture holds
// one message and three attachment rows that differ in message and role; Render() puts a content
// into the message and returns the HTML together with the number of pictures shown. A cid: picture
// becomes a link when its row belongs to this message, is no source copy, and a link can be built
// for the kind of page; otherwise a placeholder takes its place. The link test covers that last
// condition alone, and the render tests rely on it when they pass a bad token.
const char kToken[] = "0123456789abcdef0123456789abcdef01234567";

std::string Link(int kind, uint64_t qid, uint64_t attid, const char* token, int* rc)
{
    TextBuffer out;
    out.Init();
    // The old text tells the two outcomes apart: a link that is built replaces it, a refused one
    // leaves it as it was.
    out.AppendCStr("old");
    *rc = BuildAttachmentLink(&out, kind, qid, attid, token);
    std::string s(out.CStr(), static_cast<size_t>(out.Length()));
    out.Release();
    return s;
}

TEST(AttachmentLinks, Kinds)
{
    int rc;
    EXPECT_EQ(Link(1, 42, 7, nullptr, &rc), "/agent/57?qid=42&attid=7");
    EXPECT_EQ(rc, 1);
    // Kind 2 takes a qid of 0 because its link carries the token instead; kind 1 refuses that, as
    // the first row below shows.
    EXPECT_EQ(Link(2, 0, 7, kToken, &rc), std::string("/?oid=16&attdl=7&atok=") + kToken);
    EXPECT_EQ(rc, 1);
    // Refused are kind 1 without a qid, kind 2 with a "-" in the token, an empty token or none,
    // and the unknown kind 3 even with a good token.
    const struct {
        int kind;
        uint64_t qid;
        const char* token;
    } refused[] = {{1, 0, nullptr}, {2, 1, "abc-def"}, {2, 1, ""}, {2, 1, nullptr}, {3, 1, kToken}};
    for (auto& c : refused) {
        EXPECT_EQ(Link(c.kind, c.qid, 7, c.token, &rc), "old");
        EXPECT_EQ(rc, 0);
    }
    // The text before the token, "/?oid=16&attdl=7&atok=", is 22 bytes long. A token of 256
    // characters is the longest accepted; 257 is refused.
    EXPECT_EQ(Link(2, 1, 7, std::string(256, 'a').c_str(), &rc).size(), 22u + 256u);
    Link(2, 1, 7, std::string(257, 'a').c_str(), &rc);
    EXPECT_EQ(rc, 0);
}

class StoredContent : public ::testing::Test {
protected:
    void SetUp() override
    {
        message_ = MessageRow();
        message_.mid = 100;
        message_.qid = 42;
        // 5 is treated as rich content; the last test sets 1 to get the other path.
        message_.format = 5;
        InitRowList(&rows_);
        AddRow(7, 100, "pic1@x.lan", 0);
        AddRow(8, 99, "pic2@x.lan", 0);   // another message of the ticket
        AddRow(9, 100, "src1@x.lan", 1);  // a source copy, never a picture
    }
    void TearDown() override
    {
        // The tests fill these two texts of the message, so they are released by hand along with
        // the rows.
        message_.content.Release();
        message_.textcontent.Release();
        FreeRowList<AttachmentRow>(&rows_);
    }
    // All rows carry the same qid, so only mid and role can keep a row from being shown.
    void AddRow(uint64_t attachid, uint64_t mid, const char* cid, uint32_t role)
    {
        AttachmentRowNode* row = AppendRowNode(&rows_, "AttachmentRow");
        row->attachid = attachid;
        row->mid = mid;
        row->qid = 42;
        row->attrole = role;
        AssignCStringToBuffer(&row->contentid, cid);
    }
    // Each call replaces the content left by the one before, so a test can render several texts in
    // a row. withRows = false passes a null list, which is not the same as an empty one.
    int Render(const std::string& content, int kind, const char* token, std::string* html, IdList* shown,
               bool withRows = true)
    {
        message_.content.Assign(content.data(), static_cast<int32_t>(content.size()));
        TextBuffer out;
        out.Init();
        int n = RenderStoredContent(&out, &message_, withRows ? &rows_ : nullptr, kind, 42, token, shown);
        html->assign(out.CStr(), static_cast<size_t>(out.Length()));
        out.Release();
        return n;
    }

    MessageRow message_;
    AttachmentRowList rows_;
};

TEST_F(StoredContent, PicturesBecomeLinksOfThePage)
{
    std::string html;
    IdList shown;
    std::string content = "<p style=\"color:#333333\">Hi <img src=\"cid:pic1@x.lan\" alt=\"a\"> "
                          "<img src=\"cid:pic1@x.lan\"> <img src=\"cid:pic2@x.lan\"> <img src=\"cid:src1@x.lan\"></p>";
    // pic1 stands in two tags, yet the result is 1 and its id is listed once.
    EXPECT_EQ(Render(content, 1, nullptr, &html, &shown), 1);
    EXPECT_EQ(shown.count, 1);
    EXPECT_EQ(shown.head->id, 7u);
    // The "&" of the plain link is written as "&amp;" because it now stands inside an attribute.
    EXPECT_NE(html.find("<img src=\"/agent/57?qid=42&amp;attid=7\" alt=\"a\">"), std::string::npos) << html;
    EXPECT_EQ(html.find("loading=\"lazy\""), std::string::npos);
    EXPECT_NE(html.find("style="), std::string::npos);
    EXPECT_NE(html.find("[image: picture]"), std::string::npos);  // another message's picture and the source row

    // The portal: token links, no style attribute, lazy loading kept.
    IdList portal;
    EXPECT_EQ(Render(content, 2, kToken, &html, &portal), 1);
    EXPECT_NE(
        html.find(std::string("<img src=\"/?oid=16&amp;attdl=7&amp;atok=") + kToken + "\" alt=\"a\" loading=\"lazy\">"),
        std::string::npos)
        << html;
    EXPECT_EQ(html.find("style="), std::string::npos);

    // A bad token gives no link: placeholders, nothing shown.
    IdList none;
    EXPECT_EQ(Render(content, 2, "abc-def", &html, &none), 0);
    EXPECT_EQ(none.count, 0);
    EXPECT_EQ(html.find("<img"), std::string::npos);

    // An id already in the caller's list is not added twice.
    EXPECT_EQ(Render(content, 1, nullptr, &html, &shown), 1);
    // The call still returned 1, so its result is the number of pictures shown and not of ids
    // added.
    EXPECT_EQ(shown.count, 1);
}

TEST_F(StoredContent, FallbacksAndEmptyContent)
{
    std::string html;
    AssignCStringToBuffer(&message_.textcontent, "plain <text> & more");
    // 8388608 bytes are 8 MiB, and the two tags add 7 more. Content of this size is not rendered;
    // the plain text is shown in its place, with its markup characters escaped.
    std::string big = "<p>" + std::string(8388608, 'a') + "</p>";
    EXPECT_EQ(Render(big, 1, nullptr, &html, nullptr), 0);
    EXPECT_EQ(html, "plain &lt;text&gt; &amp; more");

    EXPECT_EQ(Render("", 1, nullptr, &html, nullptr), 0);
    // Empty content stays empty: the plain text set above is not used for it.
    EXPECT_EQ(html, "");

    TextBuffer out;
    out.Init();
    // A null message gives 0, and a caller that does not want the ids may pass a null list.
    EXPECT_EQ(RenderStoredContent(&out, nullptr, &rows_, 1, 42, nullptr, nullptr), 0);
    out.Release();

    // Not rich: no rows at all still renders, pictures as placeholders.
    message_.format = 1;
    EXPECT_EQ(Render("<p>x <img src=\"cid:pic1@x.lan\"></p>", 1, nullptr, &html, nullptr, false), 0);
    EXPECT_EQ(html, "<p>x [image: picture]</p>");
}

}  // namespace
