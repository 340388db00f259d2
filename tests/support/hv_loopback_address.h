// hv_loopback_address.h - a 127.0.0.N address of a test program's own, where
// the fixed ports a server needs (143, 993, 110, 995, ...) are all free, so
// servers of test programs running side by side never meet. An address is
// claimed with a lock file held until the program ends: a free port alone is
// not enough, since two programs starting together would both see it free,
// and the later one would then talk to the other's server.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

namespace hvtest {

inline bool LoopbackPortFree(const std::string& address, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Claims the address for this program (and for this call: a second pick in
// the same program gets another address). The lock goes with the process.
inline bool ClaimLoopbackAddress(const std::string& address)
{
    std::string path = "/tmp/hvtest-loopback-" + address + ".lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    return true;  // the descriptor stays open, holding the claim
}

// An address 127.0.0.2 .. 127.0.0.254 claimed for this program, with every
// given port free; empty when none was found. The start is drawn from the
// process id and a random byte.
inline std::string PickLoopbackAddress(std::initializer_list<int> ports)
{
    unsigned seed = static_cast<unsigned>(getpid());
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        unsigned char b = 0;
        if (read(fd, &b, 1) == 1) seed += b * 7u;
        close(fd);
    }
    for (unsigned i = 0; i < 253; i++) {
        char address[32];
        snprintf(address, sizeof address, "127.0.0.%u", 2 + (seed + i) % 253);
        bool all = true;
        for (int port : ports) all = all && LoopbackPortFree(address, port);
        if (all && ClaimLoopbackAddress(address)) return address;
    }
    return std::string();
}

}  // namespace hvtest
