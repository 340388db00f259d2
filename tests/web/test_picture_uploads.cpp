// test_picture_uploads.cpp - inline pictures taken from a request's uploads, built the
// way the request adapter builds them (form callbacks into chunk buffers).
#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"
#include "mail/hv_inline_pictures.h"
#include "tests/support/hv_test_pictures.h"
#include "web/hv_form_parser.h"
#include "web/hv_picture_uploads.h"
#include "web/hv_web_request.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Ten pictures at most. The 6 MB case below passes the second number (5 x 1,024 x 1,024 bytes) but
// stays under the third, so it is refused for its own size.
const PictureLimits kReplyLimits = {10, 5242880, 12582912};

struct Upload {
    std::string name;
    std::string bytes;
};

// What one extraction gave back: rc is the number of pictures kept, or -1 when mode 1 refuses;
// html is the text after its image tags were rewritten or dropped; reason and failedName stay 0
// and empty on success.
struct Outcome {
    int rc;
    std::string html;
    int32_t skipped;
    int32_t reason;
    std::string failedName;
};

// The form and the picture list live as long as the test, so repeated Extract calls see earlier
// uploads until form.Clear() and go on appending to the same list.
class PictureUploads : public ::testing::Test {
protected:
    void SetUp() override { InitRowList(&pictures_); }
    void TearDown() override { FreeAttachmentPartList(&pictures_); }

    // Streams each file through the form store's callbacks in 1,000-byte pieces.
    void AddUploads(const std::vector<Upload>& uploads)
    {
        for (const Upload& u : uploads) {
            // Each file is declared image/png, text and GIF files included, so a refusal of the
            // text file has to come from its bytes. A failed assertion leaves only this helper,
            // not the calling test.
            ASSERT_EQ(FormFieldFound("image/png", u.name.c_str(), &request_.form), HV_FORM_STREAM);
            // The last piece is whatever remains: 2,500 bytes go as 1,000, 1,000 and 500, and an
            // empty file sends no piece at all.
            for (size_t at = 0; at < u.bytes.size(); at += 1000)
                FormStreamBytes(u.bytes.data() + at, std::min<size_t>(1000, u.bytes.size() - at), &request_.form);
            FormNoteUploadSize(u.bytes.size(), &request_.form);
        }
    }

    Outcome Extract(const std::string& html, int mode, const PictureLimits& limits = kReplyLimits)
    {
        // Declared outside the collecting call so that the records outlive the extraction, which
        // gets them through a pointer.
        std::vector<PictureUpload> records;
        const PictureUpload* first = CollectPictureUploads(&request_, &records);
        TextBuffer text, failed;
        text.Init();
        failed.Init();
        text.Assign(html.data(), static_cast<int32_t>(html.size()));
        Outcome o;
        // The text buffer is both input and output, so the rewritten HTML has to be copied out
        // before the buffers are released.
        o.rc = ExtractInlinePictures(first, &text, &pictures_, &limits, mode, &o.skipped, &failed, &o.reason, nullptr);
        o.html.assign(text.CStr(), static_cast<size_t>(text.Length()));
        o.failedName.assign(failed.CStr(), static_cast<size_t>(failed.Length()));
        text.Release();
        failed.Release();
        return o;
    }

    // The search goes on one character after each hit, so overlapping matches count as well: "aa"
    // is found twice in "aaa".
    static size_t Count(const std::string& s, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
        return n;
    }

    WebRequest request_;
    AttachmentPartList pictures_;
};

TEST_F(PictureUploads, OnePictureReferencedTwice)
{
    std::string png = hvtest::MakePng(100, 50);
    // notes.txt does not have a marker's name and is passed over. The other file's name without
    // its extension is the key that both image tags refer to.
    AddUploads({{"notes.txt", "plain words"}, {"hvinline-0a1b2c3d-1.png", png}});
    Outcome o = Extract("<p>a <img src=\"cid:hvinline-0a1b2c3d-1\"> b <img src=\"cid:hvinline-0a1b2c3d-1\"></p>", 1);
    ASSERT_EQ(o.rc, 1) << o.reason;
    // Two references to one upload share a single part; a second copy would double the size of the
    // mail.
    ASSERT_EQ(pictures_.count, 1);
    AttachmentPartNode* p = pictures_.first;
    EXPECT_STREQ(p->filename.CStr(), "image1.png");
    EXPECT_STREQ(p->contenttype.CStr(), "image/png");
    EXPECT_EQ(std::string(p->content.CStr(), static_cast<size_t>(p->content.Length())), png);
    EXPECT_EQ(p->sha256.Length(), 64);
    EXPECT_EQ(p->role, 0);
    std::string cid = p->contentid.CStr();
    // The browser's key is replaced by a generated content id. Both tags must carry the same one,
    // together with the size read from the picture, 100 by 50.
    EXPECT_EQ(cid.compare(0, 4, "hvi."), 0);
    EXPECT_EQ(Count(o.html, "<img src=\"cid:" + cid + "\" alt=\"picture\" width=\"100\" height=\"50\">"), 2u) << o.html;
    EXPECT_EQ(o.reason, 0);
    EXPECT_EQ(o.failedName, "");
}

TEST_F(PictureUploads, RefusedPicturesByMode)
{
    std::string png = hvtest::MakePng(4, 4);
    std::string noEnd = hvtest::MakePng(4, 4, 8, 6, false);
    struct Case {
        const char* label;
        std::vector<Upload> uploads;
        std::string html;
        int32_t reason;
        const char* failedName;
    };
    // Reason 1 means that no single upload answers the reference, so the reference itself is
    // named; reasons 2 (not a whole picture) and 3 (too large) name the file. The .png and .gif of
    // the last case share one key, and neither is taken.
    const Case cases[] = {
        {"not uploaded", {}, "<img src=\"cid:hvinline-00000000-9\">", 1, "cid:hvinline-00000000-9"},
        {"text file",
         {{"hvinline-0000000a-1.png", "just some text, no picture here at all ....."}},
         "<img src=\"cid:hvinline-0000000a-1\">",
         2,
         "hvinline-0000000a-1.png"},
        {"png without IEND",
         {{"hvinline-0000000a-2.png", noEnd}},
         "<img src=\"cid:hvinline-0000000a-2\">",
         2,
         "hvinline-0000000a-2.png"},
        {"6 MB",
         {{"hvinline-0000000a-3.png", png + std::string(6000000, '\0')}},
         "<img src=\"cid:hvinline-0000000a-3\">",
         3,
         "hvinline-0000000a-3.png"},
        {"duplicate key",
         {{"hvinline-0000000a-4.png", png}, {"hvinline-0000000a-4.gif", png}},
         "<img src=\"cid:hvinline-0000000a-4\">",
         1,
         "cid:hvinline-0000000a-4"},
    };
    for (const Case& c : cases) {
        for (int mode : {1, 2}) {
            // Without this the second mode would find each file uploaded twice, and the duplicate
            // key would turn reasons 2 and 3 into reason 1.
            request_.form.Clear();
            AddUploads(c.uploads);
            Outcome o = Extract("<p>x</p>" + c.html, mode);
            EXPECT_EQ(o.reason, c.reason) << c.label << " mode " << mode;
            EXPECT_EQ(pictures_.count, 0) << c.label;
            if (mode == 1) {
                EXPECT_EQ(o.rc, -1) << c.label;
                EXPECT_EQ(o.failedName, c.failedName) << c.label;
            } else {
                EXPECT_EQ(o.rc, 0) << c.label;
                EXPECT_EQ(o.skipped, 1) << c.label;
                EXPECT_EQ(o.html, "<p>x</p>") << c.label;
            }
        }
    }
}

TEST_F(PictureUploads, CountLimitsAndAllOrNothing)
{
    // An earlier part of the caller stays exactly where it was after a mode-1 failure.
    AttachmentPartNode* earlier = AppendAttachmentPart(&pictures_);
    AssignCStringToBuffer(&earlier->filename, "earlier.pdf");
    std::vector<Upload> uploads;
    std::string html;
    for (int i = 1; i <= 11; i++) {
        std::string key = "hvinline-0a1b2c3d-" + std::to_string(i);
        // Tiny pictures, so that eleven of them can break only the limit on their number.
        uploads.push_back({key + ".gif", hvtest::MakeGif(2, 2)});
        html += "<img src=\"cid:" + key + "\">";
    }
    AddUploads(uploads);
    Outcome o = Extract(html, 1);
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.reason, 4);
    EXPECT_EQ(o.failedName, "hvinline-0a1b2c3d-11.gif");
    // None of the first ten pictures may stay behind when the eleventh fails: the list has its old
    // length, and both its ends point at the caller's part.
    ASSERT_EQ(pictures_.count, 1);
    EXPECT_EQ(pictures_.first, earlier);
    EXPECT_EQ(pictures_.last, earlier);
    EXPECT_EQ(earlier->next, nullptr);

    // Best effort keeps ten, names them image1.gif to image10.gif, and skips the eleventh.
    o = Extract(html, 2);
    EXPECT_EQ(o.rc, 10);
    EXPECT_EQ(o.skipped, 1);
    EXPECT_EQ(o.reason, 4);
    // The earlier part plus ten new ones: a part already in the list neither uses up the limit nor
    // shifts the numbering of the file names.
    ASSERT_EQ(pictures_.count, 11);
    EXPECT_STREQ(pictures_.last->filename.CStr(), "image10.gif");
    EXPECT_EQ(Count(o.html, "<img "), 10u);

    // More marker files than may be considered (30 for a limit of 10).
    request_.form.Clear();
    uploads.clear();
    // The one-byte files are no pictures and the HTML refers to none of them, so the number of
    // marker files alone causes the refusal.
    for (int i = 1; i <= 31; i++) uploads.push_back({"hvinline-0a1b2c3d-" + std::to_string(i) + ".png", "x"});
    AddUploads(uploads);
    o = Extract("<p>x</p>", 1);
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.reason, 4);
    EXPECT_EQ(o.failedName, "hvinline-0a1b2c3d-31.png");
}

TEST(PictureMarkers, Names)
{
    // A null key marks a name that must be refused. The accepted ones have eight lower-case hex
    // digits, a number of one to three digits and a lower-case extension of three letters.
    const struct {
        const char* name;
        const char* key;
    } cases[] = {
        {"hvinline-0a1b2c3d-1.png", "hvinline-0a1b2c3d-1"},
        {"hvinline-0a1b2c3d-123.gif", "hvinline-0a1b2c3d-123"},
        {"hvinline-0a1b2c3d-12.jpg", "hvinline-0a1b2c3d-12"},
        {"hvinline-0a1b2c3d-1234.png", nullptr},
        {"hvinline-0A1b2c3d-1.png", nullptr},
        {"hvinline-0a1b2c3-1.png", nullptr},
        {"hvinline-0a1b2c3d-.png", nullptr},
        {"hvinline-0a1b2c3d-1.PNG", nullptr},
        {"hvinline-0a1b2c3d-1.jpeg", nullptr},
        {"hvinline-0a1b2c3d-1", nullptr},
        {"picture.png", nullptr},
    };
    for (auto& c : cases) {
        char key[41];
        EXPECT_EQ(ParseInlinePictureMarker(c.name, key, sizeof key), c.key ? 1 : 0) << c.name;
        if (c.key) {
            EXPECT_STREQ(key, c.key);
        }
    }
    char small[10];
    // The key has 19 characters and needs 20 bytes with its terminator; a buffer too small for it
    // means refusal, not a shortened key. With no buffer, as in the next call, only the name is
    // checked.
    EXPECT_EQ(ParseInlinePictureMarker("hvinline-0a1b2c3d-1.png", small, sizeof small), 0);
    EXPECT_EQ(ParseInlinePictureMarker("hvinline-0a1b2c3d-1.png", nullptr, 0), 1);
}

}  // namespace
