// hv_slapd_server.h - a private OpenLDAP slapd for tests: its own configuration,
// database, pid file and log in a temporary folder, listening on a 127.0.0.N
// address of its own on 389 (ldap) and 636 (ldaps, with a given certificate),
// seeded with slapadd before it starts, and stopped by PID.
#pragma once

#include <sys/types.h>

#include <string>

namespace hvtest {

struct SlapdOptions {
    std::string suffix = "dc=hv,dc=test";
    std::string certFile;  // PEM server certificate and key for ldaps
    std::string keyFile;
    std::string address;  // 127.0.0.N; empty picks one
    std::string ldif;     // entries below the suffix entry, added before the start
};

class SlapdServer {
public:
    SlapdServer();
    ~SlapdServer();  // stops the server and removes its folder
    SlapdServer(const SlapdServer&) = delete;
    SlapdServer& operator=(const SlapdServer&) = delete;

    bool Start(const SlapdOptions& options, std::string* error);
    void Stop();
    pid_t Pid() const { return pid_; }
    const std::string& Address() const { return address_; }
    std::string Log() const;

private:
    std::string folder_;
    std::string address_;
    pid_t pid_ = -1;
};

// True when slapd and slapadd are installed.
bool SlapdAvailable();

}  // namespace hvtest
