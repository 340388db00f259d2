// test_http_post.cpp - PostHttpOnce against the fake HTTP peer: heads byte for
// byte, the URL rules, time limits, and the TLS variants of a test CA.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "core/hv_text_buffer.h"
#include "outbound/hv_http_post.h"
#include "outbound/hv_outbound_tls.h"
#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_fake_http.h"
#include "tests/support/hv_loopback_address.h"
#include "tests/support/hv_test_ca.h"

namespace {

// Posts to a local fake server through the helper Post() and compares the outcome with what the
// server recorded. A result of 1 means that an HTTP answer came, whatever its status; 0 means that
// none did, and the error text says why. Text frees its buffer when it goes out of scope, and
// Post() copies the strings into an Outcome before that. The plain tests share one server, while
// the TLS test starts one for each certificate. URL splitting is tested directly, and each refused
// url is also posted to see the same refusal there.
struct Text {
    TextBuffer b{};
    Text() = default;
    explicit Text(const std::string& s) { b.Assign(s.data(), static_cast<int32_t>(s.size())); }
    ~Text() { b.Release(); }
    std::string str() const { return std::string(b.CStr(), static_cast<size_t>(b.Length())); }
};

// The status starts at -1, a value no call should leave, so the 0 expected after a timeout must
// have been written by the call.
struct Outcome {
    int result = 0;
    int32_t status = -1;
    std::string answer, error;
};

// Empty extra headers are passed as null, and wantAnswer = false passes no answer buffer, so both
// optional arguments are covered in their absent form.
Outcome Post(const std::string& url, const std::string& body, const std::string& extra = "", int32_t limitMs = 5000,
             int32_t answerLimit = 262144, bool wantAnswer = true, const char* contentType = "text/plain")
{
    Text b(body), h(extra), answer, error;
    Outcome o;
    o.result = PostHttpOnce(url.c_str(), contentType, extra.empty() ? nullptr : &h.b, &b.b, limitMs, answerLimit,
                            &o.status, wantAnswer ? &answer.b : nullptr, &error.b);
    o.answer = answer.str();
    o.error = error.str();
    return o;
}

class HttpPostTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server_ = new hvtest::FakeHttpServer;
        std::string error;
        ASSERT_TRUE(server_->Start("", "", false, "", &error)) << error;
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    static hvtest::FakeHttpServer* server_;
};
hvtest::FakeHttpServer* HttpPostTest::server_ = nullptr;

TEST_F(HttpPostTest, HeadsAreSentByteForByte)
{
    // The Host line must repeat the port, so address and port are joined once and used for both
    // the url and the expected head.
    std::string hp = server_->Address() + ":" + std::to_string(server_->Port());
    // 307200 bytes, to see that a long body arrives whole and with its full length announced.
    std::string big(300 * 1024, 'b');
    // The scheme is accepted in any case, a url without a path gets "/" (so "?x" is requested as
    // "/?x"), and extra headers stand between Content-Length and Connection.
    struct Case {
        std::string url, body, extra, head;
    } cases[] = {
        {"HtTp://" + hp + "/in/x?y=1", "hello", "",
         "POST /in/x?y=1 HTTP/1.1\r\nHost: " + hp +
             "\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"},
        {"http://" + hp + "?x", "", "X-One: 1\r\nX-Two: two\r\n",
         "POST /?x HTTP/1.1\r\nHost: " + hp +
             "\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nX-One: 1\r\nX-Two: two\r\nConnection: "
             "close\r\n\r\n"},
        {"http://" + hp, big, "",
         "POST / HTTP/1.1\r\nHost: " + hp + "\r\nContent-Type: text/plain\r\nContent-Length: " +
             std::to_string(big.size()) + "\r\nConnection: close\r\n\r\n" + big},
    };
    size_t before = server_->Requests().size();
    for (const Case& c : cases) {
        Outcome o = Post(c.url, c.body, c.extra);
        EXPECT_EQ(1, o.result) << c.url << " " << o.error;
        EXPECT_EQ(200, o.status);
        EXPECT_EQ("ok", o.answer);
        // The count goes on from earlier tests, so it is raised by one for each case; otherwise
        // back() could still be the request of the case before.
        ASSERT_TRUE(server_->WaitForRequests(++before, 120000));
        EXPECT_EQ(c.head, server_->Requests().back()) << c.url;
    }
}

TEST(HttpUrlTest, SplitsAndRefuses)
{
    // 255 characters is the longest host accepted; one more is refused, not cut.
    std::string h255(255, 'h'), h256(256, 'h');
    // Rows with ok = 0 leave the other fields empty, as the loop never reads them. Ports run from
    // 1 to 65535. Bytes outside ASCII are refused in the host but kept in the path. A path that is
    // too long is cut: of 2000 letters 1022 stay, 1023 characters with the slash.
    struct Case {
        std::string url;
        int ok;
        std::string host;
        int port, secure;
        std::string path;
    } cases[] = {
        {"HTTPS://example.test", 1, "example.test", 443, 1, "/"},
        {"http://example.test:80/a", 1, "example.test", 80, 0, "/a"},
        {"https://example.test:8443?q=1", 1, "example.test", 8443, 1, "/?q=1"},
        {"http://" + h255 + "/", 1, h255, 80, 0, "/"},
        {"http://" + h256 + "/", 0},
        {"http://example.test:/", 0},
        {"http://example.test:0/", 0},
        {"http://example.test:65536/", 0},
        {"http://example.test:80a/", 0},
        {"http://[::1]:80/", 0},
        {"http://exa mple.test/", 0},
        {"ftp://example.test/", 0},
        {"", 0},
        {"http://a#@b/", 0},
        {"http://a@b/", 0},
        {"http://\xc3\xa9.test/", 0},
        {"http://example.test/\xc3\xa9", 1, "example.test", 80, 0, "/\xc3\xa9"},
        {"http://x/" + std::string(2000, 'p'), 1, "x", 80, 0, "/" + std::string(1022, 'p')},
    };
    for (const Case& c : cases) {
        // One byte more than each limit, for the closing zero.
        char host[kHttpHostMax + 1], path[kHttpPathMax + 1];
        int port = 0, secure = 0;
        ASSERT_EQ(c.ok, SplitHttpUrl(c.url.c_str(), host, &port, &secure, path)) << c.url;
        if (!c.ok) {
            // The post must refuse the same url with this text.
            EXPECT_EQ("not a valid http(s) url", Post(c.url, "x").error) << c.url;
            continue;
        }
        EXPECT_EQ(c.host, host);
        EXPECT_EQ(c.port, port);
        EXPECT_EQ(c.secure, secure);
        EXPECT_EQ(c.path, path);
    }
}

TEST_F(HttpPostTest, StatusAnswerLimitAndTimeLimits)
{
    server_->SetReply("e500", 500, "{\"error\":1}");
    Outcome o = Post(server_->Url("/r/e500"), "x");
    // A status of 500 is still a completed exchange; judging the status is left to the caller.
    EXPECT_EQ(1, o.result);
    EXPECT_EQ(500, o.status);
    EXPECT_EQ("{\"error\":1}", o.answer);

    o = Post(server_->Url("/big/614400"), "x");
    EXPECT_EQ(1, o.result);
    // The body has 614400 bytes and the limit is 262144. Too long an answer is cut without an
    // error, and may pass the limit by less than 4096 bytes, hence 266240 below.
    EXPECT_GE(o.answer.size(), 262144u);
    EXPECT_LT(o.answer.size(), 266240u);

    // Without an answer buffer the body is not read: the status alone.
    o = Post(server_->Url("/r/e500"), "x", "", 5000, 65536, false);
    EXPECT_EQ(1, o.result);
    EXPECT_EQ(500, o.status);

    auto start = std::chrono::steady_clock::now();
    o = Post(server_->Url("/silent"), "x", "", 1000);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(0, o.result);
    EXPECT_EQ(0, o.status);
    EXPECT_EQ("no answer in time", o.error);
    // The lower bound shows that the call waited out its limit of 1000 ms; the upper one leaves
    // room for a slow machine.
    EXPECT_GE(took, 1.0);
    EXPECT_LT(took, 4.0);

    // A trickling body ends a limit after the head, with what came.
    start = std::chrono::steady_clock::now();
    o = Post(server_->Url("/trickle"), "x", "", 1500);
    took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Unlike the silent peer, this one has sent a head, so running out of time keeps the result at
    // 1 and the partial body.
    EXPECT_EQ(1, o.result);
    EXPECT_EQ(200, o.status);
    EXPECT_GT(o.answer.size(), 2u);
    // Compared with as many "t" as arrived, since the length depends on timing; any other byte in
    // the answer would show.
    EXPECT_EQ(std::string(o.answer.size(), 't'), o.answer);
    EXPECT_GE(took, 1.5);
    EXPECT_LT(took, 5.0);

    o = Post("http://127.0.0.1:1/", "x");
    EXPECT_EQ(0, o.result);
    // Only the beginning is compared, because more detail may follow it.
    EXPECT_EQ(0u, o.error.find("could not connect")) << o.error;
}

// TLS: one test CA for the program, the extra CA file set before the first
// secure connection (the trusted store is loaded once).
class HttpsPostTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder_ = new hvtest::DbuTestFolder;
        ca_ = new hvtest::TestCa;
        std::string error;
        ASSERT_TRUE(ca_->Create(folder_->Path(), &error)) << error;
        // The 1 overwrites a value already in the environment, so the test CA is the one used.
        setenv(HV_OUTBOUND_CA_FILE_ENV, ca_->CaFile().c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        // The CA was created inside the folder, so it goes first.
        delete ca_;
        delete folder_;
    }
    static hvtest::DbuTestFolder* folder_;
    static hvtest::TestCa* ca_;
};
hvtest::DbuTestFolder* HttpsPostTest::folder_ = nullptr;
hvtest::TestCa* HttpsPostTest::ca_ = nullptr;

TEST_F(HttpsPostTest, TrustAndNameTable)
{
    // The certificates must name the address the servers listen on, so it is picked before they
    // are issued.
    std::string address = hvtest::PickLoopbackAddress({});
    ASSERT_FALSE(address.empty());
    hvtest::TestCertificate right, other, self;
    std::string error;
    ASSERT_TRUE(ca_->Issue("right", "IP:" + address, false, &right, &error)) << error;
    ASSERT_TRUE(ca_->Issue("other", "DNS:other.example.test", false, &other, &error)) << error;
    // It carries the right address, so that only the missing trust can make it fail.
    ASSERT_TRUE(ca_->SelfSigned("self", "IP:" + address, &self, &error)) << error;
    // Each failing row differs from the first in one thing: the name, the issuer or the protocol
    // version.
    struct Case {
        const char* name;
        hvtest::TestCertificate* cert;
        bool tls11;
        std::string expect;  // empty: success
    } cases[] = {
        {"right name", &right, false, ""},
        {"other name", &other, false, "could not connect - TLS certificate does not match host " + address},
        {"self-signed", &self, false, "could not connect - SSL connection error: "},
        {"TLS 1.1", &right, true, "could not connect - SSL connection error: "},
    };
    for (const Case& c : cases) {
        // A new server for each case, since certificate and version are fixed when it starts; it
        // is gone before the next case.
        hvtest::FakeHttpServer server;
        ASSERT_TRUE(server.Start(c.cert->certFile, c.cert->keyFile, c.tls11, address, &error)) << error;
        Outcome o = Post(server.Url("/p"), "x");
        if (c.expect.empty()) {
            EXPECT_EQ(1, o.result) << c.name << ": " << o.error;
            EXPECT_EQ(200, o.status);
        } else {
            EXPECT_EQ(0, o.result) << c.name;
            EXPECT_EQ(0u, o.error.find(c.expect)) << c.name << ": " << o.error;
            // The connection fails before the request is written, so the peer must not have seen
            // any of it.
            EXPECT_TRUE(server.Requests().empty()) << c.name;
        }
        if (c.cert == &self) {
            // Switched off: encrypted, the peer unchecked.
            SetOutboundTlsVerify(0);
            o = Post(server.Url("/p"), "x");
            // Checking is switched on again before the result is looked at, because the TLS 1.1
            // case still follows.
            SetOutboundTlsVerify(1);
            EXPECT_EQ(1, o.result) << o.error;
        }
    }
}

}  // namespace
