// hv_fake_http.h - the fake HTTP(S) peer of the tests (hv_fake_http.py): an AI
// provider, hook or webhook receiver on a 127.0.0.N address of its own, which
// records the raw bytes of every request and answers by path (see the
// script). Started through execve, stopped by PID.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace hvtest {

class FakeHttpServer {
public:
    FakeHttpServer() = default;
    ~FakeHttpServer();  // stops the server and removes its folder
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    // certFile empty: plain HTTP. tls11: offer TLS 1.1 only. address empty
    // claims one of its own.
    bool Start(const std::string& certFile, const std::string& keyFile, bool tls11, const std::string& address,
               std::string* error);
    void Stop();

    // The answer of "/r/name": status and body. mode (see the script): "",
    // "late=MS", "stall" or "cut".
    void SetReply(const std::string& name, int status, const std::string& body, const std::string& mode = "");
    // Requests of method whose path starts with prefix get the reply name
    // (the first route that matches counts; the order they were set in).
    void SetRoute(const std::string& method, const std::string& prefix, const std::string& name);
    void ClearRoutes();
    // "http://address:port" + path (https when started with a certificate).
    std::string Url(const std::string& path) const;
    const std::string& Address() const { return address_; }
    int Port() const { return port_; }
    // The requests received so far, raw, in order.
    std::vector<std::string> Requests() const;
    // Waits up to ms for at least count requests.
    bool WaitForRequests(size_t count, int ms) const;

private:
    std::string folder_;
    std::string address_;
    int port_ = 0;
    bool secure_ = false;
    pid_t pid_ = -1;
    std::vector<std::string> routes_;
    void WriteRoutes();
};

}  // namespace hvtest
