// hv_bench_http_receiver.h - a loopback HTTP(S) receiver for the outbound
// benchmarks: one thread, one request per connection, answers 200 "ok" once
// the announced body is in (or with SetBody's text). HTTPS uses a self-signed
// P-256 certificate for 127.0.0.1 (or the given subjectAltName) made in memory
// and written as PEM (the client's trusted file).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

namespace hvbench {

// Answers HTTP or HTTPS requests on a loopback port that the system picks. Start prepares TLS if
// asked, binds, and hands the socket to a detached thread running Serve, which takes one
// connection at a time. Url and Port are meaningful only after Start has succeeded. The answer
// text is the one member that changes while the thread runs, so SetBody and Serve share it under
// answerLock_.
class HttpReceiver {
public:
    // certFile empty: plain HTTP; otherwise the certificate is written there.
    bool Start(const std::string& certFile, const std::string& san = "IP:127.0.0.1")
    {
        // Comes before the thread starts, because Serve reads ctx_ without a lock to choose
        // between TLS and plain reads.
        if (!certFile.empty() && !MakeTls(certFile, san)) return false;
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port was left at 0, so bind takes a free one and getsockname reports which.
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 128) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return false;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
        thread_.detach();
        return true;
    }
    int Port() const { return port_; }
    // The body of every later answer (status 200).
    void SetBody(const std::string& body)
    {
        std::lock_guard<std::mutex> hold(answerLock_);
        answer_ = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body;
    }
    std::string Url(const std::string& path) const
    {
        return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    bool MakeTls(const std::string& certFile, const std::string& sanText)
    {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        // The value 2 means X.509 version 3, the version that allows extensions such as
        // subjectAltName.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from an hour ago, which tolerates a small clock difference.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, key);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, sanText.c_str());
        // The certificate takes a copy, so the extension can be freed. It must be added before
        // signing, as the signature covers it.
        X509_add_ext(cert, san, -1);
        X509_EXTENSION_free(san);
        X509_sign(cert, key, EVP_sha256());
        FILE* f = fopen(certFile.c_str(), "w");
        if (!f) return false;
        PEM_write_X509(f, cert);
        fclose(f);
        ctx_ = SSL_CTX_new(TLS_server_method());
        bool ok = SSL_CTX_use_certificate(ctx_, cert) == 1 && SSL_CTX_use_PrivateKey(ctx_, key) == 1;
        // The TLS context holds its own references to the certificate and key, so these can be
        // dropped.
        X509_free(cert);
        EVP_PKEY_free(key);
        return ok;
    }
    void Serve()
    {
        for (;;) {
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            SSL* ssl = nullptr;
            if (ctx_) {
                ssl = SSL_new(ctx_);
                SSL_set_fd(ssl, fd);
                // A failed handshake costs only this connection; the loop goes on to the next
                // client.
                if (SSL_accept(ssl) != 1) {
                    SSL_free(ssl);
                    close(fd);
                    continue;
                }
            }
            // Gives both transports one result rule: above zero is a byte count, anything else
            // ends the reading.
            auto rd = [&](char* b, int n) { return ssl ? SSL_read(ssl, b, n) : static_cast<int>(read(fd, b, n)); };
            std::string in;
            char buf[65536];
            // npos means that the end of the headers has not been seen, so the total length is
            // still unknown.
            size_t need = std::string::npos;
            while (need == std::string::npos || in.size() < need) {
                int n = rd(buf, sizeof buf);
                if (n <= 0) break;
                in.append(buf, static_cast<size_t>(n));
                size_t end = in.find("\r\n\r\n");
                if (need == std::string::npos && end != std::string::npos) {
                    // With the blank line found at offset 100 and a Content-Length of 552, need is
                    // 100 + 4 + 552 = 656 bytes. Without that header only the headers are awaited.
                    // The test cl < end keeps a match inside the body from counting, and 16 is the
                    // length of the searched text.
                    size_t cl = in.find("Content-Length: ");
                    need = end + 4 + (cl != std::string::npos && cl < end ? std::stoul(in.substr(cl + 16)) : 0);
                }
            }
            std::string answer;
            {
                std::lock_guard<std::mutex> hold(answerLock_);
                // Copied under the lock and sent after it, so a slow client cannot hold up
                // SetBody.
                answer = answer_;
            }
            if (ssl) {
                SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
                SSL_shutdown(ssl);
                SSL_free(ssl);
            } else {
                if (write(fd, answer.data(), answer.size()) < 0) {}
            }
            // Closing after each answer matches its Connection: close header, and lets clients
            // that read to the end of the stream finish.
            close(fd);
        }
    }
    int listener_ = -1;
    int port_ = 0;
    SSL_CTX* ctx_ = nullptr;
    std::thread thread_;
    std::mutex answerLock_;
    // Used until SetBody replaces it; the length 2 is that of "ok".
    std::string answer_ = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
};

}  // namespace hvbench
