// The directory bind against a private slapd on its own 127.0.0.N: ldaps on
// 636 when no port is set, the server certificate checked against the test
// CA, a plain bind with its one warning, wrong passwords, and a listener that
// never answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "web/hv_directory_bind.h"
#include "core/hv_log.h"
#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_loopback_address.h"
#include "tests/support/hv_slapd_server.h"
#include "tests/support/hv_test_ca.h"

namespace {

// The single LDIF record slapd starts with. Its dn and userPassword have to stay equal to the DN
// in Bind() and the "alice-pw" the tests pass; the blank line at the end closes the record.
const char kEntry[] =
    "dn: cn=alice@hv.test,dc=hv,dc=test\nobjectClass: person\ncn: alice@hv.test\nsn: A\nuserPassword: alice-pw\n\n";

std::vector<std::string> g_warnings;

void CaptureLog(const char* text, int level, int, void*)
{
    if (level == kLogWarn) g_warnings.push_back(text);
}

// SetUp prepares the CA, a loopback address and a matching certificate, but starts no server: each
// test picks its own listener, through StartSlapd() or a bare socket.
class DirectoryBind : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!hvtest::SlapdAvailable()) GTEST_SKIP() << "slapd is not installed";
        std::string error;
        ASSERT_TRUE(ca.Create(dir.Path(), &error)) << error;
        // Both default ports are asked for, because Bind() with port 0 ends up on 389 or 636 of
        // this address.
        address = hvtest::PickLoopbackAddress({389, 636});
        ASSERT_FALSE(address.empty());
        // The client connects by IP, so the certificate has to carry the address as an IP name to
        // pass the host check.
        ASSERT_TRUE(ca.Issue("ldap", "IP:" + address, false, &cert, &error)) << error;
        // libldap takes its CA file from this variable when it initialises, so it is set before
        // the first bind.
        setenv("LDAPTLS_CACERT", ca.CaFile().c_str(), 1);
    }
    bool StartSlapd(const hvtest::TestCertificate& c)
    {
        hvtest::SlapdOptions options;
        options.address = address;
        options.certFile = c.certFile;
        options.keyFile = c.keyFile;
        options.ldif = kEntry;
        std::string error;
        bool ok = slapd.Start(options, &error);
        // EXPECT, since ASSERT cannot be used in a function that returns a value; callers assert
        // on the result instead.
        EXPECT_TRUE(ok) << error;
        return ok;
    }
    std::string Bind(int port, int tls, const char* password)
    {
        DirectoryBindSettings settings = {address.c_str(), port, tls};
        const char* message = nullptr;
        int rc = BindDirectoryUser(settings, "cn=alice@hv.test,dc=hv,dc=test", password, &message);
        // Success and failure fold into one string for EXPECT_EQ. A nonzero rc has to come with a
        // message, as std::string cannot be built from null.
        return rc == 0 ? "ok" : message;
    }
    hvtest::DbuTestFolder dir;
    hvtest::TestCa ca;
    hvtest::TestCertificate cert;
    hvtest::SlapdServer slapd;
    std::string address;
};

TEST_F(DirectoryBind, TlsPlainWrongPasswordAndAnUntrustedServer)
{
    ASSERT_TRUE(StartSlapd(cert));
    ServiceLog log;
    log.callback = CaptureLog;
    InstallServiceLog(&log);
    g_warnings.clear();

    EXPECT_EQ("ok", Bind(0, 1, "alice-pw"));  // port 0 with TLS is 636
    EXPECT_EQ("ok", Bind(636, 1, "alice-pw"));
    EXPECT_EQ("invalid credentials", Bind(0, 1, "wrong"));
    EXPECT_TRUE(g_warnings.empty());
    EXPECT_EQ("ok", Bind(0, 0, "alice-pw"));  // port 0 without TLS is 389
    EXPECT_EQ("invalid credentials", Bind(389, 0, "wrong"));
    // Two plain binds ran above, yet one warning is expected. This needs no earlier plain bind in
    // the process to have used it up.
    ASSERT_EQ(1u, g_warnings.size());  // once per process
    EXPECT_EQ("directory sign-in without TLS: directory passwords cross the network in clear", g_warnings[0]);
    // log lives on this stack frame, so it is uninstalled before the test returns.
    InstallServiceLog(nullptr);

    // A server whose certificate another CA signed gets no password.
    hvtest::TestCa other;
    hvtest::TestCertificate foreign;
    std::string error;
    hvtest::DbuTestFolder otherDir;
    ASSERT_TRUE(other.Create(otherDir.Path(), &error)) << error;
    // Same address as the good certificate, so only the issuer differs.
    ASSERT_TRUE(other.Issue("ldap", "IP:" + address, false, &foreign, &error)) << error;
    slapd.Stop();
    ASSERT_TRUE(StartSlapd(foreign));
    // The password is right, so the failure can only come from the TLS step.
    EXPECT_EQ("TLS connect failed (is the DC certificate trusted?)", Bind(0, 1, "alice-pw"));
    // Trusted CA, but the certificate names another host.
    hvtest::TestCertificate elsewhere;
    ASSERT_TRUE(ca.Issue("ldap2", "DNS:elsewhere.test", false, &elsewhere, &error)) << error;
    slapd.Stop();
    ASSERT_TRUE(StartSlapd(elsewhere));
    EXPECT_EQ("TLS connect failed (is the DC certificate trusted?)", Bind(0, 1, "alice-pw"));
    slapd.Stop();
    // With slapd stopped nothing listens on 389, so the connection is refused at once instead of
    // timing out.
    EXPECT_EQ("connect failed", Bind(0, 0, "alice-pw"));
}

TEST_F(DirectoryBind, SilentListenerRunsOutOfTime)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    // The kernel completes TCP handshakes for a listening socket without accept(), so the client
    // connects and then waits for a bind reply that never comes.
    ASSERT_EQ(0, listen(fd, 4));
    socklen_t length = sizeof a;
    // sin_port was left 0, so the kernel chose a free port; this reads it back for Bind().
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    SetDirectoryWaitSeconds(2);
    EXPECT_EQ("the directory did not answer the sign-in in time", Bind(ntohs(a.sin_port), 0, "alice-pw"));
    SetDirectoryWaitSeconds(0);
    close(fd);
}

}  // namespace
