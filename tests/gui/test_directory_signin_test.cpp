// The control panel's directory sign-in test against a private slapd on its
// own 127.0.0.N (389 and 636, the test CA): the logon-name rule with and
// without a suffix, the default ports, every reason of a failed test, hosts
// that would reach another server or a URL refused before any traffic, and
// the test password wiped after every case.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ldap.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "guisource/panelcore/hv_panel_model.h"
#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_loopback_address.h"
#include "tests/support/hv_slapd_server.h"
#include "tests/support/hv_test_ca.h"
#include "web/hv_directory_bind.h"

namespace {

// The cn value itself holds the @, so the entry's DN is what a logon name becomes once a suffix is
// joined to it. The empty line at the end closes the LDIF record.
const char kEntry[] =
    "dn: cn=alice@hv.test,dc=hv,dc=test\nobjectClass: person\ncn: alice@hv.test\nsn: A\nuserPassword: alice-pw\n\n";
const char kSuffix[] = "hv.test,dc=hv,dc=test";
const char kSucceeded[] = "Sign-in succeeded as cn=alice@hv.test,dc=hv,dc=test";

// A socket that accepts connections into its queue and never answers.
struct SilentListener {
    // Stays -1 until Open runs, so the destructor closes nothing for a listener that was never
    // opened.
    int fd = -1;
    int port = 0;
    // With wanted at 0 the kernel picks a free port, and getsockname reads it back into port. On
    // failure the socket stays in fd for the destructor to close.
    bool Open(const std::string& address, int wanted = 0)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)wanted);
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        // After listen the kernel completes TCP handshakes by itself, so a client connects and
        // then waits for an answer although accept is never called.
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) return false;
        socklen_t length = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
        return true;
    }
    // True when a connection waits in the queue.
    bool Reached()
    {
        pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, 100) > 0;
    }
    ~SilentListener()
    {
        if (fd >= 0) close(fd);
    }
};

// Every test gets a fresh model, CA and server. Test() drives the model through its editor fields
// alone, so a case covers the whole path from typed text to the result line.
class DirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must come before the skip: googletest runs TearDown for a skipped test too, and Release
        // needs a model that was initialised.
        m.Init();
        if (!hvtest::SlapdAvailable()) GTEST_SKIP() << "slapd is not installed";
        std::string error;
        ASSERT_TRUE(ca.Create(dir.Path(), &error)) << error;
        // The address has to be known before the certificate is issued, because the certificate
        // names it as its IP.
        address = hvtest::PickLoopbackAddress({389, 636});
        ASSERT_FALSE(address.empty());
        ASSERT_TRUE(ca.Issue("ldap", "IP:" + address, false, &cert, &error)) << error;
        setenv("LDAPTLS_CACERT", ca.CaFile().c_str(), 1);
        // The library reads the variable once per process; each test has its own CA.
        ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, ca.CaFile().c_str());
        m.LoadDirectorySignInIntoEditor();
    }
    void TearDown() override { m.Release(); }
    // Takes the certificate as an argument so that a test can stop the server and start it again
    // on the same address with one from another CA. The return value lets callers stop with an
    // ASSERT.
    bool StartSlapd(const hvtest::TestCertificate& c)
    {
        hvtest::SlapdOptions options;
        options.address = address;
        options.certFile = c.certFile;
        options.keyFile = c.keyFile;
        options.ldif = kEntry;
        std::string error;
        bool ok = slapd.Start(options, &error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }
    // Types the settings and the test account as the page would, runs the test.
    std::string Test(const std::string& host, int port, bool tls, const std::string& suffix, const std::string& user,
                     const char* password)
    {
        DirectorySignInEditor* e = &m.directorySignIn;
        snprintf(e->host, sizeof e->host, "%s", host.c_str());
        e->port = port;
        e->tls = tls;
        snprintf(e->upnSuffix, sizeof e->upnSuffix, "%s", suffix.c_str());
        snprintf(e->testUser, sizeof e->testUser, "%s", user.c_str());
        // Clears the bytes behind the new password as well, so any byte the check below finds was
        // left by this run.
        memset(e->testPassword, 0, sizeof e->testPassword);
        snprintf(e->testPassword, sizeof e->testPassword, "%s", password);
        m.TestDirectorySignIn();
        // Looks at every byte, since a buffer with only its first byte cleared would pass for an
        // empty string and still hold the rest.
        for (char c : e->testPassword) EXPECT_EQ(c, 0) << "test password left after " << user;
        // The flag and the text must agree; 17 is the length of "Sign-in succeeded".
        EXPECT_EQ(e->succeeded, strncmp(e->result, "Sign-in succeeded", 17) == 0 ? 1 : 0);
        return e->result;
    }
    PanelModel m;
    // Declared before ca and slapd and therefore destroyed after them, as the CA is created in
    // this folder.
    hvtest::DbuTestFolder dir;
    hvtest::TestCa ca;
    hvtest::TestCertificate cert;
    hvtest::SlapdServer slapd;
    std::string address;
};

TEST_F(DirectoryTest, LogonNamesAndDefaultPortsSignIn)
{
    ASSERT_TRUE(StartSlapd(cert));
    EXPECT_EQ(Test(address, 0, true, kSuffix, "cn=alice", "alice-pw"), kSucceeded);  // 636
    // A suffix typed with its own leading @ must give the same name, not one with two of them.
    EXPECT_EQ(Test(address, 0, true, std::string("@") + kSuffix, "cn=alice", "alice-pw"), kSucceeded);
    // An account that already contains an @ is used as typed, and the suffix is left out.
    EXPECT_EQ(Test(address, 0, true, "ignored.example", "cn=alice@hv.test,dc=hv,dc=test", "alice-pw"), kSucceeded);
    EXPECT_EQ(Test(address, 0, false, kSuffix, "cn=alice", "alice-pw"), kSucceeded);  // 389
    EXPECT_EQ(Test(address, 636, true, kSuffix, "cn=alice", "alice-pw"), kSucceeded);
    // A full test password buffer (255 characters and the NUL) reaches the bind whole.
    DirectorySignInEditor* e = &m.directorySignIn;
    // Host, port and account stay as the last Test() call set them, so only the password differs.
    // The fill covers the last byte too, so the buffer holds no NUL when the sign-in starts.
    memset(e->testPassword, 'x', sizeof e->testPassword);
    m.TestDirectorySignIn();
    EXPECT_STREQ(e->result, "Failed: invalid credentials");
    for (char c : e->testPassword) EXPECT_EQ(c, 0);
}

TEST_F(DirectoryTest, EveryReasonOfAFailedTest)
{
    ASSERT_TRUE(StartSlapd(cert));
    // The account field holds 255 characters; the suffix makes the logon name 513.
    const std::string longSuffix(513 - strlen("cn=alice@"), 's');
    // "cn=alice@" has 9 characters, so longSuffix has 504 and the name 513, which is refused.
    // Without its first character the suffix has 503, the name is 512, and the server itself
    // rejects the sign-in.
    struct Case {
        std::string host;
        int port;
        bool tls;
        std::string suffix;
        std::string user;
        const char* password;
        const char* result;
    } cases[] = {
        {address, 0, true, kSuffix, "cn=alice", "wrong", "Failed: invalid credentials"},
        {address, 0, true, kSuffix, "", "alice-pw", "Failed: enter an account name to test"},
        {"", 0, true, kSuffix, "cn=alice", "alice-pw", "Failed: no directory host configured"},
        {address, 0, true, kSuffix, "cn=alice", "", "Failed: empty password"},
        {address, 0, false, kSuffix, "cn=\talice", "alice-pw", "Failed: invalid login name"},
        {address, 0, false, longSuffix, "cn=alice", "alice-pw", "Failed: invalid login name"},
        {address, 0, false, longSuffix.substr(1), "cn=alice", "alice-pw", "Failed: invalid credentials"},  // 512
        {address, 70000, false, kSuffix, "cn=alice", "alice-pw", kSucceeded},  // out of range counts as 0
    };
    for (const Case& c : cases)
        EXPECT_EQ(Test(c.host, c.port, c.tls, c.suffix, c.user, c.password), c.result) << c.user << " @ " << c.host;

    // The server's certificate from another CA, and then no server at all.
    hvtest::TestCa other;
    // A separate folder keeps the second CA apart from the fixture's, which stays the only one the
    // client trusts.
    hvtest::DbuTestFolder otherDir;
    hvtest::TestCertificate foreign;
    std::string error;
    ASSERT_TRUE(other.Create(otherDir.Path(), &error)) << error;
    // Issued for the same address as the good certificate, so the unknown issuer is the only
    // reason left for the TLS failure.
    ASSERT_TRUE(other.Issue("ldap", "IP:" + address, false, &foreign, &error)) << error;
    // The old server must be gone first, because the next one uses the same address and ports.
    slapd.Stop();
    ASSERT_TRUE(StartSlapd(foreign));
    EXPECT_EQ(Test(address, 0, true, kSuffix, "cn=alice", "alice-pw"),
              "Failed: TLS connect failed (is the DC certificate trusted?)");
    slapd.Stop();
    EXPECT_EQ(Test(address, 0, false, kSuffix, "cn=alice", "alice-pw"), "Failed: connect failed");
}

TEST_F(DirectoryTest, RefusedNamesAndHostsMakeNoConnection)
{
    // Both listen on the same port number at two addresses: here is the configured host, there the
    // one smuggled into the host text. A URI list split at the space would reach there, whether or
    // not its port is written out.
    SilentListener here, there;
    ASSERT_TRUE(here.Open(address));
    std::string second = hvtest::PickLoopbackAddress({});
    ASSERT_FALSE(second.empty());
    ASSERT_TRUE(there.Open(second, here.port));
    const std::string longSuffix(513 - strlen("cn=alice@"), 's');
    struct Case {
        std::string host;
        std::string user;
        const char* result;
        // Only the row that tests the length limit gives its own suffix.
        std::string suffix = kSuffix;
    } cases[] = {
        {address, "cn=alice", "Failed: invalid login name", longSuffix},
        {address, "tab\there", "Failed: invalid login name"},
        {address + " ldap://" + second, "cn=alice", "Failed: could not reach the directory"},
        {address + " ldap://" + second + ":" + std::to_string(here.port), "cn=alice",
         "Failed: could not reach the directory"},
        {"h/x?y", "cn=alice", "Failed: could not reach the directory"},
        {"user@" + address, "cn=alice", "Failed: could not reach the directory"},
        {address + "#x", "cn=alice", "Failed: could not reach the directory"},
        {"[::1%lo]", "cn=alice", "Failed: could not reach the directory"},
    };
    for (const Case& c : cases) {
        // The port is one that really listens, so a host that got past the check would show up as
        // a connection and not as a refused one.
        EXPECT_EQ(Test(c.host, here.port, false, c.suffix, c.user, "alice-pw"), c.result) << c.host;
        EXPECT_FALSE(here.Reached()) << c.host;
        EXPECT_FALSE(there.Reached()) << c.host;
    }
    // The listeners do see a connection when one is made.
    SetDirectoryWaitSeconds(1);
    EXPECT_EQ(Test(address, here.port, false, kSuffix, "cn=alice", "alice-pw"),
              "Failed: the directory did not answer the sign-in in time");
    // The wait is set by a free function and not in the model, so it is put back for the tests
    // that follow.
    SetDirectoryWaitSeconds(0);
    EXPECT_TRUE(here.Reached());
    // Plain names and addresses pass the check.
    for (const char* good : {"dc01.hv.test", "127.0.0.1", "[::1]", "dc_1-a.example"})
        EXPECT_TRUE(IsDirectoryHostName(good)) << good;
    // A colon passes only inside brackets: "[::1]" is accepted above, "a:389" is not, as the port
    // has its own field.
    for (const char* bad : {"", "[::1", "[nonsense]", "a b", "a:389", "a/b", "a?b", "a#b", "a%b", "a@b"})
        EXPECT_FALSE(IsDirectoryHostName(bad)) << bad;
}

TEST_F(DirectoryTest, SilentListenerRunsOutOfTime)
{
    SilentListener silent;
    ASSERT_TRUE(silent.Open(address));
    // The TCP connect succeeds here, so this time limit has to end the wait for the bind's answer.
    SetDirectoryWaitSeconds(2);
    EXPECT_EQ(Test(address, silent.port, false, kSuffix, "cn=alice", "alice-pw"),
              "Failed: the directory did not answer the sign-in in time");
    SetDirectoryWaitSeconds(0);
}

}  // namespace
