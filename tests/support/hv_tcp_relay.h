// hv_tcp_relay.h - a loopback TCP relay between a client in the test and a
// server of the test's own, whose client sides the test can cut while the
// server sides stay open: the client sees its connection end, the server
// sees nothing (its session goes on, as when a client gives up on its read
// time-out on a network the server never hears from).
//
//   hvtest::TcpRelay relay("127.0.0.1", serverPort);
//   ASSERT_TRUE(relay.Start(&error));   // then connect to 127.0.0.1:relay.Port()
//   relay.CutClientSides();             // every pair open now
//   relay.HoldNew(true);                // clients accepted from now on wait...
//   relay.HoldNew(false);               // ...until here, then reach the server
//   relay.MoveTo("127.0.0.1", otherPort); // new clients reach another server
//
// Each accepted client gets its own connection to the server and a thread
// that copies both ways. The server sides of cut pairs are closed when the
// relay goes.
// Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hvtest {

class TcpRelay {
public:
    TcpRelay(const std::string& host, unsigned port) : host_(host), port_(port) {}
    ~TcpRelay()
    {
        stop_ = true;
        if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        std::vector<std::unique_ptr<Pair>> pairs;
        {
            std::lock_guard<std::mutex> guard(lock_);
            pairs.swap(pairs_);
        }
        for (auto& p : pairs) {
            shutdown(p->client, SHUT_RDWR);
            shutdown(p->server, SHUT_RDWR);
            if (p->pump.joinable()) p->pump.join();
            close(p->client);
            close(p->server);
        }
        for (int client : held_) close(client);
        if (listener_ >= 0) close(listener_);
    }
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    // Listens on a port of 127.0.0.1 the kernel picks (held until the relay goes).
    bool Start(std::string* error)
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Address("127.0.0.1", 0);
        socklen_t length = sizeof a;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            *error = "relay: cannot listen on 127.0.0.1";
            return false;
        }
        listenPort_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { Accept(); });
        return true;
    }
    unsigned Port() const { return listenPort_; }

    // While on, accepted clients are kept waiting (nothing reaches the
    // server); turned off, the waiting ones are joined to it.
    void HoldNew(bool on)
    {
        std::lock_guard<std::mutex> guard(lock_);
        hold_ = on;
        if (on) return;
        for (int client : held_) JoinLocked(client);
        held_.clear();
    }
    // Clients waiting now.
    size_t Held()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return held_.size();
    }

    // Clients accepted from now on reach this server instead (an address
    // that fails over to another server); pairs open now stay as they are.
    void MoveTo(const std::string& host, unsigned port)
    {
        std::lock_guard<std::mutex> guard(lock_);
        host_ = host;
        port_ = port;
    }

    // Ends the client side of every pair open now; their server sides stay.
    void CutClientSides()
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& p : pairs_) {
            if (p->cut.exchange(true)) continue;
            shutdown(p->client, SHUT_RDWR);
        }
    }

private:
    struct Pair {
        int client = -1;
        int server = -1;
        std::atomic<bool> cut{false};
        std::thread pump;
    };

    static sockaddr_in Address(const std::string& host, unsigned port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        return a;
    }

    void Accept()
    {
        while (!stop_) {
            int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (stop_ || (errno != EINTR && errno != ECONNABORTED)) return;
                continue;
            }
            std::lock_guard<std::mutex> guard(lock_);
            if (hold_)
                held_.push_back(client);
            else
                JoinLocked(client);
        }
    }

    // Connects the client to the server and starts its pump (lock_ held).
    void JoinLocked(int client)
    {
        int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Address(host_, port_);
        if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (server >= 0) close(server);
            close(client);
            return;
        }
        int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::unique_ptr<Pair> pair(new Pair);
        pair->client = client;
        pair->server = server;
        Pair* p = pair.get();
        pairs_.push_back(std::move(pair));
        p->pump = std::thread([p] { Pump(p); });
    }

    // Copies both ways until either side ends. A client side that ends on a
    // cut leaves the server side open and unread.
    static void Pump(Pair* p)
    {
        char buffer[16384];
        for (;;) {
            pollfd fds[2] = {{p->client, POLLIN, 0}, {p->server, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            for (int i = 0; i < 2; ++i) {
                if (!fds[i].revents) continue;
                const int from = i == 0 ? p->client : p->server, to = i == 0 ? p->server : p->client;
                ssize_t n = read(from, buffer, sizeof buffer);
                if (n <= 0 || p->cut) {
                    if (!p->cut) shutdown(to, SHUT_RDWR);
                    return;
                }
                for (ssize_t done = 0; done < n;) {
                    ssize_t w = send(to, buffer + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
                    if (w <= 0) return;
                    done += w;
                }
            }
        }
    }

    std::string host_;
    unsigned port_;
    int listener_ = -1;
    unsigned listenPort_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<std::unique_ptr<Pair>> pairs_;
    bool hold_ = false;
    std::vector<int> held_;
};

}  // namespace hvtest
