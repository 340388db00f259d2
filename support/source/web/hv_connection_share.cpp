/*
 * hv_connection_share.cpp - the connection gate, the per-address share, the
 * limits on requests the workers wait for, and the accept() that hands the
 * gate's connections to civetweb (see hv_connection_share.h).
 *
 * One gate thread per guarded server: an epoll set over the real listening
 * sockets and the waiting connections (edge-triggered: a peek leaves the
 * bytes where they are). civetweb's master thread polls the event counter
 * that now stands at its listener's descriptor number; the counter is set
 * while a connection of that listener is ready. Everything is under one lock;
 * the gate never holds it while it waits.
 */
#include "web/hv_connection_share.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/hv_log.h"
#include "web/hv_request_arrival.h"
#include "web/hv_web_event.h"

namespace {

constexpr int64_t kLineIntervalMs = 60000;
/* How often the gate looks at the workers' connections, and at entries whose
   descriptor civetweb closed without a word. */
constexpr int64_t kWatchEveryMs = 100;
constexpr int64_t kStaleSweepEveryMs = 1000;
/* While a connection has waited this long for a worker (ready at the gate,
   or in civetweb's queue), every worker is busy: then a connection that has
   held a worker for kSettleUnderPressureMs without its request head gives
   way. Without that, handshakes that stall after their ClientHello, taken in
   one burst, hold every worker for the whole settle limit. */
constexpr int64_t kPressureAfterMs = 200;
constexpr int64_t kSettleUnderPressureMs = 1000;
/* Accepts per listener per round, so one busy port cannot starve the rest. */
constexpr int kAcceptsPerRound = 256;

int64_t NowMs()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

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

int PortOf(const struct sockaddr_storage& sa)
{
    if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<const struct sockaddr_in*>(&sa)->sin_port);
    if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<const struct sockaddr_in6*>(&sa)->sin6_port);
    return 0;
}

/* A connection at the gate, waiting for its first bytes or ready for a worker. */
struct Arrival {
    int fd;
    AddressKey key;
    struct sockaddr_storage peer;
    socklen_t peerLength;
    size_t listener;
    int64_t since;
    int64_t readySince;
    bool ready;
};

/* A connection civetweb took: the descriptor and its socket's inode (an entry
   counts while the descriptor still names that socket), where its request
   stands, and the body window when a handler waits for the body. */
struct Held {
    int fd;
    ino_t inode;
    AddressKey key;
    int peerPort;
    int localPort;
    int64_t since;     /* the hand-over, then the moment a worker took it */
    int queued;        /* bytes waiting to be read at the hand-over */
    uint64_t received; /* bytes the client had sent by then */
    uint64_t sent;     /* bytes the server has sent, as last seen */
    int64_t sentAt;    /* when that count last grew */
    bool picked;       /* a worker has begun to read it */
    bool headSeen;
    bool reading;
    bool pastGrace;
    bool cut;
    int64_t windowStart;
    int64_t windowBytes;
    int64_t readEnded; /* the time between reads is the handler's, not the client's */
};

struct Listener {
    int civetFd; /* civetweb's descriptor number, now an event counter */
    int realFd;  /* the listening socket, the gate's own */
    int port;
    bool tls;
    int ready;
};

struct Guard {
    WebServer* server = nullptr;
    ConnectionShareSettings settings;
    bool hasExempt = false;
    AddressKey exempt{};
    std::vector<Listener> listeners;
    std::list<Arrival> arrivals; /* in accept order */
    std::unordered_map<int, std::list<Arrival>::iterator> arrivalByFd;
    std::unordered_map<AddressKey, int, AddressKeyHash> arriving;
    std::unordered_map<uint64_t, Held> held;
    std::unordered_map<AddressKey, int, AddressKeyHash> holding;
    uint64_t nextSerial = 1;
    int epollFd = -1;
    int stopFd = -1;
    std::thread thread;
    long refusals = 0, refusalsSinceLine = 0;
    int64_t lastRefusalLine = 0;
    long cuts = 0, cutsSinceLine = 0;
    int64_t lastCutLine = 0;
    int64_t lastWatch = 0, lastStaleSweep = 0;
};

std::mutex g_lock;
std::vector<Guard*> g_guards;
std::atomic<int> g_guardCount{0};

Guard* GuardOfServer(WebServer* server)
{
    for (Guard* g : g_guards)
        if (g->server == server) return g;
    return nullptr;
}

/* Bytes the client has sent on the connection so far, and the server (0 when unknown). */
void Traffic(int fd, uint64_t* received, uint64_t* sent)
{
    struct tcp_info info;
    memset(&info, 0, sizeof info);
    socklen_t size = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) memset(&info, 0, sizeof info);
    *received = info.tcpi_bytes_received;
    *sent = info.tcpi_bytes_sent;
}

bool StillOpen(const Held& h)
{
    struct stat st;
    return fstat(h.fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == h.inode;
}

void CountDown(std::unordered_map<AddressKey, int, AddressKeyHash>* counts, const AddressKey& key)
{
    auto it = counts->find(key);
    if (it == counts->end()) return;
    if (--it->second <= 0) counts->erase(it);
}

int CountOf(const std::unordered_map<AddressKey, int, AddressKeyHash>& counts, const AddressKey& key)
{
    auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
}

void ForgetHeld(Guard* g, std::unordered_map<uint64_t, Held>::iterator it)
{
    CountDown(&g->holding, it->second.key);
    g->held.erase(it);
}

/* Entries whose descriptor no longer names their socket: civetweb closed them
   on a path that did not tell us. */
void DropStaleHeld(Guard* g, const AddressKey* only)
{
    for (auto it = g->held.begin(); it != g->held.end();) {
        if ((!only || it->second.key == *only) && !StillOpen(it->second)) {
            auto gone = it++;
            ForgetHeld(g, gone);
        } else {
            ++it;
        }
    }
}

/* Closed with a reset: the client learns at once, and no TIME_WAIT is left here. */
void ResetAndClose(int fd)
{
    struct linger now = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close(fd);
}

void SetListenerSignal(Listener* l)
{
    uint64_t one = 1;
    if (l->ready == 1) (void)!write(l->civetFd, &one, sizeof one);
}

void ClearListenerSignal(Listener* l)
{
    uint64_t value;
    if (l->ready == 0) (void)!read(l->civetFd, &value, sizeof value);
}

void DropArrival(Guard* g, std::list<Arrival>::iterator it, bool reset)
{
    if (it->ready) {
        Listener& l = g->listeners[it->listener];
        l.ready--;
        ClearListenerSignal(&l);
    }
    CountDown(&g->arriving, it->key);
    g->arrivalByFd.erase(it->fd);
    if (reset)
        ResetAndClose(it->fd);
    else
        close(it->fd);
    g->arrivals.erase(it);
}

void MarkReady(Guard* g, std::list<Arrival>::iterator it)
{
    it->ready = true;
    it->readySince = NowMs();
    epoll_ctl(g->epollFd, EPOLL_CTL_DEL, it->fd, nullptr);
    Listener& l = g->listeners[it->listener];
    l.ready++;
    SetListenerSignal(&l);
}

/* A line for the log at most once a minute; the count since the last one. */
bool LineDue(int64_t now, int64_t* last)
{
    if (*last != 0 && now - *last < kLineIntervalMs) return false;
    *last = now;
    return true;
}

void CountCut(Guard* g, int64_t now, std::vector<std::pair<WebServer*, std::string>>* lines)
{
    g->cuts++;
    g->cutsSinceLine++;
    if (!LineDue(now, &g->lastCutLine)) return;
    char line[220];
    snprintf(line, sizeof line,
             "web server: closed connections whose request did not arrive in time (%ld since the last such line)",
             g->cutsSinceLine);
    lines->emplace_back(g->server, line);
    g->cutsSinceLine = 0;
}

/* The proxy's connections are never counted: not against a share, and not
   when the gate picks the next connection for a worker. */
bool Exempt(const Guard* g, const AddressKey& key)
{
    return g->hasExempt && key == g->exempt;
}

/* The share: 1 admitted, 0 refused (a log line may be due). */
int Admit(Guard* g, const AddressKey& key, int64_t now, std::vector<std::pair<WebServer*, std::string>>* lines)
{
    if (g->settings.perAddress <= 0 || Exempt(g, key)) return 1;
    int open = CountOf(g->arriving, key) + CountOf(g->holding, key);
    if (open >= g->settings.perAddress) {
        DropStaleHeld(g, &key);
        open = CountOf(g->arriving, key) + CountOf(g->holding, key);
    }
    if (open < g->settings.perAddress) return 1;
    g->refusals++;
    g->refusalsSinceLine++;
    if (LineDue(now, &g->lastRefusalLine)) {
        char address[INET6_ADDRSTRLEN];
        KeyText(key, address, sizeof address);
        char line[256];
        snprintf(line, sizeof line,
                 "web server: refused connections from %s, which already holds %d open connections, its share of "
                 "the request workers (%ld refused since the last such line)",
                 address, g->settings.perAddress, g->refusalsSinceLine);
        lines->emplace_back(g->server, line);
        g->refusalsSinceLine = 0;
    }
    return 0;
}

/* Beyond the bound the oldest connection still waiting for its bytes goes; when
   every one is ready, the oldest ready one. */
void KeepWithinBound(Guard* g)
{
    while ((int)g->arrivals.size() > g->settings.waitingLimit && !g->arrivals.empty()) {
        auto victim = g->arrivals.end();
        for (auto it = g->arrivals.begin(); it != g->arrivals.end(); ++it)
            if (!it->ready) {
                victim = it;
                break;
            }
        if (victim == g->arrivals.end()) victim = g->arrivals.begin();
        DropArrival(g, victim, true);
    }
}

void AcceptFrom(Guard* g, size_t index, int64_t now, std::vector<std::pair<WebServer*, std::string>>* lines)
{
    for (int n = 0; n < kAcceptsPerRound; ++n) {
        struct sockaddr_storage peer;
        socklen_t peerLength = sizeof peer;
        int fd = accept4(g->listeners[index].realFd, reinterpret_cast<struct sockaddr*>(&peer), &peerLength,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        Arrival a;
        a.fd = fd;
        a.peer = peer;
        a.peerLength = peerLength;
        a.listener = index;
        a.since = now;
        a.readySince = 0;
        a.ready = false;
        if (!KeyFromSockaddr(reinterpret_cast<struct sockaddr*>(&peer), &a.key)) memset(&a.key, 0, sizeof a.key);
        if (!Admit(g, a.key, now, lines)) {
            ResetAndClose(fd);
            continue;
        }
        auto it = g->arrivals.insert(g->arrivals.end(), a);
        g->arrivalByFd[fd] = it;
        if (!Exempt(g, a.key)) g->arriving[a.key]++;
        struct epoll_event ev;
        memset(&ev, 0, sizeof ev);
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        ev.data.u64 = (uint64_t)(unsigned)fd;
        if (epoll_ctl(g->epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            MarkReady(g, it); /* cannot watch it: the worker reads it as it always did */
            continue;
        }
        KeepWithinBound(g);
    }
}

/* New bytes (or the end) on a waiting connection. */
void LookAt(Guard* g, int fd)
{
    static unsigned char peek[HV_ARRIVAL_PEEK_BYTES];
    auto found = g->arrivalByFd.find(fd);
    if (found == g->arrivalByFd.end()) return;
    auto it = found->second;
    if (it->ready) return;
    ssize_t n = recv(fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        DropArrival(g, it, false); /* the client went away before its request */
        return;
    }
    if (n < 0) return;
    if (CheckRequestArrival(peek, (size_t)n, g->listeners[it->listener].tls) != HV_ARRIVAL_INCOMPLETE) MarkReady(g, it);
}

void ExpireArrivals(Guard* g, int64_t now, std::vector<std::pair<WebServer*, std::string>>* lines)
{
    for (auto it = g->arrivals.begin(); it != g->arrivals.end();) {
        if (now - it->since < g->settings.arrivalMs) break; /* the rest came later */
        if (it->ready) {
            ++it;
            continue;
        }
        auto gone = it++;
        DropArrival(g, gone, true);
        CountCut(g, now, lines);
    }
}

/* The limits on the connections the workers hold. */
void WatchHeld(Guard* g, int64_t now, std::vector<std::pair<WebServer*, std::string>>* lines)
{
    const ConnectionShareSettings& s = g->settings;
    bool pressure = false;
    for (const Arrival& a : g->arrivals)
        if (a.ready && now - a.readySince >= kPressureAfterMs) {
            pressure = true;
            break;
        }
    for (auto& entry : g->held) {
        Held& h = entry.second;
        if (h.cut || h.picked || h.headSeen) continue;
        /* In civetweb's queue the request waits for a worker, not for its
           client: the settle limit runs once a worker has read from it. */
        int waiting = 0;
        if (ioctl(h.fd, FIONREAD, &waiting) == 0 && waiting < h.queued) {
            h.picked = true;
            h.since = now;
        } else if (now - h.since >= kPressureAfterMs) {
            pressure = true;
        }
    }
    int64_t settle = pressure ? std::min<int64_t>(s.settleMs, kSettleUnderPressureMs) : s.settleMs;
    for (auto& entry : g->held) {
        Held& h = entry.second;
        if (h.cut) continue;
        bool late = h.picked && !h.headSeen && now - h.since > s.settleMs;
        /* Under pressure a connection gives way early only when its client
           has sent nothing since the hand-over although the server's last
           bytes (its handshake answer) went out that long ago: a slow server
           is no fault of the client. */
        if (pressure && h.picked && !h.headSeen) {
            uint64_t received, sent;
            Traffic(h.fd, &received, &sent);
            if (sent != h.sent) {
                h.sent = sent;
                h.sentAt = now;
            } else if (sent > 0 && received == h.received && now - h.sentAt > settle) {
                late = true;
            }
        }
        if (h.reading && now - h.windowStart > (h.pastGrace ? s.bodyWindowMs : s.bodyGraceMs)) late = true;
        if (!late || !StillOpen(h)) continue;
        /* The worker's wait ends at once; civetweb closes the connection. */
        shutdown(h.fd, SHUT_RDWR);
        h.cut = true;
        CountCut(g, now, lines);
    }
}

int NextWaitMs(Guard* g, int64_t now)
{
    int64_t wait = kWatchEveryMs - (now - g->lastWatch);
    for (const Arrival& a : g->arrivals) {
        if (a.ready) continue;
        wait = std::min(wait, a.since + g->settings.arrivalMs - now);
        break;
    }
    return (int)std::max<int64_t>(1, std::min<int64_t>(wait, kWatchEveryMs));
}

void WriteLines(const std::vector<std::pair<WebServer*, std::string>>& lines)
{
    for (const auto& l : lines) LogWebEvent(l.first, kLogWarn, l.second.c_str());
}

void RunGate(Guard* g)
{
    struct epoll_event events[256];
    int wait = kWatchEveryMs;
    for (;;) {
        int n = epoll_wait(g->epollFd, events, 256, wait);
        std::vector<std::pair<WebServer*, std::string>> lines;
        {
            std::lock_guard<std::mutex> hold(g_lock);
            int64_t now = NowMs();
            for (int i = 0; i < n; ++i) {
                uint64_t tag = events[i].data.u64;
                if (tag == UINT64_MAX) return; /* stop */
                if (tag >> 32) {
                    AcceptFrom(g, (size_t)(tag & 0xffffffffu), now, &lines);
                    continue;
                }
                LookAt(g, (int)tag);
            }
            ExpireArrivals(g, now, &lines);
            if (now - g->lastWatch >= kWatchEveryMs) {
                WatchHeld(g, now, &lines);
                g->lastWatch = now;
            }
            if (now - g->lastStaleSweep >= kStaleSweepEveryMs) {
                DropStaleHeld(g, nullptr);
                g->lastStaleSweep = now;
            }
            wait = NextWaitMs(g, now);
        }
        WriteLines(lines);
    }
}

/* The listening sockets of these ports: civetweb's, found among the process's descriptors. */
std::vector<int> ListeningDescriptors(int port)
{
    std::vector<int> found;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return found;
    int own = dirfd(d);
    while (struct dirent* e = readdir(d)) {
        char* end = nullptr;
        long fd = strtol(e->d_name, &end, 10);
        if (!end || *end || fd < 0 || fd == own) continue;
        int listening = 0;
        socklen_t size = sizeof listening;
        if (getsockopt((int)fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
        struct sockaddr_storage local;
        socklen_t length = sizeof local;
        if (getsockname((int)fd, reinterpret_cast<struct sockaddr*>(&local), &length) != 0) continue;
        if (PortOf(local) == port) found.push_back((int)fd);
    }
    closedir(d);
    return found;
}

/* Moves a listening socket out of civetweb's descriptor number, which becomes
   an event counter in its place. */
bool TakeOver(int civetFd, Listener* l)
{
    int real = fcntl(civetFd, F_DUPFD_CLOEXEC, 0);
    if (real < 0) return false;
    int counter = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (counter < 0 || dup3(counter, civetFd, O_CLOEXEC) < 0) {
        if (counter >= 0) close(counter);
        close(real);
        return false;
    }
    close(counter);
    int flags = fcntl(real, F_GETFL);
    fcntl(real, F_SETFL, flags | O_NONBLOCK);
    l->civetFd = civetFd;
    l->realFd = real;
    l->ready = 0;
    return true;
}

void EndGate(Guard* g)
{
    if (g->thread.joinable()) {
        uint64_t one = 1;
        (void)!write(g->stopFd, &one, sizeof one);
        g->thread.join();
    }
    for (const Arrival& a : g->arrivals) ResetAndClose(a.fd);
    g->arrivals.clear();
    g->arrivalByFd.clear();
    g->arriving.clear();
    for (Listener& l : g->listeners) {
        uint64_t value;
        (void)!read(l.civetFd, &value, sizeof value); /* civetweb's poll stays quiet until it stops */
        close(l.realFd);
    }
    g->listeners.clear();
    if (g->epollFd >= 0) close(g->epollFd);
    if (g->stopFd >= 0) close(g->stopFd);
    g->epollFd = g->stopFd = -1;
}

/* The held connection civetweb names by its client's address and the ports. */
std::unordered_map<uint64_t, Held>::iterator FindHeld(Guard* g, const struct mg_connection* conn, uint64_t* serial)
{
    const struct mg_request_info* info = mg_get_request_info(conn);
    AddressKey key;
    if (!info || !KeyFromText(info->remote_addr, &key)) return g->held.end();
    auto match = g->held.end();
    int alike = 0;
    for (auto it = g->held.begin(); it != g->held.end(); ++it) {
        const Held& h = it->second;
        if (h.peerPort != info->remote_port || h.localPort != info->server_port || !(h.key == key)) continue;
        /* An entry civetweb closed unnoticed may share the client's port. */
        if (!StillOpen(h)) continue;
        if (++alike > 1) return g->held.end(); /* two open alike: neither is named */
        match = it;
    }
    if (match != g->held.end() && serial) *serial = match->first;
    return match;
}

Guard* GuardOfConnection(const struct mg_connection* conn)
{
    const struct mg_context* ctx = conn ? mg_get_context(conn) : nullptr;
    WebServer* server = ctx ? static_cast<WebServer*>(mg_get_user_data(ctx)) : nullptr;
    return server ? GuardOfServer(server) : nullptr;
}

/* The next ready connection of the listener whose civetweb descriptor this
   is: the oldest among the addresses that hold the fewest in the workers.
   1 with *fd set (or -1 when none is ready), 0 when the descriptor is none of ours. */
int TakeReady(int civetFd, struct sockaddr_storage* peer, socklen_t* peerLength, int* fd)
{
    std::lock_guard<std::mutex> hold(g_lock);
    for (Guard* g : g_guards) {
        for (size_t i = 0; i < g->listeners.size(); ++i) {
            if (g->listeners[i].civetFd != civetFd) continue;
            *fd = -1;
            auto best = g->arrivals.end();
            int fewest = 0;
            for (auto it = g->arrivals.begin(); it != g->arrivals.end(); ++it) {
                if (!it->ready || it->listener != i) continue;
                int holds = CountOf(g->holding, it->key);
                if (best == g->arrivals.end() || holds < fewest) {
                    best = it;
                    fewest = holds;
                    if (holds == 0) break;
                }
            }
            if (best == g->arrivals.end()) {
                ClearListenerSignal(&g->listeners[i]);
                return 1;
            }
            Held h;
            memset(&h, 0, sizeof h);
            struct stat st;
            h.fd = best->fd;
            h.inode = fstat(best->fd, &st) == 0 ? st.st_ino : 0;
            h.key = best->key;
            h.peerPort = PortOf(best->peer);
            h.localPort = g->listeners[i].port;
            h.since = NowMs();
            if (ioctl(best->fd, FIONREAD, &h.queued) != 0) h.queued = 0;
            Traffic(best->fd, &h.received, &h.sent);
            h.sentAt = h.since;
            h.picked = h.queued <= 0;
            *peer = best->peer;
            *peerLength = best->peerLength;
            *fd = best->fd;
            /* Its descriptor now belongs to civetweb. */
            Listener& l = g->listeners[i];
            l.ready--;
            ClearListenerSignal(&l);
            CountDown(&g->arriving, best->key);
            g->arrivalByFd.erase(best->fd);
            g->arrivals.erase(best);
            g->held[g->nextSerial++] = h;
            if (!Exempt(g, h.key)) g->holding[h.key]++;
            return 1;
        }
    }
    return 0;
}

}  // namespace

extern "C" int accept(int listener, struct sockaddr* __restrict address, socklen_t* __restrict length)
{
    if (g_guardCount.load(std::memory_order_acquire) > 0) {
        struct sockaddr_storage peer;
        socklen_t peerLength = 0;
        int fd = -1;
        if (TakeReady(listener, &peer, &peerLength, &fd)) {
            if (fd < 0) {
                /* civetweb passes over a failed accept without a word and polls again. */
                errno = EAGAIN;
                return -1;
            }
            if (address && length) {
                memcpy(address, &peer, std::min<socklen_t>(*length, peerLength));
                *length = peerLength;
            }
            return fd;
        }
    }
    return accept4(listener, address, length, 0);
}

int GuardListeningPorts(WebServer* server, const GuardedPort* ports, int portCount,
                        const ConnectionShareSettings* settings)
{
    if (!server || !settings) return 1;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        if (Guard* old = GuardOfServer(server)) {
            old->settings = *settings;
            old->hasExempt = KeyFromText(settings->exemptAddress, &old->exempt);
            return 0;
        }
    }
    Guard* g = new (std::nothrow) Guard();
    if (!g) return 1;
    g->server = server;
    g->settings = *settings;
    g->hasExempt = KeyFromText(settings->exemptAddress, &g->exempt);
    g->epollFd = epoll_create1(EPOLL_CLOEXEC);
    g->stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    bool sound = g->epollFd >= 0 && g->stopFd >= 0;
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.u64 = UINT64_MAX;
    if (sound) sound = epoll_ctl(g->epollFd, EPOLL_CTL_ADD, g->stopFd, &ev) == 0;
    for (int i = 0; sound && i < portCount; ++i) {
        if (ports[i].port <= 0) continue;
        for (int civetFd : ListeningDescriptors(ports[i].port)) {
            Listener l;
            l.port = ports[i].port;
            l.tls = ports[i].tls != 0;
            if (!TakeOver(civetFd, &l)) {
                sound = false;
                break;
            }
            g->listeners.push_back(l);
            ev.data.u64 = ((uint64_t)1 << 32) | (uint64_t)(g->listeners.size() - 1);
            if (epoll_ctl(g->epollFd, EPOLL_CTL_ADD, l.realFd, &ev) != 0) sound = false;
        }
    }
    if (sound) {
        std::lock_guard<std::mutex> hold(g_lock);
        g_guards.push_back(g);
        g_guardCount.store((int)g_guards.size(), std::memory_order_release);
        g->thread = std::thread(RunGate, g);
        return 0;
    }
    /* Whatever was taken over goes back to its descriptor number. */
    for (Listener& l : g->listeners) {
        dup3(l.realFd, l.civetFd, O_CLOEXEC);
        close(l.realFd);
    }
    g->listeners.clear();
    EndGate(g);
    delete g;
    return 1;
}

void UnguardListeningPorts(WebServer* server)
{
    Guard* g = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g = GuardOfServer(server);
        if (!g) return;
        g_guards.erase(std::find(g_guards.begin(), g_guards.end(), g));
        g_guardCount.store((int)g_guards.size(), std::memory_order_release);
    }
    EndGate(g);
    delete g;
}

long ConnectionShareRefusals(WebServer* server)
{
    std::lock_guard<std::mutex> hold(g_lock);
    Guard* g = GuardOfServer(server);
    return g ? g->refusals : 0;
}

long ConnectionShareCuts(WebServer* server)
{
    std::lock_guard<std::mutex> hold(g_lock);
    Guard* g = GuardOfServer(server);
    return g ? g->cuts : 0;
}

int ConnectionShareHeld(WebServer* server, const char* address)
{
    AddressKey key;
    if (!KeyFromText(address, &key)) return 0;
    std::lock_guard<std::mutex> hold(g_lock);
    Guard* g = GuardOfServer(server);
    if (!g) return 0;
    DropStaleHeld(g, &key);
    return CountOf(g->arriving, key) + CountOf(g->holding, key);
}

void NoteRequestHead(struct mg_connection* conn)
{
    if (!conn || g_guardCount.load(std::memory_order_acquire) == 0) return;
    std::lock_guard<std::mutex> hold(g_lock);
    Guard* g = GuardOfConnection(conn);
    if (!g) return;
    uint64_t serial = 0;
    auto it = FindHeld(g, conn, &serial);
    if (it == g->held.end()) return;
    it->second.headSeen = true;
    mg_set_user_connection_data(conn, reinterpret_cast<void*>((uintptr_t)serial));
}

void NoteConnectionClosing(const struct mg_connection* conn)
{
    if (!conn || g_guardCount.load(std::memory_order_acquire) == 0) return;
    std::lock_guard<std::mutex> hold(g_lock);
    Guard* g = GuardOfConnection(conn);
    if (!g) return;
    auto it = FindHeld(g, conn, nullptr);
    if (it != g->held.end()) ForgetHeld(g, it);
}

int ReadRequestBody(struct mg_connection* conn, void* buffer, size_t length)
{
    uint64_t serial = conn ? (uint64_t) reinterpret_cast<uintptr_t>(mg_get_user_connection_data(conn)) : 0;
    if (serial != 0) {
        std::lock_guard<std::mutex> hold(g_lock);
        Guard* g = GuardOfConnection(conn);
        auto it = g ? g->held.find(serial) : std::unordered_map<uint64_t, Held>::iterator();
        if (g && it != g->held.end() && !it->second.reading) {
            Held& h = it->second;
            int64_t now = NowMs();
            if (h.windowStart == 0)
                h.windowStart = now;
            else if (h.readEnded != 0)
                h.windowStart += now - h.readEnded;
            h.reading = true;
        }
    }
    int n = mg_read(conn, buffer, length);
    if (serial != 0) {
        std::lock_guard<std::mutex> hold(g_lock);
        Guard* g = GuardOfConnection(conn);
        auto it = g ? g->held.find(serial) : std::unordered_map<uint64_t, Held>::iterator();
        if (g && it != g->held.end()) {
            Held& h = it->second;
            h.reading = false;
            h.readEnded = NowMs();
            if (n > 0) h.windowBytes += n;
            /* A window that brought its bytes starts the next one. */
            if (h.windowBytes >= g->settings.bodyWindowBytes) {
                h.windowStart = h.readEnded;
                h.windowBytes = 0;
                h.pastGrace = true;
            }
            /* A cut body never reads as complete, chunked ones included. */
            if (h.cut) n = -1;
        }
    }
    return n;
}
