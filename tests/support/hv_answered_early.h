// hv_answered_early.h - clients from one loopback address whose requests the
// server answers before their bodies end, and that go on sending a byte (over
// TLS a record of one byte) every so often after the answer, the end of the
// connection included, as long as the server's socket takes it: a POST to
// the REST API without a token (declared length or chunked: answered 401 at
// once), or a form body that stalls after its first byte (cut, answered
// 408). Each answer's client port and time are kept for the test, which
// looks for the server's descriptors of those connections afterwards.
// Whatever the server ends is opened again at once, until Stop.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/hv_connection_flood.h"

namespace hvtest {

class AnsweredEarly : public AttackerThread {
public:
    enum Kind {
        kNoTokenDeclared,
        kNoTokenChunked,
        kStalledBody
    };
    struct Settings {
        std::string from;
        int port = 0;
        bool tls = false;
        Kind kind = kNoTokenDeclared;
        int count = 64;
        int byteEveryMs = 20000;
    };
    // An answer's first bytes came: on the connection from this client port, then.
    struct Answer {
        int port;
        double at;
    };

    explicit AnsweredEarly(const Settings& settings) : settings_(settings) {}
    ~AnsweredEarly() { Stop(); }
    void Start()
    {
        signal(SIGPIPE, SIG_IGN);
        StartLoop([this] { Run(); });
    }
    // The answers since the last call.
    std::vector<Answer> TakeAnswers()
    {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<Answer> out;
        out.swap(answers_);
        return out;
    }
    long Answered() const { return answered_.load(); }
    // Answers read whole and then an orderly end, by status.
    std::map<int, long> WholeAnswers()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return wholeAnswers_;
    }

private:
    enum State {
        kClosed,
        kConnecting,
        kSending
    };
    struct Slot {
        int fd = -1;
        SSL* ssl = nullptr;
        State state = kClosed;
        int port = 0;
        bool answered = false;
        bool atEnd = false;  // the server's end came; the client sends on
        std::string got;     // the answer
        double nextByte = 0;
        double opened = 0;
        double reopen = 0;
    };

    std::string Head() const
    {
        switch (settings_.kind) {
        case kNoTokenDeclared:
            return "POST /api/v1/tickets HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   "Content-Length: 100000\r\n\r\n{";
        case kNoTokenChunked:
            return "POST /api/v1/tickets HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n186a0\r\n{";
        case kStalledBody:
            return "POST /?oid=16 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                   "Content-Length: 100000\r\n\r\nx";
        }
        return std::string();
    }

    void Close(Slot* s, bool byServer)
    {
        double now = MonotonicSeconds();
        s->reopen = now - s->opened < 0.1 ? now + 0.25 : now;
        if (s->ssl) SSL_free(s->ssl);
        s->ssl = nullptr;
        if (s->fd >= 0) close(s->fd);
        s->fd = -1;
        s->state = kClosed;
        if (byServer) ended_++;
    }

    bool Send(Slot* s, const std::string& bytes)
    {
        if (s->ssl) {
            int n = SSL_write(s->ssl, bytes.data(), (int)bytes.size());
            if (n <= 0) ERR_clear_error();
            return n == (int)bytes.size();
        }
        return send(s->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size();
    }

    void Open(Slot* s, SSL_CTX* ctx, double now)
    {
        if (now < s->reopen) return;
        s->fd = ConnectFrom(settings_.from, settings_.port);
        s->opened = now;
        if (s->fd < 0) {
            s->reopen = now + 0.25;
            return;
        }
        sockaddr_in local{};
        socklen_t length = sizeof local;
        getsockname(s->fd, reinterpret_cast<sockaddr*>(&local), &length);
        s->port = ntohs(local.sin_port);
        // A port once: the test finds a connection by its client port.
        if (!usedPorts_.insert(s->port).second) {
            close(s->fd);
            s->fd = -1;
            return;
        }
        s->answered = s->atEnd = false;
        s->got.clear();
        opened_++;
        if (settings_.tls) {
            s->ssl = SSL_new(ctx);
            SSL_set_fd(s->ssl, s->fd);
            SSL_set_connect_state(s->ssl);
        }
        s->state = kConnecting;
    }

    // The connect (and the handshake) done: the head goes. The poll events
    // the slot waits for.
    short Connect(Slot* s, double now)
    {
        if (s->ssl) {
            int r = SSL_do_handshake(s->ssl);
            if (r != 1) {
                int e = SSL_get_error(s->ssl, r);
                ERR_clear_error();
                if (e == SSL_ERROR_WANT_WRITE) return POLLOUT;
                if (e == SSL_ERROR_WANT_READ) return POLLIN;
                Close(s, true);
                return 0;
            }
        } else {
            pollfd p = {s->fd, POLLOUT, 0};
            if (poll(&p, 1, 0) != 1) return POLLOUT;
            if (p.revents & (POLLERR | POLLHUP)) {
                Close(s, true);
                return 0;
            }
        }
        s->state = kSending;
        // The next byte at a time of its own: the slots' bytes spread over the period.
        s->nextByte = now + settings_.byteEveryMs / 1000.0 * (0.5 + 0.5 * (double)(s->port % 97) / 97.0);
        if (!Send(s, Head())) Close(s, true);
        return POLLIN;
    }

    // What the server sent: the answer, its end (kept: the client sends on), or a reset.
    void Read(Slot* s, char* sink, size_t size)
    {
        int n = s->ssl ? SSL_read(s->ssl, sink, (int)size) : (int)recv(s->fd, sink, size, MSG_DONTWAIT);
        if (n > 0) {
            if (s->got.size() < 4096) s->got.append(sink, (size_t)n);
            if (!s->answered) {
                s->answered = true;
                answered_++;
                std::lock_guard<std::mutex> hold(lock_);
                answers_.push_back(Answer{s->port, MonotonicSeconds()});
            }
            return;
        }
        if (s->ssl) {
            int e = SSL_get_error(s->ssl, n);
            ERR_clear_error();
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
            if (e == SSL_ERROR_ZERO_RETURN) {
                NoteEnd(s);
                return;
            }
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        } else if (n == 0) {
            NoteEnd(s);
            return;
        }
        Close(s, true);
    }

    // The server's orderly end (its FIN, over TLS its close_notify first):
    // the answer read so far is counted by its status when it came whole.
    void NoteEnd(Slot* s)
    {
        s->atEnd = true;
        size_t headEnd = s->got.find("\r\n\r\n");
        size_t at = s->got.find("Content-Length: ");
        if (s->got.compare(0, 9, "HTTP/1.1 ") != 0 || headEnd == std::string::npos || at == std::string::npos ||
            s->got.size() - headEnd - 4 != (size_t)atol(s->got.c_str() + at + 16))
            return;
        std::lock_guard<std::mutex> hold(lock_);
        wholeAnswers_[atoi(s->got.c_str() + 9)]++;
    }

    void Run()
    {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        std::vector<Slot> slots((size_t)settings_.count);
        std::vector<pollfd> polls;
        std::vector<size_t> owners;
        char sink[4096];
        while (!stop_) {
            double now = MonotonicSeconds();
            int open = 0;
            polls.clear();
            owners.clear();
            for (size_t i = 0; i < slots.size(); ++i) {
                Slot& s = slots[i];
                if (s.state == kClosed) Open(&s, ctx, now);
                if (s.state == kClosed) continue;
                short events = POLLIN;
                if (s.state == kConnecting) {
                    events = Connect(&s, now);
                } else if (now >= s.nextByte) {
                    if (!Send(&s, settings_.kind == kStalledBody ? "x" : "a")) Close(&s, true);
                    s.nextByte = now + settings_.byteEveryMs / 1000.0;
                }
                if (s.state == kClosed) continue;
                ++open;
                if (s.state == kSending && s.atEnd) events = 0;  // only a reset
                polls.push_back(pollfd{s.fd, events, 0});
                owners.push_back(i);
            }
            open_ = open;
            if (poll(polls.data(), polls.size(), 50) <= 0) continue;
            for (size_t k = 0; k < polls.size(); ++k) {
                Slot& s = slots[owners[k]];
                if (s.state != kSending || !(polls[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                if (s.atEnd) {
                    if (polls[k].revents & POLLERR) Close(&s, true);
                    continue;
                }
                Read(&s, sink, sizeof sink);
            }
        }
        for (Slot& s : slots) Close(&s, false);
        SSL_CTX_free(ctx);
        open_ = 0;
    }

    Settings settings_;
    std::mutex lock_;
    std::vector<Answer> answers_;
    std::atomic<long> answered_{0};
    std::set<int> usedPorts_;
    std::map<int, long> wholeAnswers_;
};

}  // namespace hvtest
