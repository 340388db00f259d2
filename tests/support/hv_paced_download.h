// hv_paced_download.h - a download read the way a slow or interrupted client
// reads it: one GET over plain HTTP or TLS from 127.0.0.1 with a small receive
// window (so the client's pace reaches the server's writes), which can stop
// for a while after some bytes and can hold to a steady rate. Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/hv_helvnd_process.h"

namespace hvtest {

struct PacedDownload {
    bool tls = false;
    int port = 0;
    std::string path;
    std::vector<std::string> headers;  // "Name: value" lines besides Host and Connection
    size_t pauseAfter = 0;             // body bytes before the one pause; 0: no pause
    int pauseSeconds = 0;
    size_t bytesPerSecond = 0;  // 0: as fast as the server sends
    int receiveWindow = 32768;

    std::string head;  // the status line and headers of the answer
    std::string body;  // the body's bytes as far as they came

    // Reads the answer until the server closes; true when a head arrived.
    bool Run()
    {
        signal(SIGPIPE, SIG_IGN);
        head.clear();
        body.clear();
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveWindow, sizeof receiveWindow);
        struct timeval tv = {120, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        SSL_CTX* ctx = nullptr;
        SSL* ssl = nullptr;
        bool connected = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (connected && tls) {
            ctx = SSL_CTX_new(TLS_client_method());
            ssl = ctx ? SSL_new(ctx) : nullptr;
            connected = ssl && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1;
        }
        if (connected) {
            std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
            for (const std::string& h : headers) request += h + "\r\n";
            request += "\r\n";
            if (ssl)
                SSL_write(ssl, request.data(), (int)request.size());
            else
                (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            Read(fd, ssl);
        }
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
        close(fd);
        return !head.empty();
    }

private:
    void Read(int fd, SSL* ssl)
    {
        std::string all;
        bool paused = false;
        uint64_t start = 0, pausedMs = 0;
        char buffer[16384];
        for (;;) {
            // A steady reader asks for no more than its rate has earned.
            size_t want = sizeof buffer;
            if (bytesPerSecond && !head.empty()) {
                uint64_t elapsed = NowMs() - start - pausedMs;
                size_t earned = (size_t)(elapsed * bytesPerSecond / 1000u);
                if (earned <= body.size()) {
                    usleep(10000);
                    continue;
                }
                if (earned - body.size() < want) want = earned - body.size();
            }
            int n = ssl ? SSL_read(ssl, buffer, (int)want) : (int)recv(fd, buffer, want, 0);
            if (n <= 0) break;
            if (!head.empty()) {
                body.append(buffer, (size_t)n);
            } else {
                all.append(buffer, (size_t)n);
                size_t end = all.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                head = all.substr(0, end + 4);
                body = all.substr(end + 4);
                start = NowMs();
            }
            if (!paused && pauseAfter && body.size() >= pauseAfter) {
                paused = true;
                uint64_t at = NowMs();
                sleep((unsigned)pauseSeconds);  // the reader's own pause, the behaviour under test
                pausedMs = NowMs() - at;
            }
        }
    }
};

}  // namespace hvtest
