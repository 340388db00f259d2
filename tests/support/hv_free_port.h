// hv_free_port.h - a loopback TCP port for a test's own server, claimed for
// the whole test program.
//
// A port that was merely free a moment ago is not enough: the kernel hands
// the ports of its ephemeral range to every outgoing connection and to every
// bind of port 0, so a released number can be taken by another program's
// client socket before our server binds it (or between two starts of one
// server), and another test's server may draw the same number. The ports
// come from below the ephemeral range, which the kernel never hands out, and
// each is claimed with a lock file that every test program honours; the lock
// goes with the process.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hvtest {

// The first port of the kernel's ephemeral range (32768 when unreadable).
inline int EphemeralPortStart()
{
    int low = 32768, high = 0;
    FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    if (f) {
        if (fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
        fclose(f);
    }
    return low > 12000 ? low : 32768;
}

inline bool ClaimTestPort(int port)
{
    char path[64];
    snprintf(path, sizeof path, "/tmp/hvtest-port-%d.lock", port);
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    return true;  // the descriptor stays open, holding the claim
}

inline bool TestPortBindable(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A TCP port claimed for this program (each call another one) that nothing
// listens on, on any address; -1 when none could be had.
inline int FreeLoopbackPort()
{
    const int top = EphemeralPortStart();
    const int span = 10000;
    const int base = top - span;
    unsigned seed = static_cast<unsigned>(getpid()) * 131u;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        unsigned r = 0;
        if (read(fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r)) seed += r;
        close(fd);
    }
    for (int i = 0; i < span; i++) {
        int port = base + static_cast<int>((seed + static_cast<unsigned>(i)) % span);
        if (!TestPortBindable(port)) continue;
        if (ClaimTestPort(port) && TestPortBindable(port)) return port;
    }
    return -1;
}

// Programs that run helvnd on the ports a new data folder has (HTTPS on 443)
// take turns across every test run on the machine, not only within one ctest
// run: the lock is held until the process ends.
inline void HoldDefaultPorts()
{
    static int held = -1;
    if (held >= 0) return;
    int fd = open("/tmp/hvtest-default-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {}
    held = fd;
}

}  // namespace hvtest
