// The reply mail's small rules: the SMTP time limit, which received ids are
// repeated, the picture resolver and the Host rule of mailed links.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <string>

#include "agent/hv_reply_mail.h"
#include "core/hv_service_config.h"
#include "core/hv_text_buffer.h"
#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_test_ca.h"
#include "web/hv_request_host.h"

namespace {

TEST(ReplyMail, TimeLimitGrowsWithPictureBytesUpToTwoMinutes)
{
    const int64_t mib = 1048576;
    struct {
        int64_t bytes;
        int seconds;
    } cases[] = {{0, 30},        {1, 40},         {mib, 40}, {mib + 1, 50}, {5 * mib, 80}, {8 * mib + 1, 120},
                 {9 * mib, 120}, {100 * mib, 120}};
    for (const auto& c : cases) EXPECT_EQ(c.seconds, ReplyMailTimeLimit(c.bytes)) << c.bytes;
}

TEST(ReplyMail, OnlyPlainReceivedIdsAreRepeated)
{
    EXPECT_TRUE(IsRepeatableMessageId("abc.123@mail.example"));
    for (const char* bad : {"", "a b@x", "a<b@x", "a>b@x", "a\r\nBcc: e@x.org", "caf\xc3\xa9@x", "a\tb@x"})
        EXPECT_FALSE(IsRepeatableMessageId(bad)) << bad;
    EXPECT_FALSE(IsRepeatableMessageId(nullptr));
}

TEST(ReplyMail, ResolverAnswersOnlyAcceptedPictures)
{
    AttachmentPart a = {}, b = {};
    a.contentid.AppendCStr("hvinline-0a1b2c3d-1");
    b.contentid.AppendCStr("hvinline-0a1b2c3d-2");
    const AttachmentPart* parts[] = {&a, &b};
    AttachedPictures context = {parts, 2};
    TextBuffer out = {};
    EXPECT_EQ(1, ResolveAttachedPictureCid(&context, "hvinline-0a1b2c3d-2", &out));
    EXPECT_STREQ("cid:hvinline-0a1b2c3d-2", out.CStr());
    EXPECT_EQ(0, ResolveAttachedPictureCid(&context, "hvinline-0a1b2c3d-", &out));
    EXPECT_EQ(0, ResolveAttachedPictureCid(&context, "hvinline-0a1b2c3d-3", &out));
    EXPECT_EQ(0, ResolveAttachedPictureCid(nullptr, "hvinline-0a1b2c3d-1", &out));
    EXPECT_EQ(0, ResolveAttachedPictureCid(&context, nullptr, &out));
    out.Release();
    a.contentid.Release();
    b.contentid.Release();
}

TEST(RequestHost, OnlyNamesOfThisServerAreTrusted)
{
    ServiceConfig config;
    config.Init();
    config.httpisen = 1;
    config.httpport = 8080;
    config.httpsisen = 1;
    config.httpsport = 8443;
    config.httpaddr.AppendCStr("desk.example.org");
    config.wwwbaseurl.AppendCStr("https://help.example.com/portal");
    // The certificate the server serves, with a plain and a wildcard name.
    hvtest::DbuTestFolder dir;
    hvtest::TestCa ca;
    hvtest::TestCertificate served;
    std::string error;
    ASSERT_TRUE(ca.Create(dir.Path(), &error)) << error;
    ASSERT_TRUE(ca.Issue("support.acme.test", "DNS:support.acme.test,DNS:*.desk.acme.test", false, &served, &error))
        << error;
    FILE* f = fopen(served.certFile.c_str(), "r");
    ASSERT_NE(nullptr, f);
    X509* certificate = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_NE(nullptr, certificate);
    RememberServedCertificate(certificate);
    X509_free(certificate);  // the rule keeps its own reference
    char machine[256] = {0};
    ASSERT_EQ(0, gethostname(machine, sizeof machine - 1));

    struct {
        std::string host;
        int trusted;
    } cases[] = {{"support.acme.test", 1},  // a name of the served certificate
                 {"SUPPORT.acme.test:8443", 1},
                 {"eu.desk.acme.test", 1},  // its wildcard, one label
                 {machine, 1},              // the machine's name
                 {std::string(machine) + ":8080", 1},
                 {"evil.example", 0},  // a foreign name
                 {"a.eu.desk.acme.test", 0},
                 {"desk.acme.test", 0},
                 {"support.acme.test.evil.example", 0},
                 {"127.0.0.1:8080", 1},
                 {"localhost", 1},
                 {"LOCALHOST:8443", 1},
                 {"desk.example.org", 1},
                 {"help.example.com", 1},
                 {"127.0.0.1:9999", 0},
                 {"support.acme.test:9999", 0},
                 {"evil.example/x", 0},
                 {"a@127.0.0.1", 0},
                 {"127.0.0.1:", 0},
                 {"", 0},
                 {"desk.example.org.evil.example", 0},
                 {"127.0.0.1.evil.example", 0},
                 {"[2001:db8::1]", 0},
                 {"[::1", 0}};
    for (const auto& c : cases) EXPECT_EQ(c.trusted, HostNamesThisServer(&config, c.host.c_str())) << c.host;
    EXPECT_EQ(0, HostNamesThisServer(&config, nullptr));
    EXPECT_EQ(0, HostNamesThisServer(&config, std::string(254, 'a').c_str()));
    // A server that serves no certificate names none.
    RememberServedCertificate(nullptr);
    EXPECT_EQ(0, HostNamesThisServer(&config, "support.acme.test"));
    config.Release();
}

// A mailed link starts with the scheme the service offers. Over TLS it keeps
// the Host's name and port as the client used them (a front may forward 443 to
// the HTTPS port; 443 is written as no port), and a port other than the HTTPS
// port gets no link. A plain-HTTP request names the HTTP port, so with HTTPS on
// its port becomes the HTTPS port. With HTTPS off the Host stays as given.
TEST(RequestHost, MailedLinksTakeTheSchemesOwnPort)
{
    struct {
        int https;
        uint32_t httpsPort;
        bool overTls;
        std::string host, origin;
    } cases[] = {
        // HTTPS on port 8443 behind a front on 443.
        {1, 8443, true, "localhost", "https://localhost"},
        {1, 8443, true, "localhost:443", "https://localhost"},
        {1, 8443, true, "localhost:8443", "https://localhost:8443"},
        {1, 8443, true, "localhost:8080", ""},
        {1, 8443, false, "localhost", "https://localhost:8443"},
        {1, 8443, false, "localhost:443", ""},
        {1, 8443, false, "localhost:8443", "https://localhost:8443"},
        {1, 8443, false, "localhost:8080", "https://localhost:8443"},
        // HTTPS on 443 itself.
        {1, 443, true, "127.0.0.1", "https://127.0.0.1"},
        {1, 443, true, "127.0.0.1:443", "https://127.0.0.1"},
        {1, 443, true, "127.0.0.1:8443", ""},
        {1, 443, true, "127.0.0.1:8080", ""},
        {1, 443, false, "127.0.0.1", "https://127.0.0.1"},
        {1, 443, false, "127.0.0.1:443", "https://127.0.0.1"},
        {1, 443, false, "127.0.0.1:8443", ""},
        {1, 443, false, "127.0.0.1:8080", "https://127.0.0.1"},
        {1, 443, true, "LOCALHOST", "https://LOCALHOST"},
        {1, 8443, true, "[::1]:443", "https://[::1]"},
        {1, 8443, true, "[::1]:8443", "https://[::1]:8443"},
        {1, 8443, false, "[::1]:8080", "https://[::1]:8443"},
        // HTTPS off: the Host as given.
        {0, 8443, false, "127.0.0.1:8080", "http://127.0.0.1:8080"},
        {0, 8443, false, "localhost", "http://localhost"},
        {0, 8443, false, "localhost:443", ""},
        // Hosts that are not this server.
        {1, 8443, true, "evil.example:443", ""},
        {1, 8443, false, "evil.example:8080", ""},
        {1, 8443, true, "127.0.0.1:9999", ""},
    };
    for (const auto& c : cases) {
        ServiceConfig config;
        config.Init();
        config.httpisen = 1;
        config.httpport = 8080;
        config.httpsisen = c.https;
        config.httpsport = c.httpsPort;
        if (c.host[0] == '[' && !HostNamesThisServer(&config, "[::1]")) {
            config.Release();
            continue;  // a machine without IPv6 on its loopback
        }
        char origin[300] = "x";
        std::string row = c.host + (c.overTls ? " over TLS" : " over HTTP") + ", https " + std::to_string(c.https) +
                          " port " + std::to_string(c.httpsPort);
        EXPECT_EQ(c.origin.empty() ? 0 : 1, MailedLinkOrigin(&config, c.host.c_str(), c.overTls, origin, sizeof origin))
            << row;
        EXPECT_EQ(c.origin, origin) << row;
        config.Release();
    }
}

}  // namespace
