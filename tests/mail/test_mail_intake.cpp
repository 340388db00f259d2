// test_mail_intake.cpp - received mail through the parse, the converter input and
// the content build: body search and attachment collection, charsets, flowed text,
// the part limits, the row rules and the records' conversions. Messages are written
// here as raw bytes, as a mailbox would deliver them.
#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"
#include "mail/hv_charset_decode.h"
#include "mail/hv_content_rows.h"
#include "mail/hv_converter_input.h"
#include "mail/hv_converter_records.h"
#include "mail/hv_held_file_name.h"
#include "mail/hv_mail_check.h"
#include "mail/hv_message_parts.h"
#include "mail/hv_ticket_content.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Takes received mail from raw bytes to finished ticket rows. Parsed turns a byte string into a
// message, hvmail_input_from_recv fills the input held by Converted, and Build publishes that
// input as a view and runs the content build, which leaves text, format, counters and rows in the
// result. Both structs free what they hold when they go out of scope. Headers, Multipart and
// Nested compose messages, while several tests call one step alone, such as unflowing text,
// decoding a charset or turning rows into attachment parts.
struct Parsed {
    FetchedMessage* msg = nullptr;
    explicit Parsed(const std::string& raw)
    {
        msg = new FetchedMessage();
        msg->raw.Assign(raw.data(), static_cast<int32_t>(raw.size()));
        // A message that cannot be parsed is freed at once and msg set to null, so the destructor
        // does not free it a second time. Callers test msg before using it.
        if (ParseFetchedMessage(msg) != 0) {
            FreeFetchedMessage(msg);
            msg = nullptr;
        }
    }
    ~Parsed() { FreeFetchedMessage(msg); }
};

struct Converted {
    hvmail_input in;
    hvmail_result result;
    int inputRc = 0;
    int rc = 0;
    // Both records are initialised here because tests append to the buffers and lists inside them
    // straight away.
    Converted() { hvmail_input_init(&in), hvmail_result_init(&result); }
    ~Converted() { hvmail_input_free(&in), hvmail_result_free(&result); }
    void Build(int kind)
    {
        // The build reads the view, not the input itself. Tests change the text, HTML and parts
        // directly, so the view has to be refreshed after the last change and before each build.
        hvmail_input_sync_view(&in);
        rc = hvmail_build_ticket_content(&in.view, kind, &result);
    }
    std::string Text() const { return std::string(result.text.CStr(), static_cast<size_t>(result.text.Length())); }
};

// Copies by length instead of up to the first zero byte, so embedded zeros in part contents would
// show in a comparison.
std::string Str(const TextBuffer& b)
{
    return std::string(b.CStr(), static_cast<size_t>(b.Length()));
}

// Ends after the Content-Type line without the blank line, so a caller can add more header lines
// and must itself write the empty line that starts the body.
std::string Headers(const std::string& contentType)
{
    return "From: Ana <ana@example.com>\r\nSubject: test\r\nMIME-Version: 1.0\r\nContent-Type: " + contentType + "\r\n";
}

// Each part brings its own headers and blank line. The line break written after a part belongs to
// the next boundary under MIME rules, so a part ending in "plain" arrives without a trailing
// break.
std::string Multipart(const std::string& sub, const std::vector<std::string>& parts, const std::string& b = "B")
{
    std::string out = Headers("multipart/" + sub + "; boundary=\"" + b + "\"") + "\r\n";
    for (const std::string& p : parts) out += "--" + b + "\r\n" + p + "\r\n";
    return out + "--" + b + "--\r\n";
}

// This is already base64 text, so a part that carries it has to declare that transfer encoding.
const char kPng1x1[] = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC";

TEST(MessageParts, BodySearchAndCollection)
{
    // HTML only: the HTML body, no plain body, nothing collected.
    Parsed html(Headers("text/html; charset=utf-8") + "\r\n<p>hi</p>\r\n");
    ASSERT_NE(html.msg, nullptr);
    EXPECT_EQ(FindTextPlainPart(MessageMainPart(html.msg)), nullptr);
    TextBuffer body;
    body.Init();
    // Starts at -1 so that the 0 expected below proves the call wrote a value.
    int failed = -1;
    EXPECT_EQ(FetchedMessageHtmlBody(html.msg, &body, &failed), 0);
    EXPECT_EQ(Str(body), "<p>hi</p>\r\n");
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(FetchedMessageCountAttachments(html.msg), 0);

    // An alternative whose plain child carries a file name has no plain body; the
    // child is collected.
    Parsed alt(Multipart("alternative", {"Content-Type: text/plain; name=\"a.txt\"\r\n\r\nplain",
                                         "Content-Type: text/html\r\n\r\n<p>x</p>"}));
    EXPECT_EQ(FindTextPlainPart(MessageMainPart(alt.msg)), nullptr);
    ASSERT_EQ(FetchedMessageCountAttachments(alt.msg), 1);
    // The buffer still holds the HTML body from above; the exact match also shows that the name
    // replaces it.
    FetchedMessageAttachmentFileName(alt.msg, 0, &body);
    EXPECT_EQ(Str(body), "a.txt");

    // Related: the picture is collected as an inline resource, the HTML is not; ids are
    // MIME paths.
    std::string pic = std::string("Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\nContent-ID:  "
                                  "<pic@x> \r\n\r\n") +
                      kPng1x1;
    // The first part is itself a multipart with boundary R, closed by "--R--" before the outer
    // boundary follows. The HTML and the picture are therefore siblings inside it, and the PDF
    // stands beside the whole group.
    Parsed rel(Multipart("mixed", {"Content-Type: multipart/related; boundary=\"R\"\r\n\r\n--R\r\nContent-Type: "
                                   "text/html\r\n\r\n<img src=\"cid:pic@x\">\r\n--R\r\n" +
                                       pic + "\r\n--R--",
                                   "Content-Type: application/pdf; name=\"r.pdf\"\r\n\r\n%PDF"}));
    ASSERT_EQ(FetchedMessageCountAttachments(rel.msg), 2);
    MimePart* inlinePic = FetchedMessageAttachment(rel.msg, 0);
    // The picture is the second child of the root's first child, hence 1.2. The PDF is the root's
    // second child and gets 2.
    EXPECT_EQ(inlinePic->id, "1.2");
    EXPECT_EQ(FetchedMessageAttachment(rel.msg, 1)->id, "2");
    // The picture counts as inline because it sits under the related multipart; the PDF, a child
    // of the mixed one, does not.
    EXPECT_EQ(IsRelatedInlinePart(MessageMainPart(rel.msg), inlinePic, 0), 1);
    EXPECT_EQ(IsRelatedInlinePart(MessageMainPart(rel.msg), FetchedMessageAttachment(rel.msg, 1), 0), 0);
    FetchedMessageAttachmentContentId(rel.msg, 0, &body);
    // The header has blanks around the id and angle brackets on it; the bare id is what a cid:
    // link in the HTML names.
    EXPECT_EQ(Str(body), "pic@x");
    EXPECT_EQ(FindTextHtmlPart(MessageMainPart(rel.msg))->id, "1.1");
    body.Release();
}

// A message of `levels` nested multiparts whose innermost holds `leaf`.
std::string Nested(int levels, const std::string& leaf)
{
    std::string out = Headers("multipart/mixed; boundary=\"b0\"") + "\r\n";
    // Level 0 is opened by the message header, so the loop starts at 1 and opens boundary i inside
    // the part begun by boundary i-1. With one level it does not run and the leaf lies directly in
    // the top multipart.
    for (int i = 1; i < levels; i++)
        out += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=\"b" + std::to_string(i) +
               "\"\r\n\r\n";
    out += "--b" + std::to_string(levels - 1) + "\r\n" + leaf + "\r\n";
    // Closes the innermost boundary first, because the end of an outer multipart would also end
    // those still open inside it.
    for (int i = levels - 1; i >= 0; i--) out += "--b" + std::to_string(i) + "--\r\n";
    return out;
}

// What cannot be walked as parts (no boundary, a boundary that never occurs,
// nesting below the walks' depth) is kept as one text part of its raw body, and
// counted; the walks reach everything down to their depth as parts.
TEST(MessageParts, StructureThatCannotBeWalkedIsKeptAsText)
{
    const std::string words = "Content-Type: text/plain\r\n\r\nThe lift on level 4 stops between floors.";
    const std::string pdf = "Content-Type: application/pdf; name=\"r.pdf\"\r\n\r\n%PDF-1.4";
    // The expected counts of multiparts kept unsplit, of parts below the walked depth, and of the
    // files that the input call returns.
    struct Counts {
        int unsplit, tooDeep, parts;
    };
    struct Case {
        const char* what;
        std::string raw;
        Counts counts;
        std::vector<std::string> inText;  // in the built ticket text
    } cases[] = {
        {"no boundary",
         Headers("multipart/mixed") + "\r\nFirst words.\r\n--x\r\n" + words + "\r\n--x--\r\n",
         {1, 0, 0},
         {"First words.", "--x", "The lift on level 4 stops between floors."}},
        {"a boundary that never occurs",
         Headers("multipart/alternative; boundary=\"never\"") + "\r\nOnly words here.\r\n",
         {1, 0, 0},
         {"Only words here."}},
        {"no boundary inside a mixed: a text part beside the body",
         Multipart("mixed", {"Content-Type: text/plain\r\n\r\nThe body.",
                             "Content-Type: multipart/related\r\n\r\nInner words without a boundary.", pdf}),
         {1, 0, 2},
         {"The body."}},
        {"an empty multipart loses nothing",
         Headers("multipart/mixed; boundary=\"e\"") + "\r\n--e--\r\n",
         {0, 0, 0},
         {}},
        // A text part under a mixed inside a mixed is the body and, as the
        // collection rules have it, a file as well.
        {"the deepest part the walks reach",
         Nested(64, words),
         {0, 0, 1},
         {"The lift on level 4 stops between floors."}},
        {"one level deeper",
         Nested(65, words),
         {0, 1, 1},
         {"--b64", "Content-Type: text/plain", "The lift on level 4 stops between floors.", "--b64--"}},
        {"a message attached too deep",
         Nested(64, "Content-Type: message/rfc822\r\n\r\nSubject: fwd\r\n\r\nForwarded."),
         {0, 1, 1},
         {"Subject: fwd", "Forwarded."}},
        {"3,000 levels, beyond the parser's own nesting limit",
         Nested(3000, words),
         {0, 1, 1},
         {"The lift on level 4 stops between floors."}},
    };
    // Nested(64) uses boundaries b0 to b63 and its leaf is still reached as a part. Nested(65)
    // adds b64, and the raw body of that innermost multipart becomes the text, which is why
    // "--b64" and the leaf's own header line are among the words expected there.
    for (const Case& c : cases) {
        Parsed p(c.raw);
        ASSERT_NE(p.msg, nullptr) << c.what;
        Converted conv;
        EXPECT_EQ(hvmail_input_from_recv(p.msg, &conv.in), c.counts.parts) << c.what;
        EXPECT_EQ(conv.in.partsunsplit, c.counts.unsplit) << c.what;
        EXPECT_EQ(conv.in.partstoodeep, c.counts.tooDeep) << c.what;
        conv.Build(HVMAIL_NEWTICKET);
        // A case without expected words stands for a message with no content, for which the build
        // returns 0 instead of 1.
        EXPECT_EQ(conv.rc, c.inText.empty() ? 0 : 1) << c.what;
        for (const std::string& w : c.inText) EXPECT_NE(conv.Text().find(w), std::string::npos) << c.what << ": " << w;
        TextBuffer messages;
        messages.Init();
        // Besides the words, each result has to pass the general check; what that check wrote is
        // printed if it does not return 0.
        EXPECT_EQ(CheckConvertedMessage(conv.rc, &conv.result, &messages), 0) << c.what << ": " << Str(messages);
        messages.Release();
    }
    // The raw part beside the body keeps its words as a file.
    Parsed beside(cases[2].raw);
    Converted conv;
    // Index 2 above picks the mixed message holding a multipart without a boundary, so a case
    // inserted before it would shift the choice. Its two files are that raw part and then the PDF,
    // which makes the raw part the first.
    ASSERT_EQ(hvmail_input_from_recv(beside.msg, &conv.in), 2);
    EXPECT_EQ(Str(conv.in.parts.first->mime), "text/plain");
    EXPECT_EQ(Str(conv.in.parts.first->bytes), "Inner words without a boundary.");
}

TEST(MessageParts, HeadersAddressesAndCharsets)
{
    std::string raw = "From: =?utf-8?q?J=C3=BCrgen?= <j@example.com>\r\nSubject: =?iso-8859-1?q?Gr=FC=DFe?=\r\n"
                      "Message-ID:\r\n <abc@example.com>\r\nIn-Reply-To: <one@x>\r\nReferences: <one@x>\r\n\t<two@y> "
                      "junk <three@z>\r\nX-Autoreply: yes\r\nContent-Type: text/plain; charset=shift_jis\r\n"
                      "Content-Transfer-Encoding: 8bit\r\n\r\n\x93\x8c\x8b\x9e\r\n";
    Parsed p(raw);
    ASSERT_NE(p.msg, nullptr);
    AddressList from;
    EXPECT_EQ(FetchedMessageFromAddresses(p.msg, &from), 1);
    // Both encoded words end as UTF-8: the name was UTF-8 already, while the Latin-1 bytes FC and
    // DF of the subject each become two bytes.
    EXPECT_STREQ(from.entry.displayName, "J\xC3\xBCrgen");
    EXPECT_STREQ(from.entry.mailbox, "j@example.com");
    // The same list is passed again; 0 shows that a missing Sender header is not answered with the
    // From address.
    EXPECT_EQ(FetchedMessageSenderAddresses(p.msg, &from), 0);
    TextBuffer t;
    t.Init();
    FetchedMessageSubject(p.msg, &t);
    // The literal is split because "e" is a hex digit and would otherwise be read as part of the
    // escape before it.
    EXPECT_EQ(Str(t), "Gr\xC3\xBC\xC3\x9F"
                      "e");
    EXPECT_EQ(FetchedMessageHeaderValue(p.msg, "Message-ID", &t), 1);
    // The value stands on a folded second line. The line break and leading blank are gone, but the
    // angle brackets stay, unlike in the id list below.
    EXPECT_EQ(Str(t), "<abc@example.com>");
    EXPECT_EQ(FetchedMessageHeaderValue(p.msg, "Auto-Submitted", &t), 0);
    TextItemList ids;
    // The ids are gathered across the folded line, the stray word between them is passed over, and
    // each id loses its brackets.
    EXPECT_EQ(FetchedMessageHeaderIds(p.msg, "References", &ids), 3);
    EXPECT_EQ(Str(ids.last->text), "three@z");
    FreeTextItemList(&ids);
    // shift_jis through its declared charset.
    EXPECT_EQ(DecodePartText(FindTextPlainPart(MessageMainPart(p.msg)), &t), 1);
    // Two double-byte characters become two three-byte UTF-8 characters, and the line end passes
    // through.
    EXPECT_EQ(Str(t), "\xE6\x9D\xB1\xE4\xBA\xAC\r\n");
    t.Release();
}

TEST(ConverterInput, UnflowText)
{
    struct Case {
        const char* in;
        int delsp;
        const char* out;
    } cases[] = {
        {"one \r\ntwo\r\nthree", 0, "one two\r\nthree"},
        {"one \r\ntwo", 1, "onetwo"},
        {">> deep \n>> more \n> shallow\n", 0, ">> deep more \n> shallow\n"},
        {"sig \n-- \nname", 0, "sig -- \nname"},
        {"-- \nname", 0, "-- \nname"},
        {" stuffed\n", 0, "stuffed\n"},
        {"", 0, ""},
    };
    TextBuffer out;
    out.Init();
    for (const Case& c : cases) {
        // A blank before a line end marks a soft break, and delsp 1 removes that blank too. Lines
        // join only at equal quote depth: ">> deep" takes in ">> more" without its marks, while ">
        // shallow" stays apart. The signature line "-- " is joined neither to the line before nor
        // to the one after, and one leading blank is unstuffed.
        EXPECT_EQ(hvmail_unflow_text(c.in, static_cast<int64_t>(strlen(c.in)), c.delsp, &out), 1) << c.in;
        EXPECT_EQ(Str(out), c.out) << c.in;
    }
    out.Release();
}

TEST(ConverterInput, PartLimitsFromReceivedAndHeld)
{
    std::vector<std::string> parts = {"Content-Type: text/plain\r\n\r\nbody"};
    for (int i = 0; i < 101; i++)
        parts.push_back("Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"f" +
                        std::to_string(i) + ".bin\"\r\n\r\n" + std::string(1024, 'a'));
    Parsed p(Multipart("mixed", parts));
    Converted c;
    // Of the attachments f0 to f100 the first 100 are taken. The last one is counted as skipped
    // and its name kept, and the body text is not counted as a file.
    EXPECT_EQ(hvmail_input_from_recv(p.msg, &c.in), 100);
    EXPECT_EQ(c.in.partsskipped, 1);
    ASSERT_EQ(c.in.skippednames.count, 1);
    EXPECT_EQ(Str(c.in.skippednames.first->filename), "f100.bin");
    EXPECT_EQ(Str(c.in.text), "body");
    // A null message returns -1 and also empties the input, so the 100 parts from the call before
    // do not linger.
    EXPECT_EQ(hvmail_input_from_recv(nullptr, &c.in), -1);
    EXPECT_EQ(c.in.parts.count, 0);

    AttachmentPartList held;
    // Entry 0 has no bytes and is passed over without counting as skipped. That leaves 101
    // entries, of which 100 are taken and one is skipped.
    for (int i = 0; i < 102; i++) {
        AttachmentPartNode* a = AppendAttachmentPart(&held);
        a->filename.AppendCStr("h.bin");
        a->content.AppendCStr(i == 0 ? "" : "data");  // empty bytes are passed over
        a->srccid.AppendCStr(i == 1 ? std::string(300, 'c').c_str() : "ok@x");
        a->isinline = i == 2;
    }
    EXPECT_EQ(hvmail_input_from_held("<p>x</p>", nullptr, &held, &c.in), 100);
    EXPECT_EQ(c.in.partsskipped, 1);
    // The first part taken is entry 1. Its 300-character content id is dropped, yet the file
    // itself is kept.
    EXPECT_EQ(c.in.parts.first->contentid.Length(), 0);
    EXPECT_EQ(Str(c.in.parts.first->next->contentid), "ok@x");
    EXPECT_EQ(c.in.parts.first->next->inline_, 1);
    EXPECT_EQ(c.in.view.text, nullptr);  // an empty text publishes a null pointer
    FreeAttachmentPartList(&held);
}

TEST(ContentRows, DataUrisTypesAndText)
{
    struct Uri {
        const char* text;
        int ok;
    } uris[] = {
        {"data:image/png;base64,iVBORw0K", 1},
        {"DATA:Image/PNG;BASE64,iVBORw0K", 1},
        {"data:image/svg+xml;base64,iVBORw0K", 0},
        {"data:image/png,iVBORw0K", 0},
        {"data:image/png;base64,iVBORw0", 1},
        {"data:image/png;base64,i", 0},       // one character left over
        {"data:image/png;base64,iV*BOR", 0},  // outside the alphabet
        {"data:", 0},
    };
    TextBuffer out;
    out.Init();
    // Type and encoding match in either case, and missing padding is accepted: "iVBORw0" is one
    // group of four and a rest of three. A rest of one character holds only six bits, too few for
    // a byte, so it is refused.
    for (const Uri& u : uris)
        EXPECT_EQ(hvmail_decode_data_uri(u.text, static_cast<int64_t>(strlen(u.text)), &out), u.ok) << u.text;

    struct C1 {
        const char* in;
        int rc;
        const char* out;
    } c1[] = {
        {"plain", 0, ""},
        {"\xC2\x93quoted\xC2\x94", 1, "\xE2\x80\x9Cquoted\xE2\x80\x9D"},
        {"\xC2\x81 stays \xC2\x80", 1, "\xC2\x81 stays \xE2\x82\xAC"},
        {"\xC2\x81\xC2\x9D only undefined", 0, ""},
    };
    for (const C1& c : c1) {
        // Cases that return 0 expect an empty buffer, so the previous case's text has to be gone
        // before the call.
        out.Free();
        // U+0093 is taken as the windows-1252 byte 93, an opening quote. Bytes 81 and 9D have no
        // character there, so they stay, and text with nothing else to repair returns 0.
        EXPECT_EQ(hvmail_repair_c1(c.in, static_cast<int64_t>(strlen(c.in)), &out), c.rc) << c.in;
        EXPECT_EQ(Str(out), c.out);
    }

    struct Cut {
        std::string in;
        int32_t limit;
        int rc;
        std::string out;
    } cuts[] = {
        {"short", 100, 0, "short"},
        {std::string(70, 'a') + " " + std::string(70, 'b'), 100, 1, std::string(70, 'a') + " [...]"},
        {std::string(200, 'x'), 100, 1, std::string(94, 'x') + " [...]"},
        {std::string(93, 'x') + "\xC3\xA9" + std::string(50, 'y'), 100, 1, std::string(93, 'x') + " [...]"},
    };
    // The mark " [...]" takes 6 of the 100 bytes and leaves 94. The first long text is cut back to
    // its blank at 70, the unbroken one at 94, and the third at 93 because the two-byte character
    // would straddle the limit.
    for (const Cut& c : cuts) {
        out.Assign(c.in.data(), static_cast<int32_t>(c.in.size()));
        EXPECT_EQ(hvmail_cut_text(&out, c.limit), c.rc);
        EXPECT_EQ(Str(out), c.out);
    }

    struct Name {
        const char* in;
        const char* out;
    } names[] = {
        {"C:\\docs\\report.pdf", "report.pdf"}, {"../../etc/passwd", "passwd"}, {"  a\tb.txt  ", "ab.txt"}, {"..", ""},
        {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"}, {"bad\xFF.txt", "bad_.txt"},
    };
    // Only the part after the last slash or backslash remains. Control characters are dropped,
    // outer blanks trimmed, and a byte that is not valid UTF-8 becomes an underscore; ".." leaves
    // an empty name.
    for (const Name& n : names) {
        SanitizeHeldFileName(n.in, &out);
        EXPECT_EQ(Str(out), n.out) << n.in;
    }
    SanitizeHeldFileName(std::string(300, 'n').c_str(), &out);
    EXPECT_EQ(out.Length(), 255);
    out.Release();
}

// Builds a result from parts and HTML given directly.
void AddPart(hvmail_input* in, const char* name, const char* mime, const std::string& bytes, const char* cid)
{
    hvmail_part* p = hvmail_attachments_append(&in->parts);
    p->filename.AppendCStr(name);
    p->mime.AppendCStr(mime);
    // Contents are assigned with their length, so they may hold zero bytes; the other three values
    // end at their first zero.
    p->bytes.Assign(bytes.data(), static_cast<int32_t>(bytes.size()));
    p->contentid.AppendCStr(cid);
}

TEST(TicketContent, FormsAndRows)
{
    {
        // File rows: nameless parts numbered, types normalised; a too-long reference never matches.
        Converted c;
        // The image link and the part r.bin below carry the same 257-character id. They must still
        // not be paired, so r.bin has to come out as an ordinary file row.
        std::string html = "<p>Text</p><img src=\"cid:" + std::string(257, 'r') + "\">";
        c.in.html.Assign(html.data(), static_cast<int32_t>(html.size()));
        AddPart(&c.in, "", "/x", "one", "");
        AddPart(&c.in, "", "TEXT/Plain", "two", "");
        AddPart(&c.in, "n.bin", "text/plain; a=b", "three", "");
        AddPart(&c.in, "r.bin", "application/octet-stream", "four", std::string(257, 'r').c_str());
        c.Build(HVMAIL_NEWTICKET);
        EXPECT_EQ(c.rc, 1);
        EXPECT_EQ(c.result.format, 5);
        std::vector<std::string> rows;
        TextBuffer d;
        d.Init();
        for (hvmail_row* r = c.result.atts.first; r; r = r->next) {
            DescribeResultRow(r, &d);
            // The nested searches find the third bar, working from the innermost call outwards,
            // and what stands before it is kept: name, type and kind.
            rows.push_back(Str(d).substr(0, Str(d).find('|', Str(d).find('|', Str(d).find('|') + 1) + 1)));
        }
        d.Release();
        // "/x" and a type with parameters both fall back to application/octet-stream, while
        // "TEXT/Plain" is only lowered in case. The HTML source comes after the files.
        std::vector<std::string> want = {"file1|application/octet-stream|file", "file2|text/plain|file",
                                         "n.bin|application/octet-stream|file", "r.bin|application/octet-stream|file",
                                         "original.html|text/html|source"};
        EXPECT_EQ(rows, want);
        TextBuffer m;
        m.Init();
        EXPECT_EQ(CheckConvertedMessage(c.rc, &c.result, &m), 0) << m.CStr();
        m.Release();
    }
    {
        // HTML one byte over the rich limit: plain text from HTML, the source kept.
        Converted c;
        // The tags take 3 and 4 bytes, so limit minus 6 plus 7 gives exactly one byte over the
        // limit.
        std::string html = "<p>" + std::string(HVMAIL_HTML_MAX - 6, 'w') + "</p>";
        ASSERT_EQ(html.size(), static_cast<size_t>(HVMAIL_HTML_MAX) + 1);
        c.in.html.Assign(html.data(), static_cast<int32_t>(html.size()));
        c.Build(HVMAIL_NEWTICKET);
        EXPECT_EQ(c.result.format, 1);
        EXPECT_EQ(c.result.counters.stats.html_fallback, 1);
        EXPECT_EQ(c.result.counters.stats.text_from_html, 1);
        EXPECT_EQ(c.result.counters.stats.orig_kept, 1);
        EXPECT_LE(c.result.text.Length(), HVMAIL_TEXT_MAX);
    }
    {
        // A source text exactly at its limit is stored with the byte-order mark.
        Converted c;
        c.in.html.ResizeZeroed(static_cast<int32_t>(HVMAIL_SOURCE_MAX));
        // ResizeZeroed sets the length and this overwrites the zeros, giving a source of exactly
        // the limit without building a second string.
        memset(c.in.html.data, 'a', static_cast<size_t>(HVMAIL_SOURCE_MAX));
        c.in.htmltoolarge = 0;
        c.Build(HVMAIL_NEWTICKET);
        ASSERT_NE(c.result.atts.last, nullptr);
        // The limit applies to the source text alone; the three bytes of the UTF-8 mark come on
        // top of it.
        EXPECT_EQ(c.result.atts.last->bytes.Length(), HVMAIL_SOURCE_MAX + 3);
    }
    {
        // Nothing at all; a bad kind.
        Converted c;
        c.Build(HVMAIL_NEWTICKET);
        EXPECT_EQ(c.rc, 0);
        // The text of an empty message is a single blank, not an empty string, and a refused kind
        // leaves the same blank.
        EXPECT_EQ(c.Text(), " ");
        c.Build(3);
        EXPECT_EQ(c.rc, -1);
        EXPECT_EQ(c.Text(), " ");
    }
}

TEST(ConverterRecords, RowsBecomeAttachmentParts)
{
    Converted c;
    AddPart(&c.in, "a.pdf", "application/pdf", "pdf bytes", "");
    c.in.text.AppendCStr("see file");
    c.in.html.AppendCStr("<p>see file</p>");
    c.Build(HVMAIL_NEWTICKET);
    ASSERT_EQ(c.result.atts.count, 2);
    AttachmentPartList parts;
    AttachmentPartNode* existing = AppendAttachmentPart(&parts);
    // The third argument is the node to insert in front of, so the new part becomes the first and
    // the existing one the second.
    EXPECT_EQ(InsertResultRowAsAttachmentPart(c.result.atts.last, &parts, existing), 1);
    EXPECT_EQ(parts.count, 2);
    EXPECT_EQ(parts.first->role, 1);  // the source row, linked before the existing part
    EXPECT_EQ(Str(parts.first->filename), "original.html");
    EXPECT_EQ(c.result.atts.last->bytes.Length(), 0);  // moved
    // Converts both rows, including the source row whose bytes were moved out above. The source
    // again comes last, so the PDF is the part before it.
    EXPECT_EQ(AppendResultRowsAsAttachmentParts(&c.result, &parts), 2);
    EXPECT_EQ(parts.count, 4);
    EXPECT_EQ(Str(parts.last->previous->content), "pdf bytes");
    EXPECT_EQ(parts.last->previous->role, 0);
    // A SHA-256 digest has 32 bytes, which makes 64 hex digits.
    EXPECT_EQ(parts.last->previous->sha256.Length(), 64);
    EXPECT_EQ(AppendResultRowsAsAttachmentParts(&c.result, nullptr), -1);
    FreeAttachmentPartList(&parts);

    hvmail_row row = {};
    row.quotedonly = 1;
    row.source = 1;
    // With both flags set, the quoted one decides the kind.
    EXPECT_STREQ(hvmail_row_kind(&row), "quoted");
}

// Public test messages of the Python e-mail package (Debian's libpython3.11-testsuite).
TEST(RealWorldMail, PythonTestMessagesHoldEveryInvariant)
{
    const std::string dir = "/usr/lib/python3.11/test/test_email/data/";
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d))
            if (strncmp(e->d_name, "msg_", 4) == 0) names.push_back(e->d_name);
        closedir(d);
    }
    // A missing folder leaves the list empty, so the test fails here with a hint instead of
    // passing without having read a message.
    ASSERT_GE(names.size(), 40u) << "libpython3.11-testsuite is not installed";
    // readdir gives names in no fixed order; sorting makes the order of failures repeatable.
    std::sort(names.begin(), names.end());
    size_t parsed = 0;
    for (const std::string& name : names) {
        TextBuffer raw;
        raw.Init();
        ASSERT_GT(raw.LoadFile((dir + name).c_str()), 0) << name;
        Parsed p(Str(raw));
        raw.Release();
        if (!p.msg) continue;  // a few are message bodies without any header
        parsed++;
        for (int kind : {HVMAIL_NEWTICKET, HVMAIL_REPLY}) {
            Converted c;
            ASSERT_GE(hvmail_input_from_recv(p.msg, &c.in), 0) << name;
            // Only the reply run gets an earlier message, since a reply is what may quote one. The
            // same mail is thus built once with and once without that text to compare.
            if (kind == HVMAIL_REPLY) {
                TextItemNode* prior = AppendTextItem(&c.in.priors);
                prior->text.AppendCStr("Hello, this is the earlier message of the ticket that a reply may quote back.");
                prior->code = 1;
            }
            c.Build(kind);
            TextBuffer m;
            m.Init();
            EXPECT_EQ(CheckConvertedMessage(c.rc, &c.result, &m), 0) << name << " kind " << kind << ": " << m.CStr();
            m.Release();
        }
    }
    // At most two files may fail to parse, so the skip above cannot hide a parser that refuses
    // many more.
    EXPECT_GE(parsed, names.size() - 2);
}

}  // namespace

namespace {

// Every name of the fallback table converts through the system's iconv.
TEST(Charsets, TableNamesAllConvert)
{
    const char* names[] = {"iso-2022-jp",  "iso-2022-kr", "shift_jis",   "euc-jp",      "gb2312", "gb18030",
                           "big5",         "euc-kr",      "koi8-r",      "koi8-u",      "ibm866", "tis-620",
                           "windows-1258", "cp1252",      "iso-8859-13", "iso-8859-15", "utf-8",  "us-ascii"};
    TextBuffer out;
    out.Init();
    // Three ASCII letters are enough, because the question is whether iconv knows the name, not
    // how it maps other characters.
    for (const char* n : names) EXPECT_EQ(DecodeWithCharsetTable("abc", 3, n, 100, &out), 1) << n;
    EXPECT_EQ(DecodeWithCharsetTable("abc", 3, "SHIFT_JIS", 100, &out), 0);  // names compare exactly
    EXPECT_EQ(DecodeWithCharsetTable("abc", 3, "utf-8", 2, &out), 0);        // over the character limit
    // Bad bytes become U+FFFD and the rest comes through.
    EXPECT_EQ(ConvertCharsetLenient("a\xFF"
                                    "b",
                                    3, "utf-8", &out, nullptr),
              1);
    EXPECT_EQ(Str(out), "a\xEF\xBF\xBD"
                        "b");
    out.Release();
}

}  // namespace
