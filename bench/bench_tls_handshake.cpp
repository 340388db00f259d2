// Full TLS handshakes per second (TLS 1.2 and 1.3, RSA 2048 and P-256) on
// helvnd's HTTPS port against a bare civetweb (its own process) given the same PEM file
// as "ssl_certificate", with the same in-process OpenSSL client, in the same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <civetweb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdio.h>

#include <string>

#include "bench/hv_bench_process.h"
#include "tests/support/hv_config_expected.h"
#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_free_port.h"

namespace {

// A self-signed certificate and its key in one PEM file.
std::string WritePem(const std::string& path, EVP_PKEY* key)
{
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400 * 30);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)"localhost", -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_set_pubkey(certificate, key);
    X509_sign(certificate, key, EVP_sha256());
    FILE* out = fopen(path.c_str(), "w");
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    PEM_write_X509(out, certificate);
    fclose(out);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return path;
}

bool PortAnswers(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, (struct sockaddr*)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

// A bare civetweb in a process of its own (as helvnd is), forked before the
// benchmark starts any thread; it serves until it is sent SIGTERM.
pid_t StartBareCivetweb(int port, const std::string& pem)
{
    pid_t pid = fork();
    if (pid != 0) return pid;
    mg_init_library(MG_FEATURES_TLS);
    std::string ports = std::to_string(port) + "s";
    const char* options[] = {"listening_ports", ports.c_str(), "ssl_certificate", pem.c_str(), nullptr};
    struct mg_callbacks callbacks = {};
    if (!mg_start(&callbacks, nullptr, options)) _exit(1);
    for (;;) pause();
}

// One helvnd and one bare civetweb per key type.
struct Servers {
    hvtest::DbuTestFolder folder;
    std::string pem[2];
    int helvndPort[2] = {0, 0}, barePort[2] = {0, 0};
    pid_t helvnd[2] = {-1, -1};
    pid_t bare[2] = {-1, -1};

    Servers()
    {
        pem[0] = WritePem(folder.File("rsa.pem"), EVP_RSA_gen(2048));
        pem[1] = WritePem(folder.File("p256.pem"), EVP_EC_gen("P-256"));
        for (int k = 0; k < 2; ++k) {
            std::string root = folder.File(k ? "helvnd-ec" : "helvnd-rsa");
            mkdir(root.c_str(), 0700);
            mkdir((root + "/data").c_str(), 0700);
            mkdir((root + "/run").c_str(), 0700);
            helvndPort[k] = hvtest::FreeLoopbackPort();
            FILE* cnf = fopen((root + "/data/helvnd.cnf").c_str(), "wb");
            std::string text =
                hvtest::CnfLines({"httpisen = 0", "httpsisen = 1", "httpsport = " + std::to_string(helvndPort[k]),
                                  "wwwsslcert = " + pem[k]});
            fwrite(text.data(), 1, text.size(), cnf);
            fclose(cnf);
            helvnd[k] = StartWithEnvironment({HELVND_PATH, "-console"},
                                             {"HELVN_APPDATA=" + root + "/data", "HELVN_RUNDIR=" + root + "/run",
                                              "HELVN_REGISTRY=" + root + "/registry.ini", "HELVN_SERVICE_MANAGER=none",
                                              "HELVN_CRASHRPT_STOREONLY=1"});
            barePort[k] = hvtest::FreeLoopbackPort();
            bare[k] = StartBareCivetweb(barePort[k], pem[k]);
        }
        for (int k = 0; k < 2; ++k)
            for (int i = 0; i < 400 && !(PortAnswers(helvndPort[k]) && PortAnswers(barePort[k])); ++i) usleep(50000);
    }
    ~Servers()
    {
        for (int k = 0; k < 2; ++k) {
            for (pid_t pid : {helvnd[k], bare[k]}) {
                if (pid <= 0) continue;
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        }
    }
};
Servers& TheServers()
{
    static Servers servers;
    return servers;
}

// One full handshake (no session resumption), then the connection is closed.
bool Handshake(SSL_CTX* client, int port, std::string* cipher)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Small handshake records go out at once (no wait for a delayed ACK).
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = connect(fd, (struct sockaddr*)&a, sizeof a) == 0;
    SSL* ssl = SSL_new(client);
    SSL_set_fd(ssl, fd);
    ok = ok && SSL_connect(ssl) == 1;
    if (ok) {
        *cipher = SSL_get_cipher_name(ssl);
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
    return ok;
}

// Arguments: server (0 helvnd, 1 bare civetweb; the first argument varies
// fastest, so the two run side by side), key (0 RSA 2048, 1 P-256), TLS version.
void BM_TlsHandshake(benchmark::State& state)
{
    Servers& s = TheServers();
    int server = (int)state.range(0), key = (int)state.range(1), version = (int)state.range(2);
    int port = server == 0 ? s.helvndPort[key] : s.barePort[key];
    SSL_CTX* client = SSL_CTX_new(TLS_client_method());
    int v = version == 12 ? TLS1_2_VERSION : TLS1_3_VERSION;
    SSL_CTX_set_min_proto_version(client, v);
    SSL_CTX_set_max_proto_version(client, v);
    SSL_CTX_set_session_cache_mode(client, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
    std::string cipher;
    for (auto _ : state) {
        if (!Handshake(client, port, &cipher)) {
            state.SkipWithError("the handshake failed");
            break;
        }
    }
    SSL_CTX_free(client);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::string(server == 0 ? "helvnd" : "bare civetweb") + (key == 0 ? " RSA 2048" : " P-256") +
                   (version == 12 ? " TLS 1.2 " : " TLS 1.3 ") + cipher);
}
BENCHMARK(BM_TlsHandshake)
    ->ArgsProduct({{0, 1}, {0, 1}, {12, 13}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
