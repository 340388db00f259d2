/*
 * hv_connection_share.cpp - the per-address share of request workers and the
 * accept() that enforces it (see hv_connection_share.h).
 */
#include "web/hv_connection_share.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/hv_log.h"
#include "web/hv_web_event.h"

namespace {

/* Every this many admitted connections the whole table drops what has closed. */
constexpr unsigned kSweepEvery = 4096;
constexpr int64_t kLineInterval = 60;

/* IPv4 addresses are kept in their IPv6-mapped form. */
struct AddressKey {
    unsigned char bytes[16];
    bool operator==(const AddressKey& o) const { return memcmp(bytes, o.bytes, sizeof bytes) == 0; }
};

struct AddressKeyHash {
    size_t operator()(const AddressKey& k) const
    {
        uint64_t a, b;
        memcpy(&a, k.bytes, 8);
        memcpy(&b, k.bytes + 8, 8);
        return (size_t)(a * 0x9e3779b97f4a7c15ull ^ b);
    }
};

struct OpenConnection {
    int fd;
    ino_t inode;
};

struct Guard {
    WebServer* server = nullptr;
    std::vector<int> ports;
    ConnectionShareSettings settings;
    bool hasExempt = false;
    AddressKey exempt{};
    std::unordered_map<AddressKey, std::vector<OpenConnection>, AddressKeyHash> open;
    unsigned admittedSinceSweep = 0;
    long refusals = 0;
    long refusalsSinceLine = 0;
    int64_t lastLine = 0;
};

std::mutex g_lock;
std::vector<Guard*> g_guards;
std::atomic<int> g_guardCount{0};

bool KeyFromSockaddr(const struct sockaddr* sa, AddressKey* key)
{
    memset(key->bytes, 0, sizeof key->bytes);
    if (sa->sa_family == AF_INET) {
        key->bytes[10] = key->bytes[11] = 0xff;
        memcpy(key->bytes + 12, &reinterpret_cast<const struct sockaddr_in*>(sa)->sin_addr, 4);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        memcpy(key->bytes, &reinterpret_cast<const struct sockaddr_in6*>(sa)->sin6_addr, 16);
        return true;
    }
    return false;
}

bool KeyFromText(const char* text, AddressKey* key)
{
    if (!text || !*text) return false;
    memset(key->bytes, 0, sizeof key->bytes);
    if (inet_pton(AF_INET, text, key->bytes + 12) == 1) {
        key->bytes[10] = key->bytes[11] = 0xff;
        return true;
    }
    return inet_pton(AF_INET6, text, key->bytes) == 1;
}

void KeyText(const AddressKey& key, char* out, size_t size)
{
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(key.bytes, kMapped, sizeof kMapped) == 0)
        inet_ntop(AF_INET, key.bytes + 12, out, (socklen_t)size);
    else
        inet_ntop(AF_INET6, key.bytes, out, (socklen_t)size);
}

/* The entry still names the socket it was made for. */
bool StillOpen(const OpenConnection& c)
{
    struct stat st;
    return fstat(c.fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == c.inode;
}

void DropClosed(std::vector<OpenConnection>* list)
{
    list->erase(std::remove_if(list->begin(), list->end(), [](const OpenConnection& c) { return !StillOpen(c); }),
                list->end());
}

void Sweep(Guard* g)
{
    for (auto it = g->open.begin(); it != g->open.end();) {
        DropClosed(&it->second);
        it = it->second.empty() ? g->open.erase(it) : std::next(it);
    }
    g->admittedSinceSweep = 0;
}

Guard* GuardOfPort(int port)
{
    for (Guard* g : g_guards)
        for (int p : g->ports)
            if (p == port) return g;
    return nullptr;
}

Guard* GuardOfServer(WebServer* server)
{
    for (Guard* g : g_guards)
        if (g->server == server) return g;
    return nullptr;
}

int LocalPort(int socketFd)
{
    struct sockaddr_storage local;
    socklen_t length = sizeof local;
    if (getsockname(socketFd, reinterpret_cast<struct sockaddr*>(&local), &length) != 0) return 0;
    if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<struct sockaddr_in*>(&local)->sin_port);
    if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<struct sockaddr_in6*>(&local)->sin6_port);
    return 0;
}

/* 1 admitted, 0 refused; line gets the log line to write (once a minute), or stays empty. */
int Admit(int port, int fd, const struct sockaddr* peer, WebServer** lineServer, char* line, size_t lineSize)
{
    std::lock_guard<std::mutex> hold(g_lock);
    Guard* g = GuardOfPort(port);
    AddressKey key;
    if (!g || g->settings.perAddress <= 0 || !KeyFromSockaddr(peer, &key)) return 1;
    if (g->hasExempt && key == g->exempt) return 1;
    struct stat st;
    if (fstat(fd, &st) != 0) return 1;
    std::vector<OpenConnection>& list = g->open[key];
    if ((int)list.size() >= g->settings.perAddress) DropClosed(&list);
    if ((int)list.size() >= g->settings.perAddress) {
        g->refusals++;
        g->refusalsSinceLine++;
        int64_t now = (int64_t)time(nullptr);
        if (g->lastLine == 0 || now - g->lastLine >= kLineInterval) {
            char address[INET6_ADDRSTRLEN];
            KeyText(key, address, sizeof address);
            snprintf(line, lineSize,
                     "web server: refused connections from %s, which already holds %d open connections, its share of "
                     "the request workers (%ld refused since the last such line)",
                     address, g->settings.perAddress, g->refusalsSinceLine);
            *lineServer = g->server;
            g->lastLine = now;
            g->refusalsSinceLine = 0;
        }
        return 0;
    }
    list.push_back(OpenConnection{fd, st.st_ino});
    if (++g->admittedSinceSweep >= kSweepEvery) Sweep(g);
    return 1;
}

/* Closed with a reset: the client learns at once, and no TIME_WAIT is left here. */
void ResetAndClose(int fd)
{
    struct linger now = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close(fd);
}

}  // namespace

extern "C" int accept(int listener, struct sockaddr* __restrict address, socklen_t* __restrict length)
{
    int port = g_guardCount.load(std::memory_order_acquire) > 0 ? LocalPort(listener) : 0;
    if (port == 0) return accept4(listener, address, length, 0);
    struct sockaddr_storage peer;
    socklen_t peerLength = sizeof peer;
    int fd = accept4(listener, reinterpret_cast<struct sockaddr*>(&peer), &peerLength, 0);
    if (fd < 0) return fd;
    if (address && length) {
        memcpy(address, &peer, std::min<socklen_t>(*length, peerLength));
        *length = peerLength;
    }
    WebServer* lineServer = nullptr;
    char line[256] = {0};
    if (Admit(port, fd, reinterpret_cast<struct sockaddr*>(&peer), &lineServer, line, sizeof line)) return fd;
    ResetAndClose(fd);
    if (line[0]) LogWebEvent(lineServer, kLogWarn, line);
    /* civetweb passes over a failed accept without a word and polls again. */
    errno = ECONNABORTED;
    return -1;
}

int GuardListeningPorts(WebServer* server, const int* ports, int portCount, const ConnectionShareSettings* settings)
{
    if (!server || !settings) return 1;
    Guard* g = new (std::nothrow) Guard();
    if (!g) return 1;
    g->server = server;
    g->settings = *settings;
    g->hasExempt = KeyFromText(settings->exemptAddress, &g->exempt);
    for (int i = 0; i < portCount; ++i)
        if (ports[i] > 0) g->ports.push_back(ports[i]);
    std::lock_guard<std::mutex> hold(g_lock);
    Guard* old = GuardOfServer(server);
    if (old) {
        g_guards.erase(std::find(g_guards.begin(), g_guards.end(), old));
        delete old;
    }
    g_guards.push_back(g);
    g_guardCount.store((int)g_guards.size(), std::memory_order_release);
    return 0;
}

void UnguardListeningPorts(WebServer* server)
{
    std::lock_guard<std::mutex> hold(g_lock);
    Guard* g = GuardOfServer(server);
    if (!g) return;
    g_guards.erase(std::find(g_guards.begin(), g_guards.end(), g));
    g_guardCount.store((int)g_guards.size(), std::memory_order_release);
    delete g;
}

long ConnectionShareRefusals(WebServer* server)
{
    std::lock_guard<std::mutex> hold(g_lock);
    Guard* g = GuardOfServer(server);
    return g ? g->refusals : 0;
}

int ConnectionShareHeld(WebServer* server, const char* address)
{
    AddressKey key;
    if (!KeyFromText(address, &key)) return 0;
    std::lock_guard<std::mutex> hold(g_lock);
    Guard* g = GuardOfServer(server);
    if (!g) return 0;
    auto it = g->open.find(key);
    if (it == g->open.end()) return 0;
    DropClosed(&it->second);
    return (int)it->second.size();
}
