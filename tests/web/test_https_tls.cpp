// The web server's TLS set-up seen by a real client (openssl s_client): TLS 1.2
// as the floor, the server's cipher order, the chain it sends, a key the
// TLS library's security level refuses, the served certificate's names taken
// as this server's, and room in the key heap for the handshakes of every
// request worker.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/hv_key_heap.h"
#include "core/hv_service_config.h"
#include "tests/support/hv_free_port.h"
#include "tests/web/hv_https_fixtures.h"
#include "web/hv_request_host.h"
#include "web/hv_web_server.h"

namespace {

std::mutex g_linesLock;
std::vector<std::pair<int, std::string>> g_lines;

int CollectLine(int level, const char* text)
{
    std::lock_guard<std::mutex> g(g_linesLock);
    g_lines.emplace_back(level, text);
    return 0;
}

class HttpsTlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // s_client ends when its input does.
        if (!freopen("/dev/null", "r", stdin)) return;
        dir_ = new hvtest::WebTempDir();
        files_ = new hvtest::HttpsFiles(dir_->Path());
        files_->Key("root", "ec:prime256v1");
        files_->Cert("root", files_->Path("root.key"), "", 30, hvtest::HttpsFiles::CaExtensions());
        files_->Key("inter", "ec:prime256v1");
        files_->Cert("inter", files_->Path("inter.key"), "root", 30, hvtest::HttpsFiles::CaExtensions());
    }
    static void TearDownTestSuite()
    {
        delete files_;
        delete dir_;
    }

    // Starts the server on a TLS port with these files; 0 when it runs.
    int StartServer(WebServer& server, const std::string& cert, const std::string& key, const std::string& chain)
    {
        {
            std::lock_guard<std::mutex> g(g_linesLock);
            g_lines.clear();
        }
        port_ = hvtest::FreeLoopbackPort();
        server.Init();
        server.httpsWanted = 1;
        server.SetLogCallback(CollectLine);
        server.AddListeningPort("", port_, 1);
        server.SetCertificatePath(cert.c_str());
        CopyLimitedPath(server.keyFile, key.c_str());
        CopyLimitedPath(server.chainFile, chain.c_str());
        return server.Start();
    }

    std::string Client(std::vector<std::string> extra, bool* ok)
    {
        std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port_)};
        args.insert(args.end(), extra.begin(), extra.end());
        return files_->Run(args, ok);
    }

    static int Count(const std::string& text, const std::string& what)
    {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    static hvtest::WebTempDir* dir_;
    static hvtest::HttpsFiles* files_;
    int port_ = 0;
};
hvtest::WebTempDir* HttpsTlsTest::dir_;
hvtest::HttpsFiles* HttpsTlsTest::files_;

TEST_F(HttpsTlsTest, FloorCipherOrderAndChainSent)
{
    std::string key = files_->Key("leaf", "rsa:2048");
    std::string leaf = files_->Cert("leaf", key, "inter", 30, hvtest::HttpsFiles::LeafExtensions());
    std::string chain = files_->Join("chain.pem", {files_->Path("inter.crt"), files_->Path("root.crt")});
    WebServer server;
    ASSERT_EQ(0, StartServer(server, leaf, key, chain));
    {
        std::lock_guard<std::mutex> g(g_linesLock);
        // The certificate's lines, then the connection limits the start obtained.
        ASSERT_EQ(3u, g_lines.size());
        EXPECT_EQ(0u, g_lines[0].second.find("HTTPS certificate loaded: CN=leaf;"));
        EXPECT_EQ("HTTPS ready: TLS 1.2 or later, forward secrecy (ECDHE) preferred", g_lines[1].second);
        EXPECT_NE(std::string::npos, g_lines[2].second.find(" file descriptors: up to ")) << g_lines[2].second;
    }

    // TLS 1.1 with every cipher the client has: the server answers with an alert.
    bool ok = true;
    std::string old = Client({"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(std::string::npos, old.find("alert protocol version")) << old;

    // A plain RSA cipher offered first: the server's order gives ECDHE.
    std::string tls12 = Client({"-tls1_2", "-cipher", "AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256"}, &ok);
    EXPECT_TRUE(ok) << tls12;
    EXPECT_NE(std::string::npos, tls12.find("Cipher is ECDHE-RSA-AES128-GCM-SHA256")) << tls12;

    // Leaf and intermediate, not the root of the chain file.
    std::string shown = Client({"-showcerts"}, &ok);
    EXPECT_EQ(2, Count(shown, "-----BEGIN CERTIFICATE-----")) << shown;
    EXPECT_NE(std::string::npos, shown.find("s:CN = inter"));
    EXPECT_EQ(std::string::npos, shown.find("s:CN = root"));
}

TEST_F(HttpsTlsTest, SeventeenIntermediatesSendSixteen)
{
    std::vector<std::string> chain;
    std::string issuer = "root";
    for (int i = 1; i <= 17; ++i) {
        std::string name = "i" + std::to_string(i);
        files_->Key(name, "ec:prime256v1");
        chain.insert(chain.begin(),
                     files_->Cert(name, files_->Path(name + ".key"), issuer, 30, hvtest::HttpsFiles::CaExtensions()));
        issuer = name;
    }
    std::string key = files_->Key("deep", "ec:prime256v1");
    std::string leaf = files_->Cert("deep", key, issuer, 30, hvtest::HttpsFiles::LeafExtensions());
    WebServer server;
    ASSERT_EQ(0, StartServer(server, leaf, key, files_->Join("deep-chain.pem", chain)));
    bool ok = false;
    std::string shown = Client({"-showcerts"}, &ok);
    EXPECT_EQ(17, Count(shown, "-----BEGIN CERTIFICATE-----")) << shown;
}

TEST_F(HttpsTlsTest, SmallRsaKeyWarnsThenTheTlsLibraryRefusesIt)
{
    std::string key = files_->Key("small", "rsa:1024");
    std::string leaf = files_->Cert("small", key, "inter", 30, hvtest::HttpsFiles::LeafExtensions());
    WebServer server;
    EXPECT_EQ(1, StartServer(server, leaf, key, files_->Path("inter.crt")));
    std::lock_guard<std::mutex> g(g_linesLock);
    ASSERT_GE(g_lines.size(), 3u);  // civetweb's own messages follow
    EXPECT_EQ("HTTPS certificate warning: the RSA key has only 1024 bits - use 2048 bits or more", g_lines[1].second);
    EXPECT_EQ(kLogFail, g_lines[2].first);
    EXPECT_EQ("HTTPS could not be set up: the certificate was refused by the TLS library (ee key too small)",
              g_lines[2].second);
}

// The names of the certificate a started server serves name this server in
// mailed links, and the next certificate it starts with replaces them.
TEST_F(HttpsTlsTest, TheServedCertificatesNamesNameThisServer)
{
    ServiceConfig config;
    config.Init();
    std::string key = files_->Key("named", "ec:prime256v1");
    struct {
        std::string names, named, other;
    } cases[] = {{"DNS:support.acme.test", "support.acme.test", "help.acme.test"},
                 {"DNS:help.acme.test", "help.acme.test", "support.acme.test"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names);
        std::string leaf = files_->Cert("named", key, "inter", 30,
                                        "basicConstraints=CA:FALSE\nsubjectAltName=" + c.names + "\n");
        WebServer server;
        ASSERT_EQ(0, StartServer(server, leaf, key, files_->Path("inter.crt")));
        EXPECT_EQ(1, HostNamesThisServer(&config, c.named.c_str()));
        EXPECT_EQ(0, HostNamesThisServer(&config, c.other.c_str()));
        EXPECT_EQ(0, HostNamesThisServer(&config, "evil.example"));
        server.Stop();
    }
    config.Release();
}

// OpenSSL keeps each thread's two random generators in the secure heap for
// the thread's life. Every request worker draws both in its first handshake,
// and the handshakes in flight hold their ephemeral keys there as well: the
// heap holds all of that at once with half of it to spare, for once it is
// full each handshake on a further worker ends in an "internal error" alert.
TEST(KeyHeapAndWorkers, EveryRequestWorkerDrawsItsRandomAndAKeyAtOnce)
{
    InitKeyHeap();  // -1 when OpenSSL allocated before: the secure heap is made all the same
    ASSERT_EQ(1, CRYPTO_secure_malloc_initialized());
    std::mutex lock;
    std::condition_variable changed;
    int drawn = 0;
    bool release = false;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < HV_WEB_REQUEST_WORKERS; ++i)
        workers.emplace_back([&] {
            unsigned char bytes[32];
            EVP_PKEY* key = nullptr;
            if (RAND_bytes(bytes, sizeof bytes) != 1 || RAND_priv_bytes(bytes, sizeof bytes) != 1 ||
                !(key = EVP_EC_gen("P-256")))
                failures++;
            std::unique_lock<std::mutex> hold(lock);
            ++drawn;
            changed.notify_all();
            changed.wait(hold, [&] { return release; });
            EVP_PKEY_free(key);
        });
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return drawn == HV_WEB_REQUEST_WORKERS; });
        EXPECT_LE(CRYPTO_secure_used() * 2, KeyHeapBytes());
        release = true;
        changed.notify_all();
    }
    for (std::thread& t : workers) t.join();
    EXPECT_EQ(0, failures.load());
}

}  // namespace
