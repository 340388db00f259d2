// Mailbox sessions against a private Dovecot: listing, downloads, header-only
// reads, deletions and their end in every protocol and security, and the
// refusals that must happen before a password leaves.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "mail/hv_mail_errors.h"
#include "mail/hv_mail_stream.h"
#include "mail/hv_mailbox_session.h"
#include "tests/mail/hv_mail_test_log.h"
#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_dovecot_server.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_loopback_address.h"
#include "tests/support/hv_test_ca.h"

namespace {

using hvtest::DovecotServer;

// Members are destroyed in reverse order, so the server goes first, while the CA and the folder
// its certificate files live in still exist.
struct Mailroom {
    hvtest::DbuTestFolder folder;
    hvtest::TestCa ca;
    DovecotServer dovecot;
    // Text of the first setup step that failed; SetUp prints it in every test of the suite.
    std::string error;
    bool ok = false;
};

// Shared by all tests of one suite. The derived fixtures inherit the suite hooks, so each suite
// builds its own room and drops it at the end.
Mailroom* g_room = nullptr;

class MailboxSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Leaves g_room null when Dovecot is absent; SetUp then skips before it looks at the
        // pointer.
        if (g_room || !hvtest::DovecotAvailable()) return;
        g_room = new Mailroom();
        std::string address = hvtest::PickLoopbackAddress({143, 993, 110, 995});
        hvtest::TestCertificate cert;
        hvtest::DovecotOptions options;
        options.address = address;
        // The chain stops at the first failure, so error keeps that step's text. The certificate
        // is issued for the numeric address because Open connects by address, not by name.
        g_room->ok = g_room->ca.Create(g_room->folder.Path(), &g_room->error) &&
                     g_room->ca.Issue("mailhost", "IP:" + address, false, &cert, &g_room->error);
        if (g_room->ok) {
            options.certFile = cert.certFile;
            options.keyFile = cert.keyFile;
            g_room->ok = g_room->dovecot.Start(options, &g_room->error);
        }
        // setenv copies the string, so the temporary may die here. The final 1 overwrites the
        // value an earlier suite left, which names the CA file of a room already deleted.
        setenv(HV_MAIL_CA_FILE_ENV, g_room->ca.CaFile().c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        delete g_room;
        // Without the reset, the next suite's setup would see a non-null pointer, return early and
        // use the deleted room.
        g_room = nullptr;
    }
    void SetUp() override
    {
        if (!hvtest::DovecotAvailable()) GTEST_SKIP() << "dovecot absent (or not root)";
        // An ASSERT in SetUp keeps the test body from running, so the tests may use g_room
        // unchecked.
        ASSERT_TRUE(g_room && g_room->ok) << (g_room ? g_room->error : "");
    }
};

// Turns stored text into its wire form: "a\nb" (3 bytes) becomes "a\r\nb" (4). Input must have
// bare line feeds, since an existing CR LF would gain a second CR.
std::string Crlf(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::string MessageText(int i)
{
    std::string body;
    for (int line = 0; line < 40; line++)
        body += "Line " + std::to_string(line) + " of message " + std::to_string(i) + "\n";
    // POP3 doubles a leading dot in transit and the client must take it off again; these two lines
    // make the byte comparison fail if that goes wrong.
    body += ".a line that starts with a dot\n..and one with two\n";
    return "From: Sender " + std::to_string(i) + " <s" + std::to_string(i) +
           "@example.test>\n"
           "To: support@example.test\nSubject: message " +
           std::to_string(i) + "\nMessage-ID: <m" + std::to_string(i) + "@example.test>\n\n" + body;
}

// Sets up the session completely and returns the result of ConnectAndLogin, 0 for success. An
// empty password means the server's real one, so an empty password itself cannot be tested through
// here.
int Open(MailboxSession* s, const DovecotServer& server, int protocol, int security, const std::string& password = "")
{
    s->Init(protocol);
    s->SetHost(server.Address().c_str());
    s->SetUser(server.User().c_str());
    s->SetPassword(password.empty() ? server.Password().c_str() : password.c_str());
    s->SetPort(0);
    s->SetSecurity(security);
    s->SetPlainLogin();
    s->SetTimeLimit(10);
    return s->ConnectAndLogin();
}

// Empties the mailbox and delivers messages 1..n.
void Refill(int n)
{
    // POP3 applies deletions only when the session ends properly, so Close has to come before the
    // deliveries. Afterwards message i is number i in a fresh listing.
    MailboxSession s;
    ASSERT_EQ(Open(&s, g_room->dovecot, kMailboxPop3, 1), 0) << s.lastError;
    ASSERT_EQ(s.ListMessages(), 0);
    // Passes the listed number, which starts at 1, not the index i. The list must keep its entries
    // while messages are marked, or the loop would skip some.
    for (int i = 0; i < s.MessageCount(); i++) ASSERT_EQ(s.MarkDeleted(s.ListedMessage(i)->number), 0);
    s.Close();
    for (int i = 1; i <= n; i++) ASSERT_TRUE(g_room->dovecot.Deliver(MessageText(i)));
}

// Uses a session of its own, so the result shows what the server kept and not what an earlier
// session believes. EXPECT is used because ASSERT cannot return from a function with a result.
std::vector<std::string> ListUids(int protocol)
{
    MailboxSession s;
    EXPECT_EQ(Open(&s, g_room->dovecot, protocol, 1), 0);
    EXPECT_EQ(s.ListMessages(), 0);
    std::vector<std::string> uids;
    for (int i = 0; i < s.MessageCount(); i++) uids.push_back(s.ListedMessage(i)->uid);
    s.Close();
    return uids;
}

// Security 0 is clear text, 1 is TLS from the first byte, 2 is STARTTLS.
struct Mode {
    int protocol;
    int security;
};

class MailboxModes : public MailboxSessionTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(MailboxModes, ListFetchHeaderDeleteAndClose)
{
    const Mode mode = GetParam();
    Refill(5);
    std::vector<std::string> before = ListUids(mode.protocol);
    // Guards the indexing of before further down, up to before[4].
    ASSERT_EQ(before.size(), 5u);

    MailboxSession s;
    ASSERT_EQ(Open(&s, g_room->dovecot, mode.protocol, mode.security), 0) << s.lastError << "/" << s.libraryError;
    ASSERT_EQ(s.ListMessages(), 0);
    ASSERT_EQ(s.MessageCount(), 5);
    for (int i = 0; i < 5; i++) {
        const MailboxListEntry* e = s.ListedMessage(i);
        EXPECT_EQ(e->number, static_cast<uint32_t>(i + 1));
        // Sizes count CR LF line ends, hence the conversion before measuring.
        EXPECT_EQ(e->size, static_cast<int64_t>(Crlf(MessageText(i + 1)).size()));
        EXPECT_EQ(before[i], e->uid) << "unique ids are stable across sessions";
        EXPECT_NE(e->uid[0], '\0');
    }

    int64_t size = 0;
    // The session keeps the fetched message in its own list until ReleaseMessage; the count goes
    // from 1 back to 0.
    FetchedMessage* m = s.FetchMessage(3, &size);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(m->raw.CStr(), m->raw.length), Crlf(MessageText(3)));
    EXPECT_EQ(size, static_cast<int64_t>(Crlf(MessageText(3)).size()));
    EXPECT_EQ(s.fetched.count, 1);
    s.ReleaseMessage(m);
    EXPECT_EQ(s.fetched.count, 0);

    TextBuffer header = {};
    ASSERT_EQ(s.FetchMessageHeader(2, &header), 0);
    // Copies the bytes out first, because the buffer belongs to this test and is released on the
    // next line.
    std::string h(header.CStr(), header.length);
    header.Release();
    EXPECT_NE(h.find("Subject: message 2\r\n"), std::string::npos);
    EXPECT_EQ(h.find("Line 0"), std::string::npos) << "header only";

    EXPECT_EQ(s.MarkDeleted(1), 0);
    // Numbers do not shift after a mark: 4 still means the fourth message although 1 is already
    // marked. Messages 2, 3 and 5 remain, which are before[1], before[2] and before[4].
    EXPECT_EQ(s.MarkDeleted(4), 0);
    EXPECT_EQ(s.deletions, 2);
    s.Close();
    EXPECT_EQ(s.connected, 0);
    EXPECT_EQ(ListUids(mode.protocol), (std::vector<std::string>{before[1], before[2], before[4]}));
    if (mode.protocol == kMailboxImap) {
        EXPECT_EQ(g_room->dovecot.CurCount(), 3) << "the server has flagged them all";
        EXPECT_EQ(g_room->dovecot.SeenCount(), 0) << "a fetched message stays unread";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, MailboxModes,
                         ::testing::Values(Mode{kMailboxImap, 0}, Mode{kMailboxImap, 2}, Mode{kMailboxImap, 1},
                                           Mode{kMailboxPop3, 0}, Mode{kMailboxPop3, 2}, Mode{kMailboxPop3, 1}),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             // Builds names such as "ImapStartTls" for {kMailboxImap, 2}.
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // each name must be unique.
                             return std::string(info.param.protocol == kMailboxImap ? "Imap" : "Pop3") +
                                    (info.param.security == 0   ? "Clear"
                                     : info.param.security == 2 ? "StartTls"
                                                                : "Tls");
                         });

// In IMAP the \Deleted flag stays in the mailbox and an expunge removes every flagged message,
// whoever flagged it. A session that marked nothing must therefore end without one.
TEST_F(MailboxSessionTest, CloseWithoutDeletionsLeavesOtherClientsDeletedMessages)
{
    Refill(3);
    {
        // Another client flags message 2 \Deleted and goes without expunging.
        MailboxSession other;
        ASSERT_EQ(Open(&other, g_room->dovecot, kMailboxImap, 1), 0);
        ASSERT_EQ(other.MarkDeleted(2), 0);
    }
    MailboxSession s;
    ASSERT_EQ(Open(&s, g_room->dovecot, kMailboxImap, 1), 0);
    ASSERT_EQ(s.ListMessages(), 0);
    // Counts this session's own marks, not flags it finds in the mailbox.
    EXPECT_EQ(s.deletions, 0);
    s.Close();
    EXPECT_EQ(ListUids(kMailboxImap).size(), 3u);
}

// A POP3 server drops the marks of a session that ends without QUIT, so destroying the object must
// not send one.
TEST_F(MailboxSessionTest, Pop3SessionEndedWithoutQuitDeletesNothing)
{
    Refill(3);
    {
        MailboxSession s;
        ASSERT_EQ(Open(&s, g_room->dovecot, kMailboxPop3, 1), 0);
        ASSERT_EQ(s.ListMessages(), 0);
        ASSERT_EQ(s.MarkDeleted(1), 0);
        ASSERT_EQ(s.MarkDeleted(2), 0);
    }  // freed without Close: no QUIT
    EXPECT_EQ(ListUids(kMailboxPop3).size(), 3u);
}

TEST_F(MailboxSessionTest, EmptyMailboxListsNothingAndReconnectAppliesNoDeletions)
{
    Refill(0);
    for (int protocol : {kMailboxImap, kMailboxPop3}) {
        MailboxSession s;
        ASSERT_EQ(Open(&s, g_room->dovecot, protocol, 1), 0);
        EXPECT_EQ(s.ListMessages(), 0);
        EXPECT_EQ(s.MessageCount(), 0);
        // Number 1 is already out of range in an empty mailbox; the result is null, and a null
        // size pointer is accepted.
        EXPECT_EQ(s.FetchMessage(1, nullptr), nullptr);
        s.Close();
    }
    Refill(2);
    MailboxSession s;
    ASSERT_EQ(Open(&s, g_room->dovecot, kMailboxPop3, 1), 0);
    ASSERT_EQ(s.ListMessages(), 0);
    ASSERT_EQ(s.MarkDeleted(1), 0);
    ASSERT_EQ(s.ConnectAndLogin(), 0);  // a second connect cuts the first session
    // The mark on message 1 belonged to the cut session, so the counter starts again at 0 and the
    // following Close removes nothing.
    EXPECT_EQ(s.deletions, 0);
    s.Close();
    EXPECT_EQ(ListUids(kMailboxPop3).size(), 2u);
}

TEST_F(MailboxSessionTest, WrongPasswordFailsAndKeepsTheError)
{
    for (int protocol : {kMailboxImap, kMailboxPop3}) {
        MailboxSession s;
        EXPECT_EQ(Open(&s, g_room->dovecot, protocol, 1, "not-the-password"), 1);
        EXPECT_EQ(s.connected, 0);
        EXPECT_EQ(s.lastError, kMailErrLogin);
        EXPECT_NE(s.libraryError, 0);
        // Listing without a login is refused with 1.
        EXPECT_EQ(s.ListMessages(), 1);
    }
}

// Four logins, two rounds of two protocols, give two warnings. Every login uses a new session
// object, so the memory of past warnings must outlive the session. The suite's other logins to
// this server use TLS, so none of them uses up a warning first.
TEST_F(MailboxSessionTest, ClearTextLoginWarnsOncePerProtocolHostAndUser)
{
    hvtest::MailLogCapture log;
    for (int round = 0; round < 2; round++) {
        for (int protocol : {kMailboxImap, kMailboxPop3}) {
            MailboxSession s;
            ASSERT_EQ(Open(&s, g_room->dovecot, protocol, 0), 0);
            s.Close();
        }
    }
    EXPECT_EQ(log.Count("without encryption"), 2);
    EXPECT_EQ(log.Count("IMAP password"), 1);
    EXPECT_EQ(log.Count("POP3 password"), 1);
}

TEST_F(MailboxSessionTest, PortThatNeverGreetsFailsAfterTheLimit)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Connections are never taken from the queue, so the backlog has to hold all four attempts
    // made below.
    ASSERT_EQ(listen(fd, 4), 0);  // the kernel accepts; nobody ever answers
    // The bind used port 0, so the kernel chose one; this reads it back into a.
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    for (int protocol : {kMailboxImap, kMailboxPop3}) {
        for (int security : {0, 1}) {
            MailboxSession s;
            s.Init(protocol);
            s.SetHost("127.0.0.1");
            s.SetPort(ntohs(a.sin_port));
            s.SetSecurity(security);
            s.SetTimeLimit(1);
            EXPECT_EQ(s.ConnectAndLogin(), 1);
            // With security 0 the wait is for the greeting, with 1 for the TLS handshake; both
            // must end in the same error.
            EXPECT_EQ(s.lastError, kMailErrTimeout);
        }
    }
    close(fd);
}

// Servers whose certificate must be refused, and one that offers no TLS.
class MailboxRefusalTest : public MailboxSessionTest {};

TEST_F(MailboxRefusalTest, BadCertificatesAndMissingStartTlsSendNoCredentials)
{
    struct Case {
        const char* name;
        int kind;  // 0 another name, 1 self-signed, 2 expired, 3 no TLS at all
    } cases[] = {{"another name", 0}, {"self-signed", 1}, {"expired", 2}, {"no STARTTLS", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hvtest::MailLogCapture log;
        // A new address per case keeps clear of the suite's own server, which is still running,
        // and makes each case a new host for the once-per-host warning.
        std::string address = hvtest::PickLoopbackAddress({143, 993, 110, 995});
        hvtest::TestCertificate cert;
        std::string error;
        // Each certificate has one defect only: kind 0 comes from the trusted CA with the wrong
        // name, kind 2 has the right name but is expired. Kind 3 makes none and leaves the paths
        // empty.
        bool made = c.kind == 0   ? g_room->ca.Issue("other", "DNS:other.example.test", false, &cert, &error)
                    : c.kind == 1 ? g_room->ca.SelfSigned("selfsigned", "IP:" + address, &cert, &error)
                    : c.kind == 2 ? g_room->ca.Issue("expired", "IP:" + address, true, &cert, &error)
                                  : true;
        ASSERT_TRUE(made) << error;
        DovecotServer server;
        hvtest::DovecotOptions options;
        options.address = address;
        options.tls = c.kind != 3;
        options.certFile = cert.certFile;
        options.keyFile = cert.keyFile;
        ASSERT_TRUE(server.Start(options, &error)) << error;
        // Without TLS only security 2 is tried, as security 1 never asks for STARTTLS and could
        // not report its absence.
        std::vector<int> securities = c.kind == 3 ? std::vector<int>{2} : std::vector<int>{1, 2};
        for (int protocol : {kMailboxImap, kMailboxPop3}) {
            for (int security : securities) {
                MailboxSession s;
                EXPECT_EQ(Open(&s, server, protocol, security), 1);
                EXPECT_EQ(s.lastError, c.kind == 3 ? kMailErrNoStartTls : kMailErrCertificate)
                    << protocol << "/" << security;
            }
        }
        // Stopped before the log is read, so that nothing more can be added to it.
        server.Stop();
        std::string serverLog = server.Log();
        // Proof from the server's side: no password lookup, no finished login, and not even the
        // user name reached it.
        EXPECT_EQ(serverLog.find("passwd-file("), std::string::npos) << serverLog;
        EXPECT_EQ(serverLog.find("Login: user=<"), std::string::npos) << serverLog;
        EXPECT_EQ(serverLog.find(server.User()), std::string::npos) << serverLog;
        // Two protocols times two securities make four refusals but one warning; kind 3 shows no
        // certificate, so it gives none.
        EXPECT_EQ(log.Count("did not prove its identity"), c.kind == 3 ? 0 : 1) << "one WARN per host";
    }
}

}  // namespace
