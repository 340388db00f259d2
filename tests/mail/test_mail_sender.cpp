// MailSender against the test SMTP sink: an agent-reply-shaped message read
// back with GMime, the envelope and Bcc, rendering edge cases, refused header
// values, certificate and STARTTLS refusals, and the minted ids and subjects.
#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "mail/hv_mail_domains.h"
#include "mail/hv_mail_errors.h"
#include "mail/hv_mail_ids.h"
#include "mail/hv_mail_sender.h"
#include "mail/hv_mail_stream.h"
#include "tests/mail/hv_mail_test_log.h"
#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_loopback_address.h"
#include "tests/support/hv_smtp_sink.h"
#include "tests/support/hv_test_ca.h"

namespace {

using hvtest::SmtpSink;

// Sends messages through MailSender to SMTP servers on loopback addresses and checks what arrives
// there. One Sinks object serves the whole suite: a folder, a certificate authority and three
// servers, reached by STARTTLS, by TLS from the start and in clear text. Configure points a sender
// at one of them; Connect, BeginMessage, the setters and Send follow in that order, and the
// received bytes are parsed again with GMime. Other tests render a message without connecting, or
// check ids, subjects and time zone offsets alone.
struct Sinks {
    hvtest::DbuTestFolder folder;
    hvtest::TestCa ca;
    SmtpSink startTls, tls, plain;
    std::string error;
    bool ok = false;
};
// Null until the suite has been set up with the SMTP sink available. The object is shared by the
// fixture's tests and deleted when the suite ends.
Sinks* g_sinks = nullptr;

// Starts a sink with a certificate for its own address made by the test CA.
bool StartSink(SmtpSink* sink, SmtpSink::Mode mode, hvtest::TestCa* ca, const std::string& certName, std::string* error)
{
    // The certificate is issued for the very address the sink will listen on, as the sender
    // connects by address and compares the certificate with it. A plain sink gets no certificate.
    std::string address = hvtest::PickLoopbackAddress({});
    hvtest::TestCertificate cert;
    if (mode != SmtpSink::kPlain && !ca->Issue(certName, "IP:" + address, false, &cert, error)) return false;
    return sink->Start(mode, cert.certFile, cert.keyFile, address, error);
}

class MailSenderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_mime_init();
        // Without the sink nothing is created here and SetUp skips the tests; an existing set is
        // kept instead of being built twice.
        if (g_sinks || !hvtest::SmtpSinkAvailable()) return;
        g_sinks = new Sinks();
        Sinks& s = *g_sinks;
        // The chain stops at the first step that fails. Its reason stays in error, and SetUp then
        // fails each test with that text instead of skipping it.
        s.ok = s.ca.Create(s.folder.Path(), &s.error) &&
               StartSink(&s.startTls, SmtpSink::kStartTls, &s.ca, "sink-starttls", &s.error) &&
               StartSink(&s.tls, SmtpSink::kTls, &s.ca, "sink-tls", &s.error) &&
               StartSink(&s.plain, SmtpSink::kPlain, &s.ca, "", &s.error);
        // The authority is made for this run and no system store knows it, so its file has to be
        // named in the environment before the first Connect.
        setenv(HV_MAIL_CA_FILE_ENV, s.ca.CaFile().c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        delete g_sinks;
        g_sinks = nullptr;
    }
    void SetUp() override
    {
        if (!hvtest::SmtpSinkAvailable()) GTEST_SKIP() << "python3-aiosmtpd absent";
        ASSERT_TRUE(g_sinks && g_sinks->ok) << (g_sinks ? g_sinks->error : "");
        // The servers outlive a single test, so their messages are cleared here; the exact counts
        // in the tests depend on it.
        for (SmtpSink* s : {&g_sinks->startTls, &g_sinks->tls, &g_sinks->plain}) s->ClearMessages();
    }
};

// Security 0 goes with the clear-text sink, 1 with TLS from the start and 2 with STARTTLS. An
// empty password stands for the sink's own, and a test passes another one to have the login
// refused.
void Configure(MailSender* m, const SmtpSink& sink, int security, const std::string& password = "")
{
    m->Init();
    m->SetHost(sink.Address().c_str());
    m->SetPort(sink.Port());
    m->SetSecurity(security);
    m->SetPlainLogin();
    m->SetUser(sink.User().c_str());
    m->SetPassword(password.empty() ? sink.Password().c_str() : password.c_str());
    m->SetTimeLimit(10);
}

// A 1x1 PNG; the second differs in one byte.
std::string Png(char variant)
{
    static const unsigned char kPng[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00,
                                         0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                                         0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89};
    // The size is given because the ninth byte is zero; a copy as a C string would stop after
    // eight.
    std::string png(reinterpret_cast<const char*>(kPng), sizeof kPng);
    png += variant;
    return png;
}

// The caller owns the returned message and releases it with g_object_unref. The parser and stream
// are only needed while the message is built, so both references are dropped before returning.
GMimeMessage* ParseMessage(const std::string& data)
{
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(data.data(), data.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
    return message;
}

// Counts bytes without the line end, which is how the mail standard states its limit of 998.
size_t LongestLine(const std::string& data)
{
    size_t longest = 0, start = 0;
    while (start < data.size()) {
        size_t end = data.find("\r\n", start);
        // A last line without a line end reaches to the end of the data; start then moves past the
        // size and the loop stops.
        if (end == std::string::npos) end = data.size();
        longest = std::max(longest, end - start);
        start = end + 2;
    }
    return longest;
}

std::string HeaderBlock(const std::string& data)
{
    size_t end = data.find("\r\n\r\n");
    // Keeps the line end of the last header but not the blank line, so a header can be searched as
    // line break, name and colon. Without a blank line the whole data is returned.
    return data.substr(0, end == std::string::npos ? data.size() : end + 2);
}

std::string ContentTypeOf(GMimeObject* o)
{
    GMimeContentType* t = g_mime_object_get_content_type(o);
    return std::string(g_mime_content_type_get_media_type(t)) + "/" + g_mime_content_type_get_media_subtype(t);
}

// A line with a single dot would end the message in SMTP, so leading dots have to be doubled on
// the way and reduced again on arrival. The last two lines test both forms.
const char kReplyText[] = "Hello,\r\n\r\nthe fix is in place.\r\n.\r\n..signature line\r\n";

// Builds the agent reply; the ids it wrote come back through the pointers.
void BuildAgentReply(MailSender* m, int64_t now, std::string* messageId)
{
    // The ASSERT macros return without a value, so this helper has to be void and passes the
    // message id back through a pointer.
    TextBuffer subject = {}, id = {};
    ASSERT_EQ(FormatReplySubject("Réponse à votre demande ✓", "HV-1234-ABCD", &subject), 0);
    ASSERT_EQ(FormatReplyMessageId(77, 901, now, "support@help.example.test", &id), 0);
    *messageId = id.CStr();
    ASSERT_EQ(m->BeginMessage(subject), 0);
    ASSERT_EQ(m->SetFrom("Åsa Öberg (Support)", "support@help.example.test"), 0);
    ASSERT_EQ(m->SetMessageId(id), 0);
    ASSERT_EQ(m->SetInReplyTo("orig.42@requester.example.test"), 0);
    // References are added oldest first, and the test checks that the header keeps this order.
    ASSERT_EQ(m->AddReference("first.41@requester.example.test"), 0);
    ASSERT_EQ(m->AddReference("orig.42@requester.example.test"), 0);
    ASSERT_EQ(m->AddTo("requester@example.test"), 0);
    ASSERT_EQ(m->AddCc("colleague@example.test"), 0);
    ASSERT_EQ(m->AddBcc("hidden@example.test"), 0);
    ASSERT_EQ(m->SetTextBody(kReplyText), 0);
    ASSERT_EQ(m->SetHtmlBody("<p>Hello,</p><p>the fix is in place.</p>"
                             "<img src=\"cid:hvi.0123456789abcdef01234567@" HV_MAIL_PSEUDO_DOMAIN "\">"
                             "<img src=\"cid:hvi.fedcba9876543210fedcba98@" HV_MAIL_PSEUDO_DOMAIN "\">"),
              0);
    // The two pictures differ only in their last byte, so swapping them or sending one twice would
    // show. Their ids are the ones the HTML above refers to.
    std::string a = Png('a'), b = Png('b');
    ASSERT_EQ(m->AddInlinePart("shot1.png", "hvi.0123456789abcdef01234567@" HV_MAIL_PSEUDO_DOMAIN, "image/png",
                               a.data(), a.size()),
              0);
    ASSERT_EQ(m->AddInlinePart("shot2.png", "hvi.fedcba9876543210fedcba98@" HV_MAIL_PSEUDO_DOMAIN, "image/png",
                               b.data(), b.size()),
              0);
    subject.Release();
    id.Release();
}

TEST_F(MailSenderTest, AgentReplyArrivesWhole)
{
    const char* savedTz = getenv("TZ");
    // Copied into a string because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    std::string saved = savedTz ? savedTz : "";
    // In UTC the offset is 0 and would hide a Date header that ignores the zone; Helsinki, two or
    // three hours ahead, shows it.
    for (const char* zone : {"UTC", "Europe/Helsinki"}) {
        SCOPED_TRACE(zone);
        setenv("TZ", zone, 1);
        tzset();
        // SetUp clears the sink once per test, but this loop sends twice, and each pass expects
        // exactly one message.
        g_sinks->startTls.ClearMessages();
        MailSender m;
        Configure(&m, g_sinks->startTls, 2);
        ASSERT_EQ(m.Connect(), 0) << m.lastError << "/" << m.libraryError;
        int64_t now = time(nullptr);
        std::string messageId;
        BuildAgentReply(&m, now, &messageId);
        ASSERT_EQ(m.Send(), 0) << m.lastError << "/" << m.libraryError;
        m.Disconnect();

        std::vector<hvtest::SinkMessage> got = g_sinks->startTls.Messages();
        ASSERT_EQ(got.size(), 1u);
        const hvtest::SinkMessage& msg = got[0];
        EXPECT_EQ(msg.mailFrom, "support@help.example.test");
        // The envelope lists To, Cc and Bcc recipients in the order they were added, so the hidden
        // one is delivered although no header names it.
        EXPECT_EQ(msg.rcptTo, (std::vector<std::string>{"requester@example.test", "colleague@example.test",
                                                        "hidden@example.test"}));
        EXPECT_EQ(msg.data.find("hidden@"), std::string::npos) << "Bcc shows nowhere in the message";
        EXPECT_EQ(HeaderBlock(msg.data).find("\r\nBcc:"), std::string::npos);
        EXPECT_LE(LongestLine(msg.data), 998u);
        // The byte is read as unsigned because a signed char above 127 would be negative and pass
        // the comparison.
        for (unsigned char c : msg.data) ASSERT_LT(c, 128) << "7-bit on the wire";

        GMimeMessage* parsed = ParseMessage(msg.data);
        ASSERT_NE(parsed, nullptr);
        EXPECT_STREQ(g_mime_message_get_subject(parsed), "Re: Réponse à votre demande ✓ [HV-1234-ABCD]");
        InternetAddressList* from = g_mime_message_get_from(parsed);
        ASSERT_EQ(internet_address_list_length(from), 1);
        EXPECT_STREQ(internet_address_get_name(internet_address_list_get_address(from, 0)), "Åsa Öberg (Support)");
        EXPECT_EQ(messageId, "hv.77.901." + std::to_string(now) + "@help.example.test");
        // GMime returns the id without angle brackets, so it equals the formatted one; the raw
        // In-Reply-To header below still has them.
        EXPECT_EQ(std::string(g_mime_message_get_message_id(parsed)), messageId);
        EXPECT_STREQ(g_mime_object_get_header(GMIME_OBJECT(parsed), "In-Reply-To"), "<orig.42@requester.example.test>");
        std::string references = g_mime_object_get_header(GMIME_OBJECT(parsed), "References");
        size_t first = references.find("<first.41@requester.example.test>");
        EXPECT_NE(first, std::string::npos) << references;
        EXPECT_GT(references.find("<orig.42@requester.example.test>"), first) << references;
        GDateTime* date = g_mime_message_get_date(parsed);
        ASSERT_NE(date, nullptr);
        EXPECT_LE(llabs(g_date_time_to_unix(date) - static_cast<long long>(time(nullptr))), 5);
        // GLib gives the offset in microseconds, so it is divided down to the seconds that
        // GmtOffsetSeconds returns.
        EXPECT_EQ(g_date_time_get_utc_offset(date) / G_TIME_SPAN_SECOND, GmtOffsetSeconds(now));

        GMimeObject* top = g_mime_message_get_mime_part(parsed);
        // In an alternative the preferred form comes last, so the plain text is part 0 and the
        // HTML with its pictures part 1.
        ASSERT_EQ(ContentTypeOf(top), "multipart/alternative");
        GMimeMultipart* alt = GMIME_MULTIPART(top);
        ASSERT_EQ(g_mime_multipart_get_count(alt), 2);
        EXPECT_EQ(ContentTypeOf(g_mime_multipart_get_part(alt, 0)), "text/plain");
        char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(g_mime_multipart_get_part(alt, 0)));
        EXPECT_STREQ(text, kReplyText) << "lines with leading dots arrive unchanged";
        g_free(text);
        GMimeObject* related = g_mime_multipart_get_part(alt, 1);
        ASSERT_EQ(ContentTypeOf(related), "multipart/related");
        GMimeMultipart* rel = GMIME_MULTIPART(related);
        ASSERT_EQ(g_mime_multipart_get_count(rel), 3);
        EXPECT_EQ(ContentTypeOf(g_mime_multipart_get_part(rel, 0)), "text/html");
        const char* cids[] = {"hvi.0123456789abcdef01234567@" HV_MAIL_PSEUDO_DOMAIN,
                              "hvi.fedcba9876543210fedcba98@" HV_MAIL_PSEUDO_DOMAIN};
        // Part 0 of the related group is the HTML, so the pictures are parts 1 and 2 while their
        // ids are indexed from 0.
        for (int i = 1; i <= 2; i++) {
            GMimeObject* pic = g_mime_multipart_get_part(rel, i);
            EXPECT_EQ(ContentTypeOf(pic), "image/png");
            EXPECT_STREQ(g_mime_object_get_content_id(pic), cids[i - 1]);
            EXPECT_STREQ(g_mime_object_get_disposition(pic), "inline");
            GMimeStream* out = g_mime_stream_mem_new();
            g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(GMIME_PART(pic)), out);
            // The stream receives the picture with its transfer encoding undone. The byte array
            // belongs to the stream, so it is compared before the stream is released.
            GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
            EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes->data), bytes->len), Png(i == 1 ? 'a' : 'b'));
            g_object_unref(out);
        }
        // The parts, address lists and headers read above belong to the message, so this one
        // release comes after their last use.
        g_object_unref(parsed);
    }
    // Puts the zone back for the tests that follow. A TZ that was unset or empty ends up unset,
    // and tzset makes the C library read the variable again.
    if (saved.empty())
        unsetenv("TZ");
    else
        setenv("TZ", saved.c_str(), 1);
    tzset();
}

TEST_F(MailSenderTest, ImplicitTlsAndClearTextSendWarnOnceForTheClearOne)
{
    hvtest::MailLogCapture log;
    for (int round = 0; round < 2; round++) {
        for (int security : {1, 0}) {
            SmtpSink& sink = security == 1 ? g_sinks->tls : g_sinks->plain;
            // Each pass uses a new sender, so a warning logged only once over both rounds cannot
            // rest on state inside the object.
            MailSender m;
            Configure(&m, sink, security);
            ASSERT_EQ(m.Connect(), 0) << security << ": " << m.lastError << "/" << m.libraryError;
            ASSERT_EQ(m.BeginMessage("plain"), 0);
            ASSERT_EQ(m.SetFrom("", "sender@example.test"), 0);
            ASSERT_EQ(m.AddTo("to@example.test"), 0);
            ASSERT_EQ(m.SetTextBody("body"), 0);
            ASSERT_EQ(m.Send(), 0) << m.lastError;
        }
    }
    // Two rounds over two security modes give two messages per sink.
    EXPECT_EQ(g_sinks->tls.Messages().size(), 2u);
    EXPECT_EQ(g_sinks->plain.Messages().size(), 2u);
    EXPECT_EQ(log.Count("SMTP password"), 1);
    // The login does take place on the clear connection: the password is sent and warned about,
    // not held back.
    EXPECT_NE(g_sinks->plain.Log().find("AUTH"), std::string::npos);
}

TEST_F(MailSenderTest, WrongPasswordFailsToConnect)
{
    MailSender m;
    Configure(&m, g_sinks->startTls, 2, "wrong");
    // Connect includes the login, so a wrong password already fails here and leaves the sender
    // unconnected, before a message exists.
    EXPECT_EQ(m.Connect(), 1);
    EXPECT_EQ(m.lastError, kMailErrLogin);
    EXPECT_EQ(m.connected, 0);
}

TEST_F(MailSenderTest, LongAsciiLinesAreTransferEncoded)
{
    MailSender m;
    m.Init();
    // No Connect is made, since rendering needs no session. The body has 1000 characters, two more
    // than a line may hold, so the ASCII one needs an encoding as well.
    for (bool nonAscii : {false, true}) {
        std::string body(1000, 'x');
        // Replaces two letters by the two bytes of one UTF-8 character, which keeps the text valid
        // and its length at 1000.
        if (nonAscii) body[500] = '\xc3', body[501] = '\xa9';
        ASSERT_EQ(m.BeginMessage("long"), 0);
        ASSERT_EQ(m.SetFrom("", "a@example.test"), 0);
        ASSERT_EQ(m.AddTo("b@example.test"), 0);
        ASSERT_EQ(m.SetTextBody(MailText(body.data(), body.size())), 0);
        TextBuffer out = {};
        ASSERT_EQ(m.RenderMessageData(&out), 0);
        std::string data(out.CStr(), out.length);
        out.Release();
        EXPECT_LE(LongestLine(data), 998u);
        EXPECT_NE(data.find("Content-Transfer-Encoding:"), std::string::npos);
        GMimeMessage* parsed = ParseMessage(data);
        ASSERT_NE(parsed, nullptr);
        GMimeTextPart* part = GMIME_TEXT_PART(g_mime_message_get_mime_part(parsed));
        char* text = g_mime_text_part_get_text(part);
        std::string decoded = text;
        // A rendered text may end with an added line break, which is taken off before the
        // comparison with the body.
        if (decoded.size() >= 2 && decoded.compare(decoded.size() - 2, 2, "\r\n") == 0)
            decoded.resize(decoded.size() - 2);
        EXPECT_EQ(decoded, body);
        g_free(text);
        g_object_unref(parsed);
    }
    // A short ASCII body stays as it is.
    ASSERT_EQ(m.BeginMessage("short"), 0);
    ASSERT_EQ(m.SetFrom("", "a@example.test"), 0);
    ASSERT_EQ(m.SetTextBody("short line"), 0);
    TextBuffer out = {};
    ASSERT_EQ(m.RenderMessageData(&out), 0);
    // The words follow the blank line directly, so the short text was written as it is and not in
    // base64.
    EXPECT_NE(std::string(out.CStr()).find("\r\n\r\nshort line"), std::string::npos);
    out.Release();
}

TEST_F(MailSenderTest, ContentIdsMediaTypesAndSmallRefusals)
{
    struct {
        const char* id;
        int valid;
    } ids[] = {{"a_b@host.example", 1},
               {"abc@x", 1},
               {"a@b_c", 0},
               {"@abc", 0},
               {"abc@", 0},
               {"a@b@c", 0},
               {"ab", 0},
               {"a b@c", 0},
               {"ä@b.c", 0},
               {"a@b!", 0}};
    // An id needs exactly one at sign with something on both sides. An underscore is accepted
    // before it but not after it, and blanks and non-ASCII letters are refused.
    for (const auto& c : ids) EXPECT_EQ(IsValidContentId(c.id), c.valid) << c.id;
    // "@b.c" adds 4 characters, so these ids have 250 and 251, the last accepted length and the
    // first refused.
    std::string long250 = std::string(246, 'a') + "@b.c", long251 = std::string(247, 'a') + "@b.c";
    EXPECT_EQ(IsValidContentId(long250.c_str()), 1);
    EXPECT_EQ(IsValidContentId(long251.c_str()), 0);

    MailSender m;
    m.Init();
    EXPECT_EQ(m.Send(), 1) << "no session, no message";
    ASSERT_EQ(m.BeginMessage("s"), 0);
    struct {
        const char* type;
        int rc;
    } types[] = {{"image/png", 0}, {"image/", 1}, {"/png", 1}, {"image/png/x", 1}, {"image/.png", 1}, {"imagepng", 1}};
    std::string png = Png('a');
    // A type needs exactly one slash with a name on each side, and the second name may not begin
    // with a dot.
    for (const auto& t : types)
        EXPECT_EQ(m.AddInlinePart("p.png", "x@y.z", t.type, png.data(), png.size()), t.rc) << t.type;
    EXPECT_EQ(m.AddInlinePart("bad\tname.png", "x@y.z", "image/png", png.data(), png.size()), 1);
    EXPECT_EQ(m.AddInlinePart("p.png", "x@y.z", "image/png", png.data(), 0), 1);
    EXPECT_EQ(m.AddTo(""), 1);
    EXPECT_EQ(m.SetTextBody(""), 1);
    ASSERT_EQ(m.SetFrom("", "a@example.test"), 0);
    // Received ids too long for one header line are left out; the message still goes.
    std::string longId = std::string(990, 'i') + "@x.test", fitting = std::string(970, 'f') + "@x.test";
    // 990 letters and "@x.test" make 997, and the angle brackets bring that to 999, one over the
    // line limit. The fitting id comes to 979 with its brackets and has room on a folded line of
    // its own.
    EXPECT_EQ(m.SetInReplyTo(longId.c_str()), 1);
    EXPECT_EQ(m.AddReference(longId.c_str()), 1);
    EXPECT_EQ(m.AddReference(fitting.c_str()), 0);
    EXPECT_EQ(m.AddReference("short@x.test"), 0);
    TextBuffer out = {};
    // Rendering succeeds although several values were refused above; each of them is simply
    // missing from the message.
    ASSERT_EQ(m.RenderMessageData(&out), 0);
    std::string data(out.CStr(), out.length);
    EXPECT_EQ(data.find("\r\nTo:"), std::string::npos) << "an empty To added nothing";
    EXPECT_EQ(data.find("iiii"), std::string::npos);
    EXPECT_NE(data.find(fitting), std::string::npos);
    EXPECT_LE(LongestLine(data), 998u);
    out.Release();
}

TEST_F(MailSenderTest, InjectedHeaderValuesAreRefusedAndNothingIsSent)
{
    MailSender m;
    Configure(&m, g_sinks->startTls, 2);
    ASSERT_EQ(m.Connect(), 0);
    // The last value holds a zero byte, so its length is given, and MailText below is also built
    // with a length. Passed as a C string it would end after the "x".
    const std::string bad[] = {std::string("x\r\nBcc: evil@example.test"), std::string("x\nX-Evil: 1"),
                               std::string("x\rX-Evil: 1"), std::string("x\0y", 3)};
    enum Field {
        kSubject,
        kName,
        kFrom,
        kId,
        kInReplyTo,
        kReference,
        kTo,
        kCc,
        kBcc,
        kHeader,
        kFieldCount
    };
    int tried = 0;
    for (int field = 0; field < kFieldCount; field++) {
        std::vector<std::string> values(std::begin(bad), std::end(bad));
        // Address fields get their own values: trailing line breaks, a zero byte, two addresses in
        // one and an address with a name. The length 16 counts the 14 characters of the address,
        // the zero and the "b".
        if (field == kFrom || field == kTo || field == kCc || field == kBcc) {
            values = {"a@example.test\r\n", "a@example.test\n", std::string("a@example.test\0b", 16),
                      "a@b.test, c@d.test", "Name <a@b.test>",  "a@b.test c@d.test"};
        }
        // Once wrapped in angle brackets, the first of these would read as two ids.
        if (field == kId || field == kInReplyTo || field == kReference) {
            values.push_back("id@x> <other@y");
            values.push_back("id with blank@x");
        }
        for (const std::string& v : values) {
            SCOPED_TRACE(std::to_string(field) + ": " + v);
            MailText t(v.data(), v.size());
            int rc = m.BeginMessage(field == kSubject ? t : MailText("ok"));
            if (field != kSubject) {
                ASSERT_EQ(rc, 0);
                // The product turns the condition into the int 1 or 0 that SetFrom returns:
                // refused when either the name or the address is the value under test.
                ASSERT_EQ(m.SetFrom(field == kName ? t : MailText("Name"),
                                    field == kFrom ? t : MailText("from@example.test")),
                          1 * (field == kName || field == kFrom));
            } else {
                EXPECT_EQ(rc, 1);
                // The message goes on being filled after its subject was refused, to show that the
                // refusal lasts until Send.
                m.SetFrom("Name", "from@example.test");
            }
            if (field == kId) {
                EXPECT_EQ(m.SetMessageId(t), 1);
            }
            if (field == kInReplyTo) {
                EXPECT_EQ(m.SetInReplyTo(t), 1);
            }
            if (field == kReference) {
                EXPECT_EQ(m.AddReference(t), 1);
            }
            if (field == kTo) {
                EXPECT_EQ(m.AddTo(t), 1);
            }
            if (field == kCc) {
                EXPECT_EQ(m.AddCc(t), 1);
            }
            if (field == kBcc) {
                EXPECT_EQ(m.AddBcc(t), 1);
            }
            if (field == kHeader) {
                EXPECT_EQ(m.SetHeader("X-Helvn-Note", t), 1);
            }
            // For the other fields a valid recipient is added, so a missing one cannot be the
            // reason why Send fails.
            if (field != kTo) m.AddTo("to@example.test");
            m.SetTextBody("body");
            EXPECT_EQ(m.Send(), 1);
            // One refused value is enough: Send fails although the valid values set after it were
            // accepted. The next BeginMessage starts afresh.
            EXPECT_EQ(m.lastError, kMailErrRefusedInput);
            tried++;
        }
    }
    // Four address fields with 6 values, three id fields with 6 and three other fields with 4 make
    // 54 tries; the bound catches a loop that quietly does little.
    EXPECT_GT(tried, 40);
    EXPECT_TRUE(g_sinks->startTls.Messages().empty());
    // Control bytes blanked by the caller make a sendable subject and name.
    std::string subject = "Broken\r\nsubject\0!";
    // The bytes are overwritten in place, so the string keeps its size and the same length is
    // passed on.
    BlankControlBytes(&subject[0], static_cast<int32_t>(subject.size()));
    ASSERT_EQ(m.BeginMessage(MailText(subject.data(), subject.size())), 0);
    ASSERT_EQ(m.SetFrom("Name", "from@example.test"), 0);
    ASSERT_EQ(m.AddTo("to@example.test"), 0);
    ASSERT_EQ(m.SetTextBody("body"), 0);
    // The same sender delivers a message after all those refusals, so they did not make it
    // unusable.
    EXPECT_EQ(m.Send(), 0);
    EXPECT_EQ(g_sinks->startTls.Messages().size(), 1u);
}

TEST_F(MailSenderTest, BadCertificatesAndMissingStartTlsSendNoCredentials)
{
    struct Case {
        const char* name;
        int kind;  // 0 another name, 1 self-signed, 2 expired
    } cases[] = {{"another name", 0}, {"self-signed", 1}, {"expired", 2}};
    for (const Case& c : cases) {
        for (SmtpSink::Mode mode : {SmtpSink::kStartTls, SmtpSink::kTls}) {
            SCOPED_TRACE(std::string(c.name) + (mode == SmtpSink::kTls ? " tls" : " starttls"));
            hvtest::MailLogCapture log;
            std::string address = hvtest::PickLoopbackAddress({});
            hvtest::TestCertificate cert;
            // Kind and mode go into the name so that each certificate of the six runs has a name
            // of its own.
            std::string error, certName = std::string("bad") + std::to_string(c.kind) + std::to_string(mode);
            // Each certificate has one thing wrong: the first is issued by the known authority but
            // for another name, the second has the right address but no authority behind it, and
            // the third is right except that it has expired.
            bool made = c.kind == 0   ? g_sinks->ca.Issue(certName, "DNS:other.example.test", false, &cert, &error)
                        : c.kind == 1 ? g_sinks->ca.SelfSigned(certName, "IP:" + address, &cert, &error)
                                      : g_sinks->ca.Issue(certName, "IP:" + address, true, &cert, &error);
            ASSERT_TRUE(made) << error;
            SmtpSink sink;
            ASSERT_TRUE(sink.Start(mode, cert.certFile, cert.keyFile, address, &error)) << error;
            // Connects twice with new senders to the same address; both fail, yet the log count
            // below stays at one.
            for (int attempt = 0; attempt < 2; attempt++) {
                MailSender m;
                Configure(&m, sink, mode == SmtpSink::kTls ? 1 : 2);
                EXPECT_EQ(m.Connect(), 1);
                EXPECT_EQ(m.lastError, kMailErrCertificate);
            }
            // No AUTH in the sink's log means that the sender gave up before offering the
            // password.
            EXPECT_EQ(sink.Log().find("AUTH"), std::string::npos) << sink.Log();
            EXPECT_EQ(log.Count("did not prove its identity"), 1);
        }
    }
    MailSender m;
    // This sink offers no STARTTLS while the sender demands it, so Connect must fail and not go on
    // in clear text.
    Configure(&m, g_sinks->plain, 2);
    EXPECT_EQ(m.Connect(), 1);
    EXPECT_EQ(m.lastError, kMailErrNoStartTls);
}

TEST(MailIds, MessageIdsAndReplySubjects)
{
    TextBuffer out = {};
    // The domain comes from what follows the at sign in the address. An address without one, or an
    // empty one, gets the fixed domain instead, as the next two calls show.
    ASSERT_EQ(FormatReplyMessageId(12, 34, 1700000000, "desk@help.example.test", &out), 0);
    EXPECT_STREQ(out.CStr(), "hv.12.34.1700000000@help.example.test");
    ASSERT_EQ(FormatConfirmationMessageId(12, 1700000000, "desk", &out), 0);
    EXPECT_STREQ(out.CStr(), "hv.12.0.1700000000.c@" HV_MAIL_PSEUDO_DOMAIN);
    ASSERT_EQ(FormatTranscriptMessageId(12, 1700000000, "", &out), 0);
    EXPECT_STREQ(out.CStr(), "hv.12.0.1700000000.t@" HV_MAIL_PSEUDO_DOMAIN);
    EXPECT_EQ(strlen(HV_MAIL_PSEUDO_DOMAIN), 11u);
    std::string longDomain = "a@" + std::string(300, 'd');
    ASSERT_EQ(FormatReplyMessageId(18446744073709551615ull, 18446744073709551615ull, 9223372036854775807ll,
                                   longDomain.c_str(), &out),
              0);
    // The largest numbers have 20, 20 and 19 digits; with "hv." and two dots that is 64, and the
    // at sign makes 65. So 254 of the 300 domain characters remain.
    EXPECT_EQ(out.length, 319);

    std::string subject = std::string(298, 's') + "é";  // the 2-byte character would end at byte 300
    // Byte 299 would be the first half of the two-byte character, so the whole character is
    // dropped and the 298 letters before it stay.
    ASSERT_EQ(FormatReplySubject(subject.c_str(), "T-1", &out), 0);
    EXPECT_EQ(std::string(out.CStr()), "Re: " + std::string(298, 's') + " [T-1]");
    ASSERT_EQ(FormatReplySubject("Printer", "T-2", &out), 0);
    EXPECT_STREQ(out.CStr(), "Re: Printer [T-2]");
    out.Release();
}

// Local time of a UTC moment in a zone, as the offset GmtOffsetSeconds gives.
TEST(GmtOffset, ZonesAcrossTheYear)
{
    struct Case {
        const char* zone;
        int year, month, day, hour;  // UTC
        long expected;
    } cases[] = {
        {"UTC", 2026, 7, 1, 12, 0},
        {"Europe/Helsinki", 2026, 1, 15, 12, 7200},
        {"Europe/Helsinki", 2026, 7, 15, 12, 10800},
        {"America/New_York", 2026, 1, 15, 12, -18000},
        {"America/New_York", 2026, 1, 1, 2, -18000},  // local day behind, across the year end
        {"Asia/Kolkata", 2026, 3, 1, 20, 19800},      // local day ahead
        {"Pacific/Chatham", 2026, 7, 1, 12, 45900},
        {"Pacific/Kiritimati", 2025, 12, 31, 11, 50400},  // local 1 January
        {"Pacific/Kiritimati", 2026, 6, 30, 12, 50400},
    };
    const char* savedTz = getenv("TZ");
    std::string saved = savedTz ? savedTz : "";
    // Expected values are seconds east of UTC: Chatham in July is 12 hours 45 minutes, or 45900.
    // On 1 January at 2:00 UTC New York is still at 21:00 on 31 December, so the local year
    // differs from the UTC one and a difference of plain day numbers would go wrong.
    for (const Case& c : cases) {
        setenv("TZ", c.zone, 1);
        tzset();
        struct tm t = {};
        t.tm_year = c.year - 1900;
        t.tm_mon = c.month - 1;
        t.tm_mday = c.day;
        t.tm_hour = c.hour;
        // timegm reads the fields as UTC whatever zone is set; mktime would apply the zone under
        // test and shift the moment.
        time_t when = timegm(&t);
        EXPECT_EQ(GmtOffsetSeconds(when), c.expected) << c.zone << " " << c.year << "-" << c.month << "-" << c.day;
    }
    // Restores the zone after the last case, so that later tests do not run in Kiritimati time.
    if (saved.empty())
        unsetenv("TZ");
    else
        setenv("TZ", saved.c_str(), 1);
    tzset();
}

}  // namespace
