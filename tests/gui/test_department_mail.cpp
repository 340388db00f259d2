// The department mail tests against a private Dovecot and SMTP sink (the model
// without a window), and the three mail tabs drawn headless: what greys out,
// which edits empty an old result, result colours and the progress label.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/hv_sealing.h"
#include "guisource/hv_panel_theme.h"
#include "guisource/panel/hv_department_tabs.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "mail/hv_fetched_message.h"
#include "mail/hv_mail_sender.h"
#include "mail/hv_mail_stream.h"
#include "mail/hv_message_parts.h"
#include "tests/gui/hv_gui_test_frame.h"
#include "tests/gui/hv_panel_harness.h"
#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_dovecot_server.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_loopback_address.h"
#include "tests/support/hv_smtp_sink.h"
#include "tests/support/hv_test_ca.h"

namespace {

using hvtest::SmtpSink;

// One Dovecot with a certificate of the test CA, and a second CA that
// vouches for nothing the servers show.
struct Mailroom {
    // Members are destroyed in reverse order, so the server goes first and this folder last, after
    // the CAs that were created beneath it.
    hvtest::DbuTestFolder folder;
    hvtest::TestCa ca, otherCa;
    hvtest::DovecotServer dovecot;
    std::string error;
    // Becomes true only when both CAs, the certificate and the server start have succeeded. SetUp
    // asserts it and prints the error otherwise.
    bool ok = false;
};
// Shared by all tests of the MailTests suite, because starting a server for each one would be
// slow. It stays null where Dovecot is unavailable, so SetUp skips before it looks at the room.
Mailroom* g_room = nullptr;

// These texts are compared whole, so a change of wording in the model must be repeated here. This
// one is expected from both the mailbox test and the SMTP test.
const char kAuthFailed[] = "Failed: authentication failed (user name or password rejected)";
const char kConnectFailed[] = "Failed: connection failed (host/port unreachable, or the server closed the connection)";
const char kStoredUnreadable[] = "Failed: the stored password could not be read - type it again";

// Copies into a fixed field. A value that is too long is cut to size - 1 characters and the field
// stays terminated; the "%s" keeps percent signs in the value literal.
void Put(char* field, size_t size, const std::string& value)
{
    snprintf(field, size, "%s", value.c_str());
}
// Works only on real arrays. On a pointer, sizeof would give the pointer's size and the value
// would be cut after a few characters.
#define PUT(field, value) Put(field, sizeof field, value)

// The sealed text of a password, as the department store keeps it.
std::string Sealed(const std::string& password)
{
    TextBuffer t;
    t.Init();
    t.Assign(password.data(), (int32_t)password.size());
    // Sealing replaces the plain text in the buffer, so the text read below is already the sealed
    // form.
    EXPECT_EQ(SealSecret(&t), 0);
    std::string out = t.CStr();
    // The cast matters because tolower is undefined for negative char values.
    for (char& c : out) c = (char)tolower((unsigned char)c);
    t.Release();
    return out;
}

// Moves on by one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

class MailTests : public ::testing::Test {
protected:
    // Builds the room once for the suite. A failure is not reported here but left in ok and error,
    // which SetUp checks before each test.
    static void SetUpTestSuite()
    {
        if (g_room || !hvtest::DovecotAvailable()) return;
        g_room = new Mailroom();
        // The address is chosen for the four standard ports, since the rows with no usable port
        // expect the server to answer on the protocol's default one.
        const std::string address = hvtest::PickLoopbackAddress({143, 993, 110, 995});
        hvtest::TestCertificate cert;
        hvtest::DovecotOptions options;
        options.address = address;
        const std::string other = g_room->folder.Path() + "/other";
        // The second CA gets a directory of its own, which keeps its files apart from those of the
        // first.
        mkdir(other.c_str(), 0700);
        // The chain stops at the first failure, so error describes the step that broke. The
        // certificate names the address as an IP entry because the tests connect by address, not
        // by host name.
        g_room->ok = g_room->ca.Create(g_room->folder.Path(), &g_room->error) &&
                     g_room->otherCa.Create(other, &g_room->error) &&
                     g_room->ca.Issue("mailhost", "IP:" + address, false, &cert, &g_room->error);
        if (g_room->ok) {
            options.certFile = cert.certFile;
            options.keyFile = cert.keyFile;
            g_room->ok = g_room->dovecot.Start(options, &g_room->error);
        }
    }
    static void TearDownTestSuite()
    {
        delete g_room;
        g_room = nullptr;
    }
    void SetUp() override
    {
        // Has to come before the assertion below: without Dovecot there is no room, and the tests
        // should be skipped rather than fail.
        if (!hvtest::DovecotAvailable()) GTEST_SKIP() << "dovecot absent (or not root)";
        ASSERT_TRUE(g_room && g_room->ok) << (g_room ? g_room->error : "");
        setenv(HV_MAIL_CA_FILE_ENV, g_room->ca.CaFile().c_str(), 1);
        m.Init();
        // A null department opens the editor on a new one. The pointer e refers to a member of m,
        // so it stays usable for the whole test.
        m.LoadDepartmentIntoEditor(nullptr);
        e = &m.department;
    }
    void TearDown() override
    {
        // The seal key and the environment variable belong to the whole process. Both are put back
        // here so that a test which changed them and left early does not affect the next.
        ResetSealKeyToDefault();
        m.Release();
        unsetenv(HV_MAIL_CA_FILE_ENV);
    }
    const hvtest::DovecotServer& Dovecot() { return g_room->dovecot; }
    // The server's log once it stopped growing for a second (its processes
    // write late), or after a minute.
    std::string SettledLog()
    {
        std::string last = Dovecot().Log();
        // Four equal readings in a row, 250 ms apart, make the quiet second, and any change starts
        // the count again at 0. The limit of 240 readings gives the minute.
        for (int i = 0, still = 0; i < 240 && still < 4; i++) {
            usleep(250 * 1000);
            std::string now = Dovecot().Log();
            still = now == last ? still + 1 : 0;
            last = now;
        }
        return last;
    }
    // Always fills in the room's address and user, so a test that wants another server must
    // overwrite retrieveAddr afterwards. An empty password leaves the typed field empty, which
    // makes the model turn to the stored one.
    void Mailbox(int64_t port, int method, const std::string& password)
    {
        PUT(e->retrieveAddr, Dovecot().Address());
        PUT(e->retrieveUser, Dovecot().User());
        PUT(e->retrievePassword, password);
        e->retrievePort = port;
        e->retrieveMethod = method;
    }
    // Starts a sink on the room's address and points the sending fields at it.
    void Sending(SmtpSink* sink, const char* user, const char* password, int method = 0)
    {
        std::string error;
        // A fatal assertion leaves only this helper, not the test that called it. The sink speaks
        // plain SMTP without TLS, which the STARTTLS refusal row relies on.
        ASSERT_TRUE(sink->Start(SmtpSink::kPlain, "", "", Dovecot().Address(), &error)) << error;
        PUT(e->sendAddr, sink->Address());
        e->sendPort = sink->Port();
        e->sendMethod = method;
        PUT(e->sendUser, user);
        PUT(e->sendPassword, password);
        PUT(e->sendEmail, "help@example.test");
        PUT(e->sendName, "Support");
        PUT(e->testRecipient, "bob@example.test");
        PUT(e->name, "Sales");
    }
    PanelModel m;
    DepartmentEditor* e = nullptr;
};

TEST_F(MailTests, MailboxProtocolsAndMethodsEachSignIn)
{
    const std::string a = Dovecot().Address();
    // The port picks the protocol: 143 and 993 give IMAP, 110 and 995 give POP3. Port 0 and the
    // impossible 70000 both fall back to POP3 on its default port, and the result then says so
    // instead of printing a number. Methods 0, 1 and 2 are Basic, SSL and TLS.
    struct Row {
        int64_t port;
        int method;
        std::string line;
    } rows[] = {
        {143, 2, "Connected and signed in - IMAP over TLS (" + a + ":143)"},
        {993, 1, "Connected and signed in - IMAP over SSL (" + a + ":993)"},
        {110, 0, "Connected and signed in - POP3 over Basic (" + a + ":110)"},
        {995, 1, "Connected and signed in - POP3 over SSL (" + a + ":995)"},
        {0, 0, "Connected and signed in - POP3 over Basic (" + a + ", default port)"},
        {70000, 0, "Connected and signed in - POP3 over Basic (" + a + ", default port)"},
        {0, 1, "Connected and signed in - POP3 over SSL (" + a + ", default port)"},
    };
    for (const Row& row : rows) {
        Mailbox(row.port, row.method, Dovecot().Password());
        // The call returns with the outcome already written to mailboxTestResult, so no waiting is
        // needed.
        m.TestMailbox();
        EXPECT_EQ(std::string(e->mailboxTestResult), row.line) << row.port;
    }
}

TEST_F(MailTests, MailboxFailuresNameTheirCause)
{
    Mailbox(143, 0, "wrong");
    m.TestMailbox();
    EXPECT_STREQ(e->mailboxTestResult, kAuthFailed);
    Mailbox(110, 0, "");  // neither typed nor stored: no password at all
    m.TestMailbox();
    EXPECT_STREQ(e->mailboxTestResult, kAuthFailed);

    // Method 1 starts TLS at once, but port 143 opens in plain text, so the handshake cannot
    // succeed and the result must blame the missing encryption, not the password.
    Mailbox(143, 1, Dovecot().Password());
    m.TestMailbox();
    EXPECT_STREQ(e->mailboxTestResult, "Failed: TLS not available (the server does not offer encryption on this port)");

    // Trusting another CA: refused before a password leaves.
    const int loginsBefore = Count(SettledLog(), "Login: ");
    setenv(HV_MAIL_CA_FILE_ENV, g_room->otherCa.CaFile().c_str(), 1);
    Mailbox(993, 1, Dovecot().Password());
    m.TestMailbox();
    EXPECT_STREQ(e->mailboxTestResult, "Failed: the server's TLS certificate was rejected");
    // The log is allowed to settle before both counts; otherwise a late line from an earlier
    // connection could look like a new sign-in.
    EXPECT_EQ(Count(SettledLog(), "Login: "), loginsBefore);
    setenv(HV_MAIL_CA_FILE_ENV, g_room->ca.CaFile().c_str(), 1);

    // A closed port, and a listener that takes the connection and never greets.
    const int closed = hvtest::FreeLoopbackPort();
    Mailbox(closed, 0, Dovecot().Password());
    // Must follow Mailbox, which has just set the room's address. The free port was found on this
    // loopback address.
    PUT(e->retrieveAddr, "127.0.0.1");
    m.TestMailbox();
    EXPECT_STREQ(e->mailboxTestResult, kConnectFailed);

    // The kernel completes connections from the listen queue even though accept is never called.
    // The client therefore connects and then waits for a greeting that does not come.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, (sockaddr*)&at, sizeof at), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    // The socket was bound to port 0, so the kernel chose the port and it has to be read back
    // before the model can be pointed at it.
    socklen_t length = sizeof at;
    getsockname(listener, (sockaddr*)&at, &length);
    // Shortens the wait for the silent server to one second. The outcome must read the same as for
    // the closed port.
    m.mailTestSeconds = 1;
    e->retrievePort = ntohs(at.sin_port);
    m.TestMailbox();
    EXPECT_STREQ(e->mailboxTestResult, kConnectFailed);
    close(listener);

    e->retrieveAddr[0] = 0;
    m.TestMailbox();
    EXPECT_STREQ(e->mailboxTestResult, "Failed: enter the server address first");
}

TEST_F(MailTests, StoredPasswordSignsInAndStaysSealed)
{
    Mailbox(110, 0, "");
    // The typed field is empty, so only the stored text can supply the password. Its sealed form
    // is kept for comparison after the test.
    const std::string sealed = Sealed(Dovecot().Password());
    e->channel.retrievepass.Assign(sealed.data(), (int32_t)sealed.size());
    m.TestMailbox();
    EXPECT_NE(std::string(e->mailboxTestResult).find("Connected and signed in - POP3 over Basic"), std::string::npos)
        << e->mailboxTestResult;
    // Built with the buffer's own length, so a change behind an embedded zero byte would show as
    // well. Opening the password for the sign-in must not write the plain text back into the
    // channel.
    EXPECT_EQ(std::string(e->channel.retrievepass.CStr(), (size_t)e->channel.retrievepass.Length()), sealed);

    // Sealed under another key: nothing reaches the server.
    unsigned char key[HV_SEALKEY_SIZE];
    // The text is sealed under this temporary key and the default key is restored before the model
    // reads it, so opening it must fail.
    memset(key, 7, sizeof key);
    SetSealKey(key);
    const std::string foreign = Sealed(Dovecot().Password());
    ResetSealKeyToDefault();
    e->channel.retrievepass.Assign(foreign.data(), (int32_t)foreign.size());
    // Counted by the sign-ins that name the user: the server may still be
    // writing the closing lines of earlier connections.
    const std::string named = "user=<" + Dovecot().User() + ">";
    const int attemptsBefore = Count(SettledLog(), named);
    m.TestMailbox();
    EXPECT_STREQ(e->mailboxTestResult, kStoredUnreadable);
    // An unchanged count shows that the model stopped before signing in, instead of sending an
    // empty or garbled password.
    EXPECT_EQ(Count(SettledLog(), named), attemptsBefore);
    EXPECT_EQ(std::string(e->channel.retrievepass.CStr()), foreign);

    // A typed password wins and stays in the editor.
    PUT(e->retrievePassword, Dovecot().Password());
    // The unreadable stored password is still in place here, so success proves that it is not
    // consulted once something has been typed.
    m.TestMailbox();
    EXPECT_NE(std::string(e->mailboxTestResult).find("Connected and signed in"), std::string::npos);
    EXPECT_EQ(std::string(e->retrievePassword), Dovecot().Password());

    // The same rule for the SMTP password.
    SmtpSink sink;
    // No password is typed, so the stored one decides: first the text under the foreign key, which
    // must fail before any connection, then one sealed under the current key.
    Sending(&sink, sink.User().c_str(), "");
    e->channel.sendpass.Assign(foreign.data(), (int32_t)foreign.size());
    m.TestOutgoingMail();
    EXPECT_STREQ(e->sendTestResult, kStoredUnreadable);
    EXPECT_EQ(Count(sink.Log(), "CONNECT"), 0);
    const std::string good = Sealed(sink.Password());
    e->channel.sendpass.Assign(good.data(), (int32_t)good.size());
    m.TestOutgoingMail();
    EXPECT_STREQ(e->sendTestResult, "Test message sent to bob@example.test");
    EXPECT_NE(sink.Log().find("AUTH PLAIN user=sender@example.test ok"), std::string::npos) << sink.Log();
}

TEST_F(MailTests, SendingRefusesEmptyFieldsInOrderWithoutConnecting)
{
    SmtpSink sink;
    Sending(&sink, "", "");
    const std::string server = e->sendAddr;
    const std::string recipient = e->testRecipient;
    // All three fields are emptied together and then refilled one at a time. Each message
    // therefore shows which check comes next: server address, recipient, sender.
    e->sendAddr[0] = e->testRecipient[0] = e->sendEmail[0] = 0;
    m.TestOutgoingMail();
    EXPECT_STREQ(e->sendTestResult, "Failed: enter the server address first");
    PUT(e->sendAddr, server);
    m.TestOutgoingMail();
    EXPECT_STREQ(e->sendTestResult, "Failed: enter an address to send the test message to");
    PUT(e->testRecipient, recipient);
    m.TestOutgoingMail();
    EXPECT_STREQ(e->sendTestResult, "Failed: enter the sender/reply email address first");
    // The sink was running all along, so an empty log means that the refusals happened before
    // connecting.
    EXPECT_EQ(Count(sink.Log(), "CONNECT"), 0);
}

TEST_F(MailTests, TestMessageReachesTheSink)
{
    const char* oldTz = getenv("TZ");
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    const std::string savedTz = oldTz ? oldTz : "";
    // A zone that is never at offset zero, so a Date header written in UTC by mistake would fail
    // the offset check further down.
    setenv("TZ", "Europe/Helsinki", 1);
    tzset();
    SmtpSink sink;
    Sending(&sink, sink.User().c_str(), sink.Password().c_str());
    // The accented letters are written as UTF-8 bytes. A hex escape runs on while hex digits
    // follow, so check the next character when changing such a name.
    PUT(e->name, "Ventes \xC3\x89t\xC3\xA9");  // a new department, never stored
    m.TestOutgoingMail();
    // Taken after sending, so the stamp in the message may be slightly older; the check below
    // allows five seconds either way.
    const time_t sent = time(nullptr);
    EXPECT_STREQ(e->sendTestResult, "Test message sent to bob@example.test");
    EXPECT_EQ(std::string(e->sendPassword), sink.Password());  // typed passwords stay
    std::vector<hvtest::SinkMessage> got = sink.Messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].mailFrom, "help@example.test");
    EXPECT_EQ(got[0].rcptTo, std::vector<std::string>{"bob@example.test"});

    FetchedMessage* msg = new FetchedMessage();
    // The buffer has to be initialised before it is assigned. The message is given up through
    // FreeFetchedMessage at the end.
    msg->raw.Init();
    msg->raw.Assign(got[0].data.data(), (int32_t)got[0].data.size());
    ASSERT_EQ(ParseFetchedMessage(msg), 0);
    TextBuffer text;
    text.Init();
    FetchedMessageSubject(msg, &text);
    EXPECT_STREQ(text.CStr(), "Helvane test message");
    // Success is 1 here and in DecodePartText, but 0 in ParseFetchedMessage. The same buffer
    // serves every call, each replacing the text before it.
    ASSERT_EQ(FetchedMessageHeaderValue(msg, "From", &text), 1);
    EXPECT_STREQ(text.CStr(), "Support <help@example.test>");
    MimePart* plain = FindTextPlainPart(MessageMainPart(msg));
    ASSERT_TRUE(plain);
    ASSERT_EQ(DecodePartText(plain, &text), 1);
    EXPECT_NE(std::string(text.CStr()).find("for the \"Ventes \xC3\x89t\xC3\xA9\" department."), std::string::npos)
        << text.CStr();
    ASSERT_EQ(FetchedMessageHeaderValue(msg, "Date", &text), 1);
    struct tm tm {};
    ASSERT_TRUE(strptime(text.CStr(), "%a, %d %b %Y %H:%M:%S %z", &tm)) << text.CStr();
    // Saved before timegm, which normalises the structure and may overwrite the offset.
    const long offset = tm.tm_gmtoff;
    // timegm reads the fields as UTC, so the offset is taken off again: 14:00 +0200 is first read
    // as 14:00 UTC, and minus 7200 seconds gives the true 12:00 UTC.
    const time_t stamped = timegm(&tm) - offset;
    EXPECT_LE(labs((long)(stamped - sent)), 5L) << text.CStr();
    EXPECT_EQ(offset, GmtOffsetSeconds(sent)) << text.CStr();
    text.Release();
    FreeFetchedMessage(msg);

    // A display name outside ASCII is encoded in the header.
    sink.ClearMessages();
    // The earlier message was cleared, so the count of one below refers to this one. In a header,
    // "=?" opens an encoded word, the standard form for text outside ASCII.
    PUT(e->sendName, "\xC3\x89quipe");
    m.TestOutgoingMail();
    got = sink.Messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].data.find("From: =?"), std::string::npos) << got[0].data.substr(0, 400);
    // An empty saved value stands for a variable that was not set, so it is removed again; tzset
    // then makes the C library take up the restored zone.
    if (savedTz.empty())
        unsetenv("TZ");
    else
        setenv("TZ", savedTz.c_str(), 1);
    tzset();
}

TEST_F(MailTests, SinkRefusalsGiveTheirCodes)
{
    // The first three rows fail around sign-in or encryption, the others at one later step each:
    // sender, recipient, message data and storage.
    struct Row {
        bool authRequired;
        SmtpSink::Refusal refusal;
        bool user;
        const char* password;
        int method;
        const char* line;
    } rows[] = {
        {true, SmtpSink::kRefuseNothing, false, "", 0,
         "Failed: the server requires authentication (set a user name and password)"},
        {false, SmtpSink::kRefuseNothing, true, "wrong", 0, kAuthFailed},
        {false, SmtpSink::kRefuseNothing, true, "sink-pass", 2, "Failed: STARTTLS not available on this server/port"},
        {false, SmtpSink::kRefuseMailFrom, false, "", 0, "Failed: sending not allowed for this account"},
        {false, SmtpSink::kRefuseRcpt, false, "", 0, "Failed: no valid recipient"},
        {false, SmtpSink::kRefuseData, false, "", 0, "Failed: server refused the message"},
        {false, SmtpSink::kRefuseStorage, false, "", 0, "Failed: server storage limit reached"},
    };
    for (const Row& row : rows) {
        // A new sink for each row keeps logs and refusals apart. Both settings are made before
        // Sending, which starts the sink.
        SmtpSink sink;
        sink.SetAuthRequired(row.authRequired);
        sink.SetRefusal(row.refusal);
        Sending(&sink, row.user ? sink.User().c_str() : "", row.password, row.method);
        m.TestOutgoingMail();
        EXPECT_STREQ(e->sendTestResult, row.line) << sink.Log();
        EXPECT_TRUE(sink.Messages().empty());
    }
}

TEST_F(MailTests, RecipientIsOneAddressAndCutInTheResult)
{
    SmtpSink sink;
    Sending(&sink, "", "");
    // A line break inside an address would begin a header line of its own, here a second
    // recipient. The whole value is refused; it is not cut at the break.
    PUT(e->testRecipient, "bob@x.test\r\nBcc: eve@x.test");
    m.TestOutgoingMail();
    EXPECT_STREQ(e->sendTestResult, "Failed: no valid recipient");
    PUT(e->sendEmail, "help@x.test\r\nBcc: eve@x.test");
    // The recipient is made valid again so that the refusal can only come from the sender field.
    PUT(e->testRecipient, "bob@x.test");
    m.TestOutgoingMail();
    EXPECT_STREQ(e->sendTestResult, "Failed: no sender address");
    EXPECT_TRUE(sink.Messages().empty());

    PUT(e->sendEmail, "help@example.test");
    // 293 letters and the 7 characters of "@x.test" make 300. The result shows the first 200, all
    // of them "b", but the message is still delivered.
    const std::string longer = std::string(293, 'b') + "@x.test";  // 300 characters
    PUT(e->testRecipient, longer);
    m.TestOutgoingMail();
    EXPECT_EQ(std::string(e->sendTestResult), "Test message sent to " + longer.substr(0, 200));
    ASSERT_EQ(sink.Messages().size(), 1u);
}

// Drawn for real under Xvfb: the Email Support tab with a success line, kept
// as a screenshot in the build tree.
TEST_F(MailTests, EmailSupportSuccessScreenshot)
{
    // The harness has its own session and model, so this test works on d below and not on the
    // fixture's e.
    PanelHarness h;
    ASSERT_EQ(h.Start(PanelHarness::DrawnOptions()), 0) << h.Error();
    h.Frames(3);
    ASSERT_EQ(h.Click("Configure Support System ..."), 0) << h.VisibleTexts();
    h.Frames(5);
    ASSERT_EQ(h.Click("New ..."), 0) << h.VisibleTexts();
    h.Frames(4);
    // Two steps on in the wizard lead to the Email Support tab.
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(h.Click("Next  >"), 0) << h.VisibleTexts();
        h.Frames(2);
    }
    DepartmentEditor* d = &h.session()->model.department;
    // Receiving must be on, or the tab greys its controls and the test button. The fields are set
    // directly in the model; only the password goes through the widget.
    d->isRetrieve = 1;
    PUT(d->retrieveAddr, Dovecot().Address());
    PUT(d->retrieveUser, Dovecot().User());
    d->retrievePort = 993;
    d->retrieveMethod = 1;
    h.Frames(2);
    ASSERT_EQ(h.Type("##mb_recvpassword", Dovecot().Password().c_str()), 0) << h.VisibleTexts();
    ASSERT_EQ(h.Click("Test Mailbox Connection"), 0) << h.VisibleTexts();
    h.Frames(3);
    ASSERT_TRUE(h.ShowsText("Connected and signed in - IMAP over SSL")) << h.VisibleTexts();
    EXPECT_FALSE(h.Screenshot("department_mail_support_connected").empty());
    EXPECT_TRUE(h.ShotSaved());
    EXPECT_FALSE(h.ShotFlat());
}

// ---- the tabs, drawn headless ----

class MailTabs : public GuiTest {
protected:
    void SetUp() override
    {
        // The base class goes first, because the theme and the drawing below build on what it sets
        // up.
        GuiTest::SetUp();
        InitPanelTheme();
        m.Init();
        // The priority must exist before the editor is loaded, so that the new department can pick
        // it up.
        PriorityRowNode* p = AppendPriorityRow(&m.copy.lists.priorityList);
        p->priorityid = 20;
        p->weight = 20;
        p->name.Assign("Medium", 6);
        m.LoadDepartmentIntoEditor(nullptr);
        e = &m.department;
        // Reads tab anew on every frame, so a test changes tabs by setting it and drawing again
        // before it looks for any widget.
        draw = [this] {
            ImGui::BeginChild("tab", ImVec2(780, 680));
            switch (tab) {
            case 0: DrawEmailSupportTab(&m); break;
            case 1: DrawEmailSendTab(&m); break;
            default: DrawAutoReplyTab(&m); break;
            }
            // Must be taken between BeginChild and EndChild, since the call returns the list of
            // the current window and the tab is drawn into the child's own.
            list = ImGui::GetWindowDrawList();
            ImGui::EndChild();
        };
    }
    void TearDown() override
    {
        m.Release();
        GuiTest::TearDown();
    }
    // By label or id; a test button also by the end of its id path, since
    // its label changes while it works.
    const UiProbeItem* Find(const char* kind, const char* text)
    {
        // Returns a pointer into probe.items, good only until that list changes, or null when
        // nothing matches. The fallback finds "###mb_testrecv" whatever the button's label says at
        // the moment.
        if (const UiProbeItem* item = probe.Find(kind, text)) return item;
        const std::string end = text;
        for (const UiProbeItem& item : probe.items)
            if (item.kind == kind && item.idPath.size() >= end.size() &&
                item.idPath.compare(item.idPath.size() - end.size(), end.size(), end) == 0)
                return &item;
        return nullptr;
    }
    void Click(const char* kind, const char* text)
    {
        // The position comes from a frame already drawn, so a test has to draw the tab once before
        // its first click.
        const UiProbeItem* item = Find(kind, text);
        ASSERT_TRUE(item) << text;
        ClickAt(item->min, item->max, draw);
    }
    // Clicks an input, types one character and leaves it.
    void TypeInto(const char* kind, const char* id)
    {
        // The character typed is a digit, so it counts as an edit in text inputs and number boxes
        // alike.
        Click(kind, id);
        ui.TypeText("7");
        Frame(draw);
    }
    bool DrawnInColor(ImVec4 color)
    {
        // Compares packed 32-bit colours exactly. One matching vertex is enough, and the vertices
        // are those of the last frame drawn.
        const ImU32 want = ImGui::ColorConvertFloat4ToU32(color);
        for (const ImDrawVert& v : list->VtxBuffer)
            if (v.col == want) return true;
        return false;
    }
    PanelModel m;
    DepartmentEditor* e = nullptr;
    int tab = 0;
    ImDrawList* list = nullptr;
    std::function<void()> draw;
};

TEST_F(MailTabs, ReceivingOffGreysTheMailboxControlsAndKeepsTheResult)
{
    e->isRetrieve = 1;
    Frame(draw);
    EXPECT_TRUE(Find("input", "##mb_recvusername")->enabled);
    snprintf(e->retrieveUser, sizeof e->retrieveUser, "sales");
    snprintf(e->mailboxTestResult, sizeof e->mailboxTestResult, "Failed: earlier");
    Click("checkbox", "Receive support requests by email");
    EXPECT_EQ(e->isRetrieve, 0);
    // The click changed the flag; another frame is needed before the probe shows the greyed state.
    Frame(draw);
    for (const char* id : {"##prisel", "##mb_recvusername", "##mb_recvpassword", "##rconnsel", "##mb_recvip"}) {
        // The list mixes text inputs and combos, so both kinds are tried for each id.
        const UiProbeItem* item = probe.Find("input", id) ? probe.Find("input", id) : probe.Find("combo", id);
        ASSERT_TRUE(item) << id;
        EXPECT_FALSE(item->enabled) << id;
    }
    const UiProbeItem* button = Find("button", "###mb_testrecv");
    EXPECT_FALSE(button->enabled);
    // Resting on the middle of the disabled button brings up the hint that explains why it is off.
    ui.MoveMouse((button->min.x + button->max.x) / 2, (button->min.y + button->max.y) / 2);
    Frame(draw);
    EXPECT_TRUE(Find("text", "Turn on \"Receive support requests by email\" to test the mailbox."));
    EXPECT_STREQ(e->retrieveUser, "sales");
    EXPECT_TRUE(Find("text", "Failed: earlier"));
}

TEST_F(MailTabs, EditingAFieldEmptiesItsOldResult)
{
    e->isRetrieve = e->isSend = 1;
    Frame(draw);
    for (const char* id : {"##mb_recvusername", "##mb_recvpassword", "##mb_recvip", "##numberbox_rconnport"}) {
        // Filled again for each field, as the edit before has just emptied it. Without this the
        // later fields would pass unchecked.
        snprintf(e->mailboxTestResult, sizeof e->mailboxTestResult, "Connected");
        TypeInto(strstr(id, "numberbox") ? "number" : "input", id);
        EXPECT_STREQ(e->mailboxTestResult, "") << id;
    }
    snprintf(e->mailboxTestResult, sizeof e->mailboxTestResult, "Connected");
    Click("combo", "##rconnsel");
    Frames(2, draw);  // the list shows after its settling frame
    Click("item", "SSL");
    EXPECT_EQ(e->retrieveMethod, 1);
    EXPECT_STREQ(e->mailboxTestResult, "");
    tab = 1;
    // The sending widgets can be clicked only after they have been drawn once.
    Frame(draw);
    snprintf(e->sendTestResult, sizeof e->sendTestResult, "Test message sent to x");
    Click("combo", "##sconnsel");
    Frames(2, draw);
    Click("item", "TLS");
    EXPECT_EQ(e->sendMethod, 2);
    EXPECT_STREQ(e->sendTestResult, "");
    for (const char* id : {"##mb_replyemail", "##mb_sendername", "##mb_sendip", "##numberbox_sconnport",
                           "##mb_sendusername", "##mb_sendpassword", "##mb_sendtestto"}) {
        snprintf(e->sendTestResult, sizeof e->sendTestResult, "Test message sent to x");
        TypeInto(strstr(id, "numberbox") ? "number" : "input", id);
        EXPECT_STREQ(e->sendTestResult, "") << id;
    }
    // An edit of another tab's field leaves the result alone.
    snprintf(e->sendTestResult, sizeof e->sendTestResult, "Test message sent to x");
    // Frames drawn without any input must not empty the result either.
    Frames(2, draw);
    EXPECT_STREQ(e->sendTestResult, "Test message sent to x");
}

TEST_F(MailTabs, ResultColoursAndTheProgressLabel)
{
    e->isRetrieve = 1;
    snprintf(e->mailboxTestResult, sizeof e->mailboxTestResult, "Failed: somewhere");
    Frame(draw);
    // The amber of a failure, 176/108/0 as bytes. Below, a success must lose it and use the
    // theme's muted text colour.
    EXPECT_TRUE(DrawnInColor(ImVec4(176 / 255.0f, 108 / 255.0f, 0, 1)));
    snprintf(e->mailboxTestResult, sizeof e->mailboxTestResult, "Connected and signed in - somewhere");
    Frame(draw);
    EXPECT_FALSE(DrawnInColor(ImVec4(176 / 255.0f, 108 / 255.0f, 0, 1)));
    EXPECT_TRUE(DrawnInColor(ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]));

    // Pressed: "Testing ..." for exactly one frame, then the test has run.
    e->retrieveAddr[0] = 0;
    // The server address is empty, so the test ends at once without a connection and only the
    // timing of the label is examined.
    Click("button", "###mb_testrecv");
    std::vector<std::string> labels;
    for (int i = 0; i < 3; i++) {
        labels.push_back(Find("button", "###mb_testrecv")->label);
        Frame(draw);
    }
    // Each label was read before the next frame was drawn. The separators keep neighbouring labels
    // from joining into an extra match.
    EXPECT_EQ(Count(labels[0] + "|" + labels[1] + "|" + labels[2], "Testing ..."), 1);
    EXPECT_STREQ(e->mailboxTestResult, "Failed: enter the server address first");
    EXPECT_TRUE(DrawnInColor(ImVec4(176 / 255.0f, 108 / 255.0f, 0, 1)));

    tab = 1;
    e->isSend = 1;
    Frame(draw);
    Click("button", "###mb_sendtest");
    // The click only requests the send. This frame shows the working label, and the next one runs
    // the test and stores the result.
    Frame(draw);
    EXPECT_EQ(Find("button", "###mb_sendtest")->label, "Sending ...");
    Frame(draw);
    EXPECT_STREQ(e->sendTestResult, "Failed: enter the server address first");
}

TEST_F(MailTabs, PrioritiesMethodsAndTheRatingQuestion)
{
    e->isRetrieve = 1;
    // A method outside the list. Drawing the tab must show "Basic" and also correct the stored
    // value to 0.
    e->retrieveMethod = 5;
    Frame(draw);
    EXPECT_EQ(Find("combo", "##rconnsel")->value, "Basic");
    EXPECT_EQ(e->retrieveMethod, 0);
    EXPECT_EQ(Find("combo", "##prisel")->value, "Medium");
    // The only priority is switched off. The editor is loaded again to notice it, which also
    // resets its fields, so receiving has to be turned on once more.
    m.copy.lists.priorityList.first->isnotactive = 1;
    m.LoadDepartmentIntoEditor(nullptr);
    e->isRetrieve = 1;
    Frame(draw);
    EXPECT_TRUE(Find("text", "no priority levels are defined"));
    EXPECT_FALSE(Find("combo", "##prisel"));

    tab = 2;
    // The rating is ticked but closing notices are off. Both the checkbox and its question must be
    // greyed, because the request travels with that notice.
    e->isClose = 0;
    e->isRating = 1;
    Frame(draw);
    EXPECT_FALSE(Find("checkbox", "Request feedback and rating on request closure notification")->enabled);
    EXPECT_FALSE(Find("input", "##feedback_question")->enabled);
    e->isClose = 1;
    Frame(draw);
    EXPECT_TRUE(Find("input", "##feedback_question")->enabled);
    e->isConfirm = 0;
    Frame(draw);
    EXPECT_FALSE(Find("input", "##confirm_received_text")->enabled);
}

}  // namespace
