// Header-only HTTP/1.1 client for tests that must control every byte of a
// request (any method, header or declared length) and see the answer's head
// exactly as the server wrote it. One request per connection, to 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace hvtest {

struct RawReply {
    int status = 0;    // 0 when no status line came back
    std::string head;  // status line and headers, CRLF kept, without the blank line
    std::string body;

    // The value of the first header of that name (any case), or "".
    std::string Header(const std::string& name) const
    {
        size_t at = head.find("\r\n");
        while (at != std::string::npos) {
            size_t start = at + 2, end = head.find("\r\n", start);
            std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (line.size() > name.size() && line[name.size()] == ':' &&
                strncasecmp(line.c_str(), name.c_str(), name.size()) == 0)
                return line.substr(line.find_first_not_of(' ', name.size() + 1));
            at = end;
        }
        return "";
    }
    // Header names in the order they came.
    std::vector<std::string> HeaderNames() const
    {
        std::vector<std::string> names;
        size_t at = head.find("\r\n");
        while (at != std::string::npos) {
            size_t start = at + 2, end = head.find("\r\n", start);
            std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
            names.push_back(line.substr(0, line.find(':')));
            at = end;
        }
        return names;
    }
};

// Sends the bytes as they are and reads until the server closes.
inline RawReply RawHttp(int port, const std::string& request, int timeoutSeconds = 300)
{
    RawReply reply;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return reply;
    struct timeval tv = {timeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return reply;
    }
    size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += (size_t)n;
    }
    // The request is complete: a server that skips an unread body sees its end at once.
    shutdown(fd, SHUT_WR);
    std::string all;
    char buffer[16384];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        all.append(buffer, (size_t)n);
    }
    close(fd);
    size_t end = all.find("\r\n\r\n");
    if (all.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return reply;
    reply.status = atoi(all.c_str() + 9);
    reply.head = all.substr(0, end);
    reply.body = all.substr(end + 4);
    return reply;
}

// "METHOD path HTTP/1.1" with Host, the extra header lines (each without CRLF),
// and the body with its Content-Length unless a header line names one.
inline std::string RawRequest(const std::string& method, const std::string& path,
                              const std::vector<std::string>& headers = {}, const std::string& body = "",
                              bool withLength = true)
{
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    bool hasLength = false;
    for (const std::string& h : headers) {
        r += h + "\r\n";
        hasLength = hasLength || strncasecmp(h.c_str(), "Content-Length:", 15) == 0 ||
                    strncasecmp(h.c_str(), "Transfer-Encoding:", 18) == 0;
    }
    if (withLength && !hasLength && (!body.empty() || method == "POST"))
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

}  // namespace hvtest
