// WebServer against real clients on loopback: plain and TLS listeners, the
// certificate, key, chain and pass-phrase material, the limits of its setters,
// failures reported through the log callback, stop releasing the ports, and the
// share of open connections one client address may hold.
#include <gtest/gtest.h>

#include <civetweb.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hv_connection_flood.h"
#include "tests/support/hv_loopback_address.h"
#include "tests/support/hv_web_test_client.h"
#include "web/hv_address_share.h"
#include "web/hv_self_signed_cert.h"
#include "web/hv_tls_failure.h"
#include "web/hv_web_request.h"
#include "web/hv_web_server.h"

namespace {

// The server calls the log callback from its own threads while the test reads the lines, so every
// access takes this lock.
std::mutex g_linesLock;
std::vector<std::pair<int, std::string>> g_lines;

int CollectLine(int level, const char* text)
{
    std::lock_guard<std::mutex> g(g_linesLock);
    // The pair stores its own copy of the text, so the line does not depend on the caller's buffer
    // after the return.
    g_lines.emplace_back(level, text);
    return 0;
}

int FailLines()
{
    // The lock is taken here and is not recursive, so a caller must not already hold it.
    std::lock_guard<std::mutex> g(g_linesLock);
    int n = 0;
    for (auto& l : g_lines)
        if (l.first == kLogFail) ++n;
    return n;
}

int AnswerTeapot(WebRequest* request, void* user)
{
    // The user pointer is the answer's text and is read at each request, which is why the tests
    // pass static arrays. Status 418 is one that a web server does not give by itself, so seeing
    // it proves that this handler ran.
    const char* text = static_cast<const char*>(user);
    request->SendHtmlStatus(text, (int)strlen(text), 418, "Connection: close");
    return 0;
}

std::string ReadAll(const std::string& path)
{
    // Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes the key of a PEM file that holds key and certificate, encrypted with a pass phrase.
bool WriteEncryptedKey(const std::string& from, const std::string& to, const char* pass)
{
    FILE* in = fopen(from.c_str(), "r");
    if (!in) return false;
    EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
    fclose(in);
    FILE* out = fopen(to.c_str(), "w");
    bool ok =
        key && out && PEM_write_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), nullptr, 0, nullptr, (void*)pass) == 1;
    if (out) fclose(out);
    // EVP_PKEY_free accepts null, so the failed read needs no case of its own.
    EVP_PKEY_free(key);
    return ok;
}

// Each test gets its own directory with a fresh certificate and starts with no collected lines, so
// counts such as FailLines cover that test alone.
class WebServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::lock_guard<std::mutex> g(g_linesLock);
        g_lines.clear();
        certPath = dir.Path() + "/cert.pem";
        ASSERT_EQ(0, CreateSelfSignedCertificate(certPath.c_str()));
    }
    hvtest::WebTempDir dir;
    std::string certPath;
};

TEST_F(WebServerTest, ServesHttpAndHttpsWithTheSelfSignedCertificate)
{
    int httpPort = hvtest::FreeLoopbackPort(), httpsPort = hvtest::FreeLoopbackPort();
    WebServer server;
    server.Init();
    server.logEnabled = 1;
    server.httpsWanted = 1;
    server.SetLogCallback(CollectLine);
    server.AddListeningPort("", httpPort, 0);
    server.AddListeningPort("", httpsPort, 1);
    // The "s" behind a port tells civetweb to speak TLS on it. Ports 8080 and 8443 would give
    // "8080,8443s".
    EXPECT_EQ(std::to_string(httpPort) + "," + std::to_string(httpsPort) + "s", server.listeningPorts);
    ASSERT_EQ(0, server.SetCertificatePath(certPath.c_str()));
    ASSERT_EQ(0, server.Start());
    // The handler gets this pointer and reads it on worker threads, so the text must outlive every
    // request.
    static char body[] = "short and stout";
    server.RegisterHandler("/", AnswerTeapot, body);

    hvtest::WebReply plain = hvtest::WebGet(false, httpPort, "/x");
    EXPECT_EQ(418, plain.status);
    EXPECT_EQ(body, plain.body);
    // Verified against the certificate itself: the TLS handshake and the host name.
    hvtest::WebReply tls = hvtest::WebGet(true, httpsPort, "/agent", certPath);
    EXPECT_EQ(0, tls.curlCode);
    EXPECT_EQ(418, tls.status);
    EXPECT_EQ(body, tls.body);
    // A second TLS connection after the first: the peer-certificate lookup runs each time.
    EXPECT_EQ(418, hvtest::WebGet(true, httpsPort, "/", certPath).status);
    EXPECT_EQ(0, FailLines());

    EXPECT_EQ(0, server.Stop());
    // Status 0 stands for no HTTP answer at all, which is what a closed port gives.
    EXPECT_EQ(0, hvtest::WebGet(false, httpPort, "/").status);
    // The ports are free again: a new server binds them.
    WebServer again;
    again.Init();
    again.AddListeningPort("", httpPort, 0);
    EXPECT_EQ(0, again.Start());
}

// The stop withdraws the handlers first and closes the listeners after: a
// request that comes in between is told that the service is stopping, never
// that it is starting up.
TEST_F(WebServerTest, ARequestWhileStoppingIsNotToldTheServiceIsStartingUp)
{
    int port = hvtest::FreeLoopbackPort();
    WebServer server;
    server.Init();
    server.AddListeningPort("", port, 0);
    ASSERT_EQ(0, server.Start());
    static char body[] = "served";
    server.RegisterHandler("/", AnswerTeapot, body);
    // The server has to serve normally first, so that the 503 below can be put down to the stop
    // and not to a handler that was missing from the beginning.
    EXPECT_EQ(418, hvtest::WebGet(false, port, "/x").status);

    // The state between the stop's first step and the listeners' close.
    server.handlersReady.store(0);
    // The handler is still registered at this point; the cleared flag alone must turn the request
    // away.
    hvtest::WebReply reply = hvtest::WebGet(false, port, "/x");
    EXPECT_EQ(503, reply.status);
    EXPECT_EQ("The service is stopping.\r\n", reply.body);
    // Stop has to do its remaining work even though the flag is already down.
    EXPECT_EQ(0, server.Stop());
    EXPECT_EQ(0, hvtest::WebGet(false, port, "/x").status);
}

TEST_F(WebServerTest, SeparateEncryptedKeyFileWithPassphraseAndChain)
{
    std::string keyPath = dir.Path() + "/key.pem";
    // The separate key file holds the same key as the certificate file, but encrypted, so the two
    // still match once the pass phrase opens it.
    ASSERT_TRUE(WriteEncryptedKey(certPath, keyPath, "open sesame"));
    std::string chainPath = dir.Path() + "/chain.pem";
    std::string otherCert = dir.Path() + "/other.pem";
    ASSERT_EQ(0, CreateSelfSignedCertificate(otherCert.c_str()));
    std::string other = ReadAll(otherCert);
    // Cutting at the certificate header leaves the other private key out of the chain file. That
    // certificate did not sign the server's own, so this shows that a chain file is loaded, not
    // that a chain is valid. The temporary stream closes at the end of the statement, which puts
    // the file on disk before the start.
    std::ofstream(chainPath) << other.substr(other.find("-----BEGIN CERTIFICATE-----"));

    int port = hvtest::FreeLoopbackPort();
    WebServer server;
    server.Init();
    server.logEnabled = 1;
    server.httpsWanted = 1;
    server.SetLogCallback(CollectLine);
    server.AddListeningPort("", port, 1);
    server.SetCertificatePath(certPath.c_str());
    ASSERT_EQ(0, CopyLimitedPath(server.keyFile, keyPath.c_str()));
    ASSERT_EQ(0, CopyLimitedPath(server.chainFile, chainPath.c_str()));
    // A length of -1 means that the pass phrase runs up to its terminating zero.
    ASSERT_EQ(0, server.SetKeyPassphrase("open sesame", -1));
    ASSERT_EQ(0, server.Start());
    static char body[] = "tls";
    server.RegisterHandler("/", AnswerTeapot, body);
    // The client trusts only the server's own certificate, so the extra one in the chain must not
    // disturb the handshake.
    EXPECT_EQ(418, hvtest::WebGet(true, port, "/", certPath).status);
    EXPECT_EQ(0, FailLines());
}

TEST_F(WebServerTest, CertificateFailuresStopTheStartWithAFailLine)
{
    std::string otherCert = dir.Path() + "/other.pem";
    ASSERT_EQ(0, CreateSelfSignedCertificate(otherCert.c_str()));
    std::string keyPath = dir.Path() + "/key.pem";
    ASSERT_TRUE(WriteEncryptedKey(certPath, keyPath, "right"));
    // Each case breaks one thing: the file is absent, the key belongs to another certificate, the
    // pass phrase does not open the key, or no path is set. In the last one the empty path is
    // accepted by the setter but sets nothing, so the failure appears at the start.
    struct Case {
        const char* name;
        std::string cert, key, pass;
    } cases[] = {
        {"missing certificate file", dir.Path() + "/none.pem", "", ""},
        {"key of another certificate", certPath, otherCert, ""},
        {"wrong pass phrase", certPath, keyPath, "wrong"},
        {"no certificate configured", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner block gives the lock back before the server starts. CollectLine takes the
            // same lock, so holding it across the start would block the first log line.
            std::lock_guard<std::mutex> g(g_linesLock);
            g_lines.clear();
        }
        int port = hvtest::FreeLoopbackPort();
        WebServer server;
        server.Init();
        server.logEnabled = 1;
        server.httpsWanted = 1;
        server.SetLogCallback(CollectLine);
        server.AddListeningPort("", port, 1);
        server.SetCertificatePath(c.cert.c_str());
        CopyLimitedPath(server.keyFile, c.key.c_str());
        if (!c.pass.empty()) server.SetKeyPassphrase(c.pass.c_str(), -1);
        // The setters' results are not checked in this loop, because the error has to come out of
        // the start itself.
        EXPECT_EQ(1, server.Start());
        // This runs before the lock below is taken, because FailLines locks the same mutex.
        EXPECT_GE(FailLines(), 1);
        std::lock_guard<std::mutex> g(g_linesLock);
        ASSERT_FALSE(g_lines.empty());
        // The certificate message has to be the first line, so the cause stands ahead of any line
        // that follows from it.
        EXPECT_NE(std::string::npos, g_lines.front().second.find("HTTPS certificate could not be loaded"));
    }
}

TEST_F(WebServerTest, HttpsWantedWithoutTlsPortHandsTheFileToCivetweb)
{
    int port = hvtest::FreeLoopbackPort();
    WebServer server;
    server.Init();
    server.httpsWanted = 1;
    server.SetLogCallback(CollectLine);
    server.AddListeningPort("", port, 0);
    server.SetCertificatePath(certPath.c_str());
    ASSERT_EQ(0, server.Start());
    std::vector<std::string> options;
    // The array holds names and values in turn, with null entries that are left out here. What
    // remains is compared in order, so a new or moved option has to be entered in the expected
    // list as well.
    for (const char* o : server.options)
        if (o) options.push_back(o);
    // The access control values are passed although they are empty: without them civetweb would
    // use its own defaults, which allow any origin. With HTTPS wanted but no TLS port, the
    // certificate path goes to civetweb as an option, together with protocol and cipher settings.
    const std::vector<std::string> expected = {"listening_ports",
                                               std::to_string(port),
                                               "access_control_allow_origin",
                                               "",
                                               "access_control_allow_methods",
                                               "",
                                               "access_control_allow_headers",
                                               "",
                                               "num_threads",
                                               "256",
                                               "request_timeout_ms",
                                               "30000",
                                               "enable_keep_alive",
                                               "no",
                                               "keep_alive_timeout_ms",
                                               "2000",
                                               "listen_backlog",
                                               "1024",
                                               "ssl_certificate",
                                               certPath,
                                               "ssl_protocol_version",
                                               "4",
                                               "ssl_cipher_list",
                                               "HIGH:!aNULL:!eNULL:!MD5:!RC4:!3DES:@STRENGTH"};
    EXPECT_EQ(expected, options);
    std::lock_guard<std::mutex> g(g_linesLock);
    // The server's own certificate loading must not have complained, since in this setup the file
    // is left to civetweb.
    for (auto& l : g_lines) EXPECT_EQ(std::string::npos, l.second.find("HTTPS certificate")) << l.second;
}

TEST_F(WebServerTest, PortInUseFailsTheStart)
{
    int port = hvtest::FreeLoopbackPort();
    WebServer first, second;
    first.Init();
    first.AddListeningPort("", port, 0);
    // The first server keeps running to the end of the test, so the port is taken when the second
    // one tries it.
    ASSERT_EQ(0, first.Start());
    second.Init();
    second.AddListeningPort("", port, 0);
    EXPECT_EQ(1, second.Start());
    WebServer none;
    none.Init();
    EXPECT_EQ(1, none.Start());  // no listening port at all
}

// A server on a plain port with the given workers, its lines collected.
void SetUpPlainServer(WebServer* server, int port, int workers)
{
    // The start is left to the caller, who can still change limits such as addressShare between
    // this setup and Start.
    server->Init();
    server->SetLogCallback(CollectLine);
    server->AddListeningPort("", port, 0);
    server->requestWorkers = workers;
}

// Waits (minutes at most) until the condition holds.
template <class Condition> bool WaitUntil(Condition condition)
{
    // 12000 pauses of 10 ms make two minutes. The condition is asked once more at the end, so a
    // success during the last pause still counts; it must therefore bear being called again after
    // it was true.
    for (int i = 0; i < 12000 && !condition(); ++i) usleep(10000);
    return condition();
}

// A GET on a connection from the address: the answer's first bytes, or "" when
// the server closed or reset the connection without one.
std::string AnswerOn(int fd)
{
    // The descriptor may come in non-blocking mode, perhaps with its connect still under way.
    // Blocking mode is restored for the send and recv below, and the poll waits up to two minutes
    // until the connection can be written to.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    pollfd p = {fd, POLLOUT, 0};
    poll(&p, 1, 120000);
    const char request[] = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)!send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    // A server that neither answers nor closes ends the wait after two minutes, and the result is
    // then empty as well.
    struct timeval tv = {120, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[64] = {0};
    // A single recv is enough because the callers look only at the start of the status line; the
    // rest of the answer is dropped.
    ssize_t n = recv(fd, buffer, sizeof buffer - 1, 0);
    return n > 0 ? std::string(buffer, (size_t)n) : std::string();
}

// An address that holds its share of open connections gets its next one reset
// at once, before a worker takes it; other addresses, the trusted proxy among
// them, are served; once its connections close, the address is served again.
TEST_F(WebServerTest, AnAddressHoldsAtMostItsShareOfConnections)
{
    std::string holder = hvtest::PickLoopbackAddress({}), other = hvtest::PickLoopbackAddress({}),
                proxy = hvtest::PickLoopbackAddress({});
    // An empty string means that no address could be picked, and the test cannot go on without all
    // three.
    ASSERT_FALSE(holder.empty() || other.empty() || proxy.empty());
    int port = hvtest::FreeLoopbackPort();
    WebServer server;
    SetUpPlainServer(&server, port, 8);
    server.addressShare = 2;
    server.headTimeoutMs = 600000;  // the idle connections stay until the test closes them
    // The proxy is set before the start, so its very first connection already falls under the
    // exemption.
    snprintf(server.trustedProxy, sizeof server.trustedProxy, "%s", proxy.c_str());
    ASSERT_EQ(0, server.Start());
    static char body[] = "served";
    server.RegisterHandler("/", AnswerTeapot, body);

    std::vector<int> idle;
    for (int i = 0; i < 2; ++i) idle.push_back(hvtest::ConnectFrom(holder, port));
    // A connect succeeds as soon as the system has queued the connection, which can be before the
    // server has counted it. Without this wait the third connection might arrive while fewer than
    // two are held, and it would be served.
    ASSERT_TRUE(WaitUntil([&] { return ConnectionShareHeld(&server, holder.c_str()) == 2; }));
    int third = hvtest::ConnectFrom(holder, port);
    EXPECT_EQ("", AnswerOn(third)) << "the third connection of the address is refused";
    close(third);
    EXPECT_EQ(1, ConnectionShareRefusals(&server));
    EXPECT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> g(g_linesLock);
        for (auto& l : g_lines)
            if (l.second.find("web server: refused connections from " + holder + ",") == 0) return true;
        return false;
    }));

    // The proxy holds three idle connections and is still served, and so is another address.
    for (int i = 0; i < 3; ++i) idle.push_back(hvtest::ConnectFrom(proxy, port));
    // This is the proxy's fourth open connection with a share of two, so it can only be served
    // because the share does not apply to it.
    EXPECT_EQ(418, hvtest::ProbeFrom(proxy, false, port, "/x", 120).status);
    EXPECT_EQ(418, hvtest::ProbeFrom(other, false, port, "/x", 120).status);
    // The proxy's connections are left out of the count altogether rather than counted and then
    // let through.
    EXPECT_EQ(0, ConnectionShareHeld(&server, proxy.c_str()));

    for (int fd : idle) close(fd);
    // The server learns of the closed connections with a delay. Connecting again before the count
    // is back at 0 could bring another refusal.
    ASSERT_TRUE(WaitUntil([&] { return ConnectionShareHeld(&server, holder.c_str()) == 0; }));
    int again = hvtest::ConnectFrom(holder, port);
    EXPECT_EQ(0u, AnswerOn(again).find("HTTP/1.1 418"));
    close(again);
    // The refusal count stays at one: neither the proxy, the other address nor the return of the
    // first one added to it.
    EXPECT_EQ(1, ConnectionShareRefusals(&server));
}

TEST(WebServerSetters, PathAndPassphraseLimits)
{
    WebServer server;
    server.Init();
    // 390 characters is the longest accepted path and 391 the first one refused.
    std::string ok(390, 'a'), tooLong(391, 'b');
    EXPECT_EQ(0, server.SetCertificatePath(ok.c_str()));
    EXPECT_EQ(1, server.SetCertificatePath(tooLong.c_str()));
    EXPECT_EQ(ok, server.certificatePath);  // the refused path keeps the old one
    // An empty path is reported as success but leaves the stored one alone, so this setter cannot
    // be used to clear it.
    EXPECT_EQ(0, server.SetCertificatePath(""));
    EXPECT_EQ(ok, server.certificatePath);

    EXPECT_EQ(0, CopyLimitedPath(server.keyFile, "/k.pem"));
    // Unlike SetCertificatePath, a refused copy empties the field: "/k.pem" is gone afterwards
    // instead of staying in force.
    EXPECT_EQ(1, CopyLimitedPath(server.keyFile, tooLong.c_str()));
    EXPECT_STREQ("", server.keyFile);
    CopyLimitedPath(server.keyFile, "/k.pem");
    // Null clears the field too, but counts as success.
    EXPECT_EQ(0, CopyLimitedPath(server.keyFile, nullptr));
    EXPECT_STREQ("", server.keyFile);

    std::string pass(1023, 'p');
    EXPECT_EQ(0, server.SetKeyPassphrase(pass.c_str(), -1));
    EXPECT_EQ(1023u, server.keyPassphraseLength);
    // 1023 bytes fit and 1024 do not. The refusal also drops the pass phrase stored just before,
    // so no old one stays behind unnoticed.
    EXPECT_EQ(1, server.SetKeyPassphrase((pass + "q").c_str(), -1));
    EXPECT_EQ(nullptr, server.keyPassphrase);  // refused: nothing kept
    // With an explicit length the zero byte is part of the pass phrase: 3 + 1 + 3 gives 7. With -1
    // it would end after "abc".
    EXPECT_EQ(0, server.SetKeyPassphrase("abc\0def", 7));
    EXPECT_EQ(7u, server.keyPassphraseLength);
    // An empty pass phrase is the way to remove the stored one, and it succeeds.
    EXPECT_EQ(0, server.SetKeyPassphrase("", -1));
    EXPECT_EQ(nullptr, server.keyPassphrase);
}

TEST(SelfSignedCertificate, KeyAndCertificateAsTheLoaderExpects)
{
    hvtest::WebTempDir dir;
    std::string path = dir.Path() + "/c.pem";
    time_t before = time(nullptr);
    ASSERT_EQ(0, CreateSelfSignedCertificate(path.c_str()));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // The file contains the private key in the clear, so group and others get no access to it.
    EXPECT_EQ(0600u, st.st_mode & 0777);

    FILE* f = fopen(path.c_str(), "r");
    ASSERT_NE(nullptr, f);
    // Both reads go through one stream, so the key must come before the certificate in the file.
    // The PEM reader skips blocks of another kind; with the order reversed, reading the key would
    // pass over the certificate and the second read would find nothing.
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_NE(nullptr, key);
    ASSERT_NE(nullptr, cert);
    EXPECT_EQ(2048, EVP_PKEY_get_bits(key));
    EXPECT_EQ(1, X509_check_private_key(cert, key));
    // X.509 versions count from zero, so 2 means version 3.
    EXPECT_EQ(2, X509_get_version(cert));
    EXPECT_EQ(NID_sha256WithRSAEncryption, X509_get_signature_nid(cert));
    BIGNUM* e = nullptr;
    // The call allocates the number, and it has to be freed here.
    ASSERT_EQ(1, EVP_PKEY_get_bn_param(key, "e", &e));
    EXPECT_EQ(65537u, BN_get_word(e));
    BN_free(e);

    char subject[512], issuer[512];
    X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
    X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
    EXPECT_STREQ("/C=US/ST=My State/L=My City/O=My Company, Inc./OU=My Department/CN=localhost", subject);
    // Subject and issuer are the same name, as a self-signed certificate requires; the signature
    // check further down proves it with the key.
    EXPECT_STREQ(subject, issuer);

    int days = 0, secs = 0;
    // The difference comes split into days and remaining seconds. Put together it must be 365 days
    // of 86400 seconds, which is 31536000.
    ASSERT_EQ(1, ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert)));
    EXPECT_EQ(31536000, days * 86400 + secs);
    EXPECT_LE(X509_cmp_time(X509_get0_notBefore(cert), &before), 0 + 1);
    EXPECT_EQ(1, X509_verify(cert, key));

    // A second certificate has its own random serial.
    std::string path2 = dir.Path() + "/d.pem";
    ASSERT_EQ(0, CreateSelfSignedCertificate(path2.c_str()));
    FILE* f2 = fopen(path2.c_str(), "r");
    X509* cert2 = nullptr;
    // The key is read first for the same reason as above: it stands ahead of the certificate in
    // the stream.
    EVP_PKEY* key2 = PEM_read_PrivateKey(f2, nullptr, nullptr, nullptr);
    cert2 = PEM_read_X509(f2, nullptr, nullptr, nullptr);
    fclose(f2);
    ASSERT_NE(nullptr, cert2);
    EXPECT_NE(0, ASN1_INTEGER_cmp(X509_get0_serialNumber(cert), X509_get0_serialNumber(cert2)));
    EVP_PKEY_free(key2);
    X509_free(cert2);
    X509_free(cert);
    EVP_PKEY_free(key);

    // The directory does not exist, so the file cannot be created, and the function reports that
    // instead of creating the directory.
    EXPECT_EQ(1, CreateSelfSignedCertificate((dir.Path() + "/missing/c.pem").c_str()));
}

TEST(SelfSignedCertificate, AdministratorsSubjectAsUtf8AndNeverOverAFile)
{
    hvtest::WebTempDir dir;
    const std::string path = dir.Path() + "/s.pem";
    // The bytes c3 bc are the UTF-8 form of the u with two dots, which must reach the certificate
    // unchanged.
    ASSERT_EQ(0, CreateSelfSignedCertificate("CH", "Z\xc3\xbcrich", "Z\xc3\xbcrich", "Beispiel AG", "IT",
                                             "support.example.test", nullptr, path.c_str()));
    FILE* f = fopen(path.c_str(), "r");
    ASSERT_NE(nullptr, f);
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_NE(nullptr, cert);
    EXPECT_EQ(1, X509_check_private_key(cert, key));
    BIO* bio = BIO_new(BIO_s_mem());
    // The RFC 2253 form lists the name from its last entry to its first, so CN leads and C ends.
    // Taking out the ESC_MSB flag prints bytes above 127 as they are; otherwise the city would
    // appear with escapes.
    X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const std::string subject(data, (size_t)BIO_get_mem_data(bio, &data));
    BIO_free(bio);
    EXPECT_EQ("CN=support.example.test,OU=IT,O=Beispiel AG,L=Z\xc3\xbcrich,ST=Z\xc3\xbcrich,C=CH", subject);
    EXPECT_EQ(0, X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)));
    X509_free(cert);
    EVP_PKEY_free(key);

    // An existing file keeps its bytes; a country the library refuses writes nothing.
    std::ofstream(dir.Path() + "/taken.pem") << "kept";
    // The values are all acceptable here, so the existing file is the one reason for the refusal.
    EXPECT_EQ(1,
              CreateSelfSignedCertificate("CH", "a", "b", "c", "d", "e", nullptr, (dir.Path() + "/taken.pem").c_str()));
    std::ifstream in(dir.Path() + "/taken.pem");
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ("kept", kept);
    const std::string bad = dir.Path() + "/bad.pem";
    // OpenSSL limits the country to two characters, so this name cannot be built.
    EXPECT_EQ(1, CreateSelfSignedCertificate("Switzerland", "a", "b", "c", "d", "e", nullptr, bad.c_str()));
    struct stat st;
    // Not even an empty file may be left, since a later attempt under that path would then be
    // refused as existing.
    EXPECT_NE(0, stat(bad.c_str(), &st));
}

// The share counts an address, an IPv6 one by its /64; the long-request
// limits count a network: an IPv4 /24 or an IPv6 /64.
TEST(AddressShareKeys, AnIpv6SixtyFourIsOneAddressAndAnIpv4TwentyFourOneNetwork)
{
    struct Case {
        const char* a;
        const char* b;
        bool sameShare;
        bool sameNetwork;
    } cases[] = {
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:fffe", true, true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false, false},
        {"198.51.100.7", "198.51.100.7", true, true},
        {"198.51.100.7", "198.51.100.8", false, true},
        {"198.51.100.7", "198.51.101.7", false, false},
        {"198.51.100.7", "::ffff:198.51.100.7", true, true},
    };
    for (const Case& c : cases) {
        AddressKey a, b;
        ASSERT_TRUE(KeyFromText(c.a, &a)) << c.a;
        ASSERT_TRUE(KeyFromText(c.b, &b)) << c.b;
        EXPECT_EQ(c.sameShare, ShareKeyOf(a) == ShareKeyOf(b)) << c.a << " / " << c.b;
        EXPECT_EQ(c.sameNetwork, NetworkKeyOf(a) == NetworkKeyOf(b)) << c.a << " / " << c.b;
    }
    AddressKey v6;
    ASSERT_TRUE(KeyFromText("2001:db8:1:2:aaaa::9", &v6));
    char text[64];
    // The share key keeps the upper half of the address and clears the rest, so "aaaa::9"
    // disappears from the text.
    KeyText(ShareKeyOf(v6), text, sizeof text);
    EXPECT_STREQ("2001:db8:1:2::", text);
}

// A failed TLS handshake is logged with the client's address and why: the
// TLS library's reason, "client closed during the handshake" for an end of
// the connection however the library words it, "no reason given" where the
// web library gives none. A handshake the gate cut is left to the gate's own
// line, and other messages are not handshake failures.
TEST(TlsHandshakeLines, SayWhyAndNameTheAddress)
{
    // A result of 1 means that a line was written, 0 that the gate's own line covers it, and -1
    // that the message is about something else. A reason from the library goes before the recorded
    // end, as the "unknown ca" case shows; the end decides where the reason is empty. The number
    // after "SSL syscall error" is an errno value: on Linux 104 is a reset by the peer and 110 a
    // timeout, and 0 stands for a plain end of the connection.
    struct Case {
        const char* message;
        int end;
        int result;
        const char* line;
    } cases[] = {
        {"sslize error: error:0A00010B:SSL routines::wrong version number", HV_HANDSHAKE_END_UNKNOWN, 1,
         "TLS handshake from 198.51.100.7 failed: wrong version number"},
        {"sslize error: error:0A000418:SSL routines::tlsv1 alert unknown ca", HV_HANDSHAKE_END_PEER_CLOSED, 1,
         "TLS handshake from 198.51.100.7 failed: tlsv1 alert unknown ca"},
        {"sslize error: error:0A000126:SSL routines::unexpected eof while reading", HV_HANDSHAKE_END_UNKNOWN, 1,
         "TLS handshake from 198.51.100.7 failed: client closed during the handshake"},
        {"sslize error: ", HV_HANDSHAKE_END_PEER_CLOSED, 1,
         "TLS handshake from 198.51.100.7 failed: client closed during the handshake"},
        {"sslize error: ", HV_HANDSHAKE_END_UNKNOWN, 1, "TLS handshake from 198.51.100.7 failed: no reason given"},
        {"SSL syscall error 104", HV_HANDSHAKE_END_UNKNOWN, 1,
         "TLS handshake from 198.51.100.7 failed: client closed during the handshake"},
        {"SSL syscall error 0", HV_HANDSHAKE_END_UNKNOWN, 1,
         "TLS handshake from 198.51.100.7 failed: client closed during the handshake"},
        {"SSL syscall error 110", HV_HANDSHAKE_END_UNKNOWN, 1,
         "TLS handshake from 198.51.100.7 failed: Connection timed out"},
        {"sslize error: error:0A000126:SSL routines::unexpected eof while reading", HV_HANDSHAKE_END_CUT, 0, ""},
        {"accept failed", HV_HANDSHAKE_END_UNKNOWN, -1, ""},
    };
    for (const Case& c : cases) {
        char line[512] = {0};
        EXPECT_EQ(c.result, DescribeTlsHandshakeFailure(c.message, "198.51.100.7", c.end, line, sizeof line))
            << c.message;
        // The text is compared only where a line is promised.
        if (c.result == 1) EXPECT_STREQ(c.line, line) << c.message;
    }
}

}  // namespace

namespace {

// A handler that holds its worker until the test lets every one go.
struct Blocking {
    // The mutex guards both the counter and the flag, and the one condition variable serves both
    // directions: handlers report their arrival and the test announces the release.
    std::mutex lock;
    std::condition_variable changed;
    int inside = 0;
    bool released = false;
};

int AnswerWhenReleased(WebRequest* request, void* user)
{
    Blocking* b = static_cast<Blocking*>(user);
    {
        std::unique_lock<std::mutex> hold(b->lock);
        // The count goes up on entry and is not taken back, so it tells how many handlers have
        // been entered so far.
        b->inside++;
        b->changed.notify_all();
        // Waiting gives up the mutex, so the other handlers can enter and the test can read the
        // count. The flag is tested again after each wake-up, since an arriving handler wakes the
        // waiting ones too. Requests that come after the release pass straight through.
        b->changed.wait(hold, [&] { return b->released; });
    }
    static const char text[] = "released";
    request->SendHtmlStatus(text, (int)sizeof text - 1, 418, "Connection: close");
    return 0;
}

int LinesWith(const std::string& text)
{
    std::lock_guard<std::mutex> g(g_linesLock);
    int n = 0;
    // The comparison adds 1 for a line that contains the text and 0 otherwise.
    for (auto& l : g_lines) n += l.second.find(text) != std::string::npos;
    return n;
}

}  // namespace

// Four workers whose handlers block and six requests: the two that wait for a
// worker make the server say that every worker is held, in one line; every
// request is answered once the handlers are let go.
TEST_F(WebServerTest, AllWorkersHeldIsSaidInOneLine)
{
    int port = hvtest::FreeLoopbackPort();
    WebServer server;
    SetUpPlainServer(&server, port, 4);
    ASSERT_EQ(0, server.Start());
    Blocking blocking;
    server.RegisterHandler("/", AnswerWhenReleased, &blocking);

    std::vector<std::string> from(6), answers(6);
    // The addresses are picked before a thread exists. A failed ASSERT returns from the test at
    // once, and destroying a running, unjoined thread would end the whole program.
    for (std::string& address : from) {
        address = hvtest::PickLoopbackAddress({});
        ASSERT_FALSE(address.empty());
    }
    std::vector<std::thread> clients;
    // Each thread gets its own copy of the index and writes only to its own answer, so the vector
    // needs no lock as long as its size stays the same.
    for (size_t i = 0; i < answers.size(); ++i)
        clients.emplace_back([&, i] {
            int fd = hvtest::ConnectFrom(from[i], port);
            answers[i] = AnswerOn(fd);
            close(fd);
        });
    bool allInside;
    {
        std::unique_lock<std::mutex> hold(blocking.lock);
        // Exactly four can be inside, because the other two requests have no worker left to run
        // their handler. A timeout gives false instead of blocking the test forever.
        allInside = blocking.changed.wait_for(hold, std::chrono::minutes(2), [&] { return blocking.inside == 4; });
    }
    // This is an EXPECT on purpose of the cleanup: the test must go on to release the handlers and
    // join the clients even after a failure.
    EXPECT_TRUE(allInside) << "the four workers never all held a request";
    const std::string line = "web server: all 4 workers are held and connections wait for one";
    // If the workers were not all taken, the line cannot be expected, and the two-minute wait for
    // it is skipped.
    EXPECT_TRUE(allInside && WaitUntil([&] { return LinesWith(line) > 0; }));
    // Let go whatever happened, so that every client thread ends.
    {
        std::lock_guard<std::mutex> hold(blocking.lock);
        blocking.released = true;
        blocking.changed.notify_all();
    }
    // The answers may be read only after the joins, when no client thread writes to them any more.
    for (auto& t : clients) t.join();
    for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(0u, answers[i].find("HTTP/1.1 418")) << i << answers[i];
    // Two connections were waiting, yet the line must appear once. It is counted after all
    // requests are done, so a late repetition during the release would be noticed too.
    EXPECT_EQ(1, LinesWith(line));
}
