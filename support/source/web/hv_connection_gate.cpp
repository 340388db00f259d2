/*
 * hv_connection_gate.cpp - the gate's thread: the time limits of the waiting
 * connections and the watch over the workers' ones, and, while connections
 * wait for a worker, an epoll set over the listening sockets and the
 * connections it accepted (edge-triggered: a peek leaves the bytes where they
 * are). civetweb's master thread polls the epoll set that now stands at its
 * listener's descriptor number: the listening socket, the waiting connections
 * the master accepted, and an event counter, set while a connection of that
 * listener is ready at the gate (see hv_connection_gate.h).
 */
#include "web/hv_connection_gate.h"

#include <civetweb.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>

#include "web/hv_address_share.h"
#include "web/hv_connection_guard.h"
#include "web/hv_request_arrival.h"
#include "web/hv_tls_failure.h"
#include "web/hv_worker_limits.h"

namespace {

/* How often the gate looks at the workers' connections, and at entries whose
   descriptor civetweb closed without a word. */
constexpr int64_t kWatchEveryMs = 100;
constexpr int64_t kStaleSweepEveryMs = 1000;
/* Accepts per listener per round, so one busy port cannot starve the rest. */
constexpr int kAcceptsPerRound = 256;
/* Out of descriptors, a listener is left alone this long: it stays readable,
   and trying again at once would only spin. */
constexpr int64_t kDescriptorPauseMs = 100;
/* While the gate is full: accepts that push out a waiting connection, per round. */
constexpr int64_t kEvictionRoundMs = 10;
constexpr int kEvictionsPerRound = 16;
constexpr uint64_t kStopTag = UINT64_MAX;
constexpr uint64_t kNudgeTag = UINT64_MAX - 1;
constexpr uint64_t kCounterTag = UINT64_MAX - 2;
constexpr uint64_t kListenerTag = (uint64_t)1 << 32;

/* Out of the epoll set that watched it for its first bytes (closing it
   takes it out too). */
void Unwatch(Guard* g, Arrival& a, bool remove)
{
    if (a.watchSet < 0) return;
    if (remove) epoll_ctl(a.watchSet, EPOLL_CTL_DEL, a.fd, nullptr);
    Listener& l = g->listeners[a.listener];
    if (a.watchSet == l.civetFd) l.watched--;
    a.watchSet = -1;
}

/* How a waiting connection leaves the gate without going to a worker. */
enum class Leave {
    Closed,  /* its client went away */
    Reset,   /* pushed out, or it never sent a byte */
    Answered /* its head stopped coming: the 408 page first */
};

void DropArrival(Guard* g, std::list<Arrival>::iterator it, Leave how)
{
    Unwatch(g, *it, false);
    bool ready = it->ready;
    size_t listener = it->listener;
    if (ready) g->listeners[listener].ready--;
    if (!it->exempt) CountDown(&g->arriving, it->share);
    g->arrivalByFd.erase(it->fd);
    if (how == Leave::Reset)
        ResetAndClose(it->fd);
    else if (how == Leave::Answered)
        AnswerTooSlowAndLinger(g, it->fd, it->share, it->exempt, GuardNowMs());
    else
        close(it->fd);
    g->arrivals.erase(it);
    if (ready) RefreshListenerSignal(g, listener);
}

void MarkReady(Guard* g, std::list<Arrival>::iterator it)
{
    it->ready = true;
    it->readySince = GuardNowMs();
    Unwatch(g, *it, true);
    g->listeners[it->listener].ready++;
    RefreshListenerSignal(g, it->listener);
}

/* New bytes (or the end) on a waiting connection: what was seen. The entry
   stays only while it waits (kBytesAwaited). */
ArrivalLook LookAt(Guard* g, std::list<Arrival>::iterator it)
{
    if (it->ready) return kRequestThere;
    int peeked = 0;
    ArrivalLook look = LookAtBytes(it->fd, g->listeners[it->listener].tls, &peeked);
    if (peeked > it->peeked) {
        it->peeked = peeked;
        it->lastByteAt = GuardNowMs();
        if (!it->exempt) NotePeerBytes(g, it->peer, it->lastByteAt);
    }
    if (look == kClientGone)
        DropArrival(g, it, Leave::Closed); /* the client went away before its request */
    else if (look == kRequestThere)
        MarkReady(g, it);
    return look;
}

/* The oldest connection still waiting for its bytes goes (one whose bytes
   have come meanwhile is ready instead); when every one is ready, the oldest
   ready one. False when none waits. */
bool DropOldestWaiting(Guard* g)
{
    for (auto it = g->arrivals.begin(); it != g->arrivals.end();) {
        if (it->ready) {
            ++it;
            continue;
        }
        /* Its bytes may have come, or its client gone, while no one looked. */
        auto look = it++;
        ArrivalLook seen = LookAt(g, look);
        if (seen == kClientGone) return true;
        if (seen == kRequestThere) continue;
        DropArrival(g, look, Leave::Reset);
        return true;
    }
    if (g->arrivals.empty()) return false;
    DropArrival(g, g->arrivals.begin(), Leave::Reset);
    return true;
}

void KeepWithinBound(Guard* g)
{
    while ((int)g->arrivals.size() > g->settings.waitingLimit && DropOldestWaiting(g)) {}
}

/* Who watches the listening socket now: civetweb's master unless the
   listener rests, the gate's thread too while it accepts. */
void ApplyListenerWatch(Guard* g, size_t index)
{
    Listener& l = g->listeners[index];
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = l.pausedUntil != 0 ? 0u : (uint32_t)EPOLLIN;
    ev.data.u64 = kListenerTag | (uint64_t)index;
    epoll_ctl(l.civetFd, EPOLL_CTL_MOD, l.realFd, &ev);
    if (!l.gateAccepts) ev.events = 0;
    epoll_ctl(g->epollFd, EPOLL_CTL_MOD, l.realFd, &ev);
}

void PauseListener(Guard* g, size_t index, int64_t until)
{
    g->listeners[index].pausedUntil = until;
    ApplyListenerWatch(g, index);
    uint64_t one = 1;
    (void)!write(g->nudgeFd, &one, sizeof one);
}

void WakeListeners(Guard* g, int64_t now)
{
    for (size_t i = 0; i < g->listeners.size(); ++i) {
        Listener& l = g->listeners[i];
        if (l.pausedUntil == 0 || now < l.pausedUntil) continue;
        l.pausedUntil = 0;
        ApplyListenerWatch(g, i);
    }
}

/* While connections wait for a worker, the gate's thread accepts as well, so
   that they wait here, where the networks holding the fewest workers go
   first, rather than in the listen queue in the order they came. */
void SetGateAccepts(Guard* g, bool accepts)
{
    for (size_t i = 0; i < g->listeners.size(); ++i) {
        if (g->listeners[i].gateAccepts == accepts) continue;
        g->listeners[i].gateAccepts = accepts;
        ApplyListenerWatch(g, i);
    }
}

void AcceptFrom(Guard* g, size_t index, int64_t now, LogLines* lines)
{
    const Listener& l = g->listeners[index];
    for (int n = 0; n < kAcceptsPerRound; ++n) {
        Accepted c;
        if (!AcceptLooked(l.realFd, l.tls, &c)) {
            if (OutOfDescriptors(c.error)) RestListener(g, index, now, lines);
            if (c.error == ECONNABORTED || c.error == EINTR) continue;
            return;
        }
        Arrival a;
        if (!ReceiveAccepted(g, index, c, now, lines, &a)) continue;
        if (!EnterGate(g, a, g->epollFd, now, c.look == kRequestThere)) return;
    }
}

/* Its head has stopped coming: no byte from its client for the arrival
   limit (none at all since the accept, or none since the last, on this
   connection or another of the same address: on a slow uplink its bytes
   can wait behind theirs), or it has taken the head's bound in all. */
bool HeadLate(const Guard* g, const Arrival& a, int64_t now)
{
    const ConnectionShareSettings& s = g->settings;
    int64_t quietSince = std::max(a.since, a.lastByteAt);
    if (!a.exempt) quietSince = std::max(quietSince, PeerLastByte(g, a.peer));
    return now - quietSince > s.arrivalMs || now - a.since > s.headBoundMs;
}

void ExpireArrivals(Guard* g, int64_t now, LogLines* lines)
{
    for (auto it = g->arrivals.begin(); it != g->arrivals.end();) {
        if (now - it->since < g->settings.arrivalMs) break; /* the rest came later */
        if (it->ready || !HeadLate(g, *it, now)) {
            ++it;
            continue;
        }
        auto look = it++;
        /* Its bytes may have come meanwhile unseen. */
        if (LookAt(g, look) != kBytesAwaited || !HeadLate(g, *look, now)) continue;
        /* A client that sent part of a plain-HTTP head learns why; one that
           sent nothing, or a part of a ClientHello, cannot be answered. */
        bool answer = look->peeked > 0 && !g->listeners[look->listener].tls;
        DropArrival(g, look, answer ? Leave::Answered : Leave::Reset);
        CountCut(g, now, lines);
    }
}

int NextWaitMs(Guard* g, int64_t now)
{
    int64_t wait = kWatchEveryMs - (now - g->lastWatch);
    for (const Listener& l : g->listeners)
        if (l.pausedUntil != 0) wait = std::min(wait, l.pausedUntil - now);
    for (const Arrival& a : g->arrivals) {
        if (a.ready) continue;
        wait = std::min(wait, a.since + g->settings.arrivalMs - now);
        break;
    }
    return (int)std::max<int64_t>(1, std::min<int64_t>(wait, kWatchEveryMs));
}

void RunGate(Guard* g)
{
    struct epoll_event events[256];
    int wait = kWatchEveryMs;
    for (;;) {
        int n = epoll_wait(g->epollFd, events, 256, wait);
        LogLines lines;
        {
            std::lock_guard<std::mutex> hold(g_guardLock);
            int64_t now = GuardNowMs();
            WakeListeners(g, now);
            /* The waiting connections' bytes first: new accepts beyond the
               bound must not push out one that has just become ready. */
            for (int i = 0; i < n; ++i) {
                uint64_t tag = events[i].data.u64;
                if (tag == kStopTag) return;
                if (tag == kNudgeTag) {
                    uint64_t value;
                    (void)!read(g->nudgeFd, &value, sizeof value);
                    continue;
                }
                if (tag & kListenerTag) continue;
                auto found = g->arrivalByFd.find((int)tag);
                if (found != g->arrivalByFd.end()) LookAt(g, found->second);
            }
            for (int i = 0; i < n; ++i) {
                uint64_t tag = events[i].data.u64;
                if (tag != kStopTag && tag != kNudgeTag && (tag & kListenerTag))
                    AcceptFrom(g, (size_t)(tag & 0xffffffffu), now, &lines);
            }
            ExpireArrivals(g, now, &lines);
            if (now - g->lastWatch >= kWatchEveryMs) {
                SetGateAccepts(g, WatchHeld(g, now, &lines));
                g->lastWatch = now;
                for (size_t i = 0; i < g->listeners.size(); ++i) RefreshListenerSignal(g, i);
            }
            DrainLingering(g, now, false);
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
        if (PortOfAddress(local) == port) found.push_back((int)fd);
    }
    closedir(d);
    return found;
}

/* Moves a listening socket out of civetweb's descriptor number, which becomes
   an epoll set of the socket and an event counter in its place. */
bool TakeOver(int civetFd, size_t index, Listener* l)
{
    int real = fcntl(civetFd, F_DUPFD_CLOEXEC, 0);
    if (real < 0) return false;
    int counter = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    int set = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev, listening;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.u64 = kCounterTag;
    listening = ev;
    listening.data.u64 = kListenerTag | (uint64_t)index;
    bool sound = counter >= 0 && set >= 0 && epoll_ctl(set, EPOLL_CTL_ADD, counter, &ev) == 0 &&
                 epoll_ctl(set, EPOLL_CTL_ADD, real, &listening) == 0 && dup3(set, civetFd, O_CLOEXEC) >= 0;
    if (set >= 0) close(set);
    if (!sound) {
        if (counter >= 0) close(counter);
        close(real);
        return false;
    }
    int flags = fcntl(real, F_GETFL);
    fcntl(real, F_SETFL, flags | O_NONBLOCK);
    /* An urgent byte is read as part of the stream: kept apart, it would
       sit in the socket unreadable, and the body limits would take it for
       bytes waiting behind a lost segment. Every accepted socket takes the
       setting from the listening socket. */
    int urgentInline = 1;
    setsockopt(real, SOL_SOCKET, SO_OOBINLINE, &urgentInline, sizeof urgentInline);
    /* The kernel offers a connection once its first bytes have come (or,
       without any, after about a second): most requests are then all there
       when accepted, and go to a worker at once, with no wait at the gate. */
    int deferSeconds = 1;
    setsockopt(real, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds);
    l->civetFd = civetFd;
    l->counterFd = counter;
    l->realFd = real;
    l->ready = 0;
    l->signalled = false;
    l->gateAccepts = false;
    l->watched = 0;
    l->pausedUntil = 0;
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
    DrainLingering(g, 0, true);
    g->arrivals.clear();
    g->arrivalByFd.clear();
    g->arriving.clear();
    /* civetweb's poll stays quiet until it stops: closing them takes them out of its set. */
    for (Listener& l : g->listeners) {
        close(l.counterFd);
        close(l.realFd);
    }
    g->listeners.clear();
    if (g->epollFd >= 0) close(g->epollFd);
    if (g->stopFd >= 0) close(g->stopFd);
    if (g->nudgeFd >= 0) close(g->nudgeFd);
    g->epollFd = g->stopFd = g->nudgeFd = -1;
}

/* The held connection civetweb names by its client's address and the ports:
   none when two open entries are alike. */
std::unordered_map<uint64_t, Held>::iterator FindHeld(Guard* g, const struct mg_connection* conn)
{
    const struct mg_request_info* info = mg_get_request_info(conn);
    PeerPorts key;
    if (!info || !KeyFromText(info->remote_addr, &key.peer)) return g->held.end();
    key.peerPort = info->remote_port;
    key.localPort = info->server_port;
    auto match = g->held.end();
    auto range = g->heldByPeer.equal_range(key);
    /* Every connection civetweb takes from a guarded listener has its entry
       from the hand-over on: a lone one is this connection's. */
    if (range.first != range.second && std::next(range.first) == range.second) return g->held.find(range.first->second);
    for (auto p = range.first; p != range.second; ++p) {
        auto it = g->held.find(p->second);
        /* An entry civetweb closed unnoticed may share the client's port. */
        if (it == g->held.end() || !StillOpen(it->second)) continue;
        if (match != g->held.end()) return g->held.end();
        match = it;
    }
    return match;
}

/* The held entry of an open socket, found by its two ends (none: end()). */
std::unordered_map<uint64_t, Held>::iterator HeldOfSocket(Guard* g, int fd)
{
    struct sockaddr_storage peer, local;
    socklen_t peerLength = sizeof peer, localLength = sizeof local;
    PeerPorts key;
    if (fd < 0 || getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &peerLength) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &localLength) != 0 ||
        !KeyFromSockaddr(reinterpret_cast<const struct sockaddr*>(&peer), &key.peer))
        return g->held.end();
    key.peerPort = PortOfAddress(peer);
    key.localPort = PortOfAddress(local);
    auto range = g->heldByPeer.equal_range(key);
    for (auto p = range.first; p != range.second; ++p) {
        auto it = g->held.find(p->second);
        if (it != g->held.end() && it->second.fd == fd && StillOpen(it->second)) return it;
    }
    return g->held.end();
}

/* The connection whose TLS handshake this worker thread began last: its
   socket, its entry and its client's address, taken while it was surely
   connected. Before its head civetweb tells a connection's address to no
   one, and a worker serves one connection at a time. Cleared as that
   connection closes. */
thread_local int t_handshakeSocket = -1;
thread_local uint64_t t_handshakeEntry = 0;
thread_local char t_handshakeAddress[64];
/* The socket of the connection whose head this worker read last (-1: none,
   or the proxy's): its counts are read as it closes. Cleared as it closes. */
thread_local int t_headSocket = -1;

/* The entry of civetweb's connection: marked at its head, else found by its
   ports, else (a TLS connection before its head) by this worker's handshake. */
std::unordered_map<uint64_t, Held>::iterator ConnectionEntry(Guard* g, const struct mg_connection* conn)
{
    auto it = HeldOfConnection(g, conn);
    if (it == g->held.end()) it = FindHeld(g, conn);
    if (it == g->held.end() && t_handshakeEntry != 0) {
        it = g->held.find(t_handshakeEntry);
        if (it != g->held.end() && it->second.fd != t_handshakeSocket) it = g->held.end();
    }
    return it;
}

/* Whether the connection was cut before its head and is still owed the 408
   page; it is owed it no more. */
bool TakeHeadAnswer(Held* h)
{
    if (!h->cut || h->headSeen || h->cutAnswer != HV_CUT_TOO_SLOW) return false;
    h->cutAnswer = HV_CUT_SILENT;
    return true;
}

/* The page of a head cut while this worker read it (its read was ended by
   the gate's signal, or by a shutdown for reading only): then the
   connection is the gate's to drain and close (HandOverAnswered), so that
   civetweb's close finds its end at once and what the client still sends
   never holds the worker. An entry the gate could not take over is
   forgotten when asked (the connection is closing). */
void AnswerHeadAndLetGo(const struct mg_connection* conn, bool forget)
{
    mg_write(const_cast<struct mg_connection*>(conn), kTooSlowAnswer, kTooSlowAnswerLength);
    std::lock_guard<std::mutex> hold(g_guardLock);
    Guard* g = GuardOfConnection(conn);
    auto it = g ? ConnectionEntry(g, conn) : std::unordered_map<uint64_t, Held>::iterator();
    if (!g || it == g->held.end()) return;
    if (!HandOverAnswered(g, it, GuardNowMs()) && forget) ForgetHeld(g, it);
}

}  // namespace

int GuardListeningPorts(WebServer* server, const GuardedPort* ports, int portCount,
                        const ConnectionShareSettings* settings)
{
    if (!server || !settings) return 1;
    {
        std::lock_guard<std::mutex> hold(g_guardLock);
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
    g->nudgeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    bool sound = g->epollFd >= 0 && g->stopFd >= 0 && g->nudgeFd >= 0;
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.u64 = kStopTag;
    if (sound) sound = epoll_ctl(g->epollFd, EPOLL_CTL_ADD, g->stopFd, &ev) == 0;
    ev.data.u64 = kNudgeTag;
    if (sound) sound = epoll_ctl(g->epollFd, EPOLL_CTL_ADD, g->nudgeFd, &ev) == 0;
    for (int i = 0; sound && i < portCount; ++i) {
        if (ports[i].port <= 0) continue;
        for (int civetFd : ListeningDescriptors(ports[i].port)) {
            Listener l;
            l.port = ports[i].port;
            l.tls = ports[i].tls != 0;
            if (!TakeOver(civetFd, g->listeners.size(), &l)) {
                sound = false;
                break;
            }
            g->listeners.push_back(l);
            /* The gate's thread watches it only while it accepts too. */
            ev.events = 0;
            ev.data.u64 = kListenerTag | (uint64_t)(g->listeners.size() - 1);
            if (epoll_ctl(g->epollFd, EPOLL_CTL_ADD, l.realFd, &ev) != 0) sound = false;
        }
    }
    if (sound) {
        std::lock_guard<std::mutex> hold(g_guardLock);
        g_guards.push_back(g);
        g_guardCount.store((int)g_guards.size(), std::memory_order_release);
        g->thread = std::thread(RunGate, g);
        return 0;
    }
    /* Whatever was taken over goes back to its descriptor number. */
    for (Listener& l : g->listeners) {
        int noDefer = 0, urgentApart = 0;
        setsockopt(l.realFd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &noDefer, sizeof noDefer);
        setsockopt(l.realFd, SOL_SOCKET, SO_OOBINLINE, &urgentApart, sizeof urgentApart);
        dup3(l.realFd, l.civetFd, O_CLOEXEC);
        close(l.realFd);
        close(l.counterFd);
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
        std::lock_guard<std::mutex> hold(g_guardLock);
        g = GuardOfServer(server);
        if (!g) return;
        g_guards.erase(std::find(g_guards.begin(), g_guards.end(), g));
        g_guardCount.store((int)g_guards.size(), std::memory_order_release);
    }
    while (g->accepting.load(std::memory_order_acquire) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EndGate(g);
    delete g;
}

void NoteRequestHead(struct mg_connection* conn)
{
    t_headSocket = -1;
    if (!conn || g_guardCount.load(std::memory_order_acquire) == 0) return;
    /* A GET brings no body worth counting. */
    const struct mg_request_info* info = mg_get_request_info(conn);
    bool body = info && info->request_method && strcmp(info->request_method, "GET") != 0;
    std::lock_guard<std::mutex> hold(g_guardLock);
    Guard* g = GuardOfConnection(conn);
    if (!g) return;
    auto it = FindHeld(g, conn);
    if (it == g->held.end()) return;
    Held& h = it->second;
    h.headSeen = true;
    h.headAt = GuardNowMs();
    if (!h.exempt) NotePeerBytes(g, h.peer, h.headAt);
    if (body) {
        /* The head counts for its address's rate now, and a body's bytes
           count from here, those in the head's own packet or record
           included: the body's first read returns them at once. */
        uint64_t sentSoFar;
        ReadTraffic(h.fd, &h.lookReceived, &sentSoFar);
        NoteRequestBytes(g, &h, h.headAt);
        h.bodyBase = h.lookReceived;
        h.bodyReceived = h.bodyBase;
        h.recordsAtHead = TlsRecordsOf(h.fd);
    } else {
        /* Without a body the head counts for its address's rate at the next
           look, or as its answer's connection closes if that comes first:
           the close asks the socket for its counts anyway. */
        h.headBytesOwed = !h.exempt;
    }
    if (!h.exempt) t_headSocket = h.fd;
    mg_set_user_connection_data(conn, reinterpret_cast<void*>((uintptr_t)it->first));
}

void NoteHandshakeStart(int fd)
{
    t_handshakeSocket = fd;
    t_handshakeEntry = 0;
    t_handshakeAddress[0] = 0;
    if (fd < 0 || g_guardCount.load(std::memory_order_acquire) == 0) return;
    std::lock_guard<std::mutex> hold(g_guardLock);
    for (Guard* g : g_guards) {
        auto it = HeldOfSocket(g, fd);
        if (it == g->held.end()) continue;
        t_handshakeEntry = it->first;
        KeyText(it->second.peer, t_handshakeAddress, sizeof t_handshakeAddress);
        /* This worker reads the connection until it closes: a cut of its
           head wakes it (WakeHeadReader). */
        it->second.reader = pthread_self();
        it->second.headReaderKnown = true;
    }
}

void NoteTlsRecord(int fd)
{
    CountTlsRecord(fd);
}

void NoteHandshakeDone(int fd)
{
    if (fd < 0 || g_guardCount.load(std::memory_order_acquire) == 0) return;
    std::lock_guard<std::mutex> hold(g_guardLock);
    for (Guard* g : g_guards) {
        auto it = HeldOfSocket(g, fd);
        if (it == g->held.end()) continue;
        Held& h = it->second;
        h.handshaken = true;
        /* What the client sends from here on is its request: it counts for
           its address's rate. */
        uint64_t sent;
        ReadTraffic(fd, &h.receivedAtHandshake, &sent);
        h.recordsAtHandshake = TlsRecordsOf(fd);
    }
}

int AnswerCutBeforeHead(const struct mg_connection* conn)
{
    if (!conn || g_guardCount.load(std::memory_order_acquire) == 0) return 0;
    bool owed = false;
    {
        std::lock_guard<std::mutex> hold(g_guardLock);
        Guard* g = GuardOfConnection(conn);
        auto it = g ? ConnectionEntry(g, conn) : std::unordered_map<uint64_t, Held>::iterator();
        if (!g || it == g->held.end() || !it->second.cut || it->second.headSeen) return 0;
        owed = TakeHeadAnswer(&it->second);
    }
    if (owed) AnswerHeadAndLetGo(conn, false);
    return 1;
}

int HandshakeEndOf(const struct mg_connection* conn, char* address, size_t size)
{
    snprintf(address, size, "%s", t_handshakeAddress);
    int fd = t_handshakeSocket;
    if (fd < 0 || !conn || g_guardCount.load(std::memory_order_acquire) == 0) return HV_HANDSHAKE_END_UNKNOWN;
    {
        std::lock_guard<std::mutex> hold(g_guardLock);
        Guard* g = GuardOfConnection(conn);
        auto it = g ? ConnectionEntry(g, conn) : std::unordered_map<uint64_t, Held>::iterator();
        if (g && it != g->held.end() && it->second.cut) return HV_HANDSHAKE_END_CUT;
    }
    /* This worker holds the connection: it stays open meanwhile. */
    char byte;
    ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE))) return HV_HANDSHAKE_END_PEER_CLOSED;
    return HV_HANDSHAKE_END_UNKNOWN;
}

namespace {

/* What the client sent since the last look, on a connection about to
   close (an alert that ends a handshake, a request read and answered
   between two looks): its address's link carried it, and a head still owed
   to its address's rate counts. received: the client's bytes so far, when
   read already (readFd: the descriptor they were read from, -1: none). */
void NoteLastBytes(Guard* g, Held* h, int readFd, uint64_t received)
{
    if ((h->cut || h->exempt) && !h->headBytesOwed) return;
    if (readFd < 0 || readFd != h->fd) {
        uint64_t sent;
        ReadTraffic(h->fd, &received, &sent);
    }
    int64_t now = GuardNowMs();
    CountOwedHeadBytes(g, h, received, now);
    if (!h->cut && !h->exempt && received != h->trafficSeen) NotePeerBytes(g, h->peer, now);
}

}  // namespace

void NoteConnectionClosing(const struct mg_connection* conn)
{
    bool owed = false;
    int headSocket = t_headSocket;
    t_headSocket = -1;
    if (conn && g_guardCount.load(std::memory_order_acquire) > 0) {
        /* The counts of the socket whose head this worker read are asked
           before the lock: the worker holds that connection until it closes. */
        uint64_t received = 0, sent = 0;
        if (headSocket >= 0) ReadTraffic(headSocket, &received, &sent);
        std::lock_guard<std::mutex> hold(g_guardLock);
        Guard* g = GuardOfConnection(conn);
        auto it = g ? ConnectionEntry(g, conn) : std::unordered_map<uint64_t, Held>::iterator();
        if (g && it != g->held.end()) {
            owed = TakeHeadAnswer(&it->second);
            NoteLastBytes(g, &it->second, headSocket, received);
            if (!owed) ForgetHeld(g, it);
        }
    }
    if (owed) AnswerHeadAndLetGo(conn, true);
    t_handshakeSocket = -1;
    t_handshakeEntry = 0;
    t_handshakeAddress[0] = 0;
}

void LetGoAfterAnswer(struct mg_connection* conn)
{
    if (!conn || g_guardCount.load(std::memory_order_acquire) == 0) return;
    std::lock_guard<std::mutex> hold(g_guardLock);
    Guard* g = GuardOfConnection(conn);
    auto it = g ? HeldOfConnection(g, conn) : std::unordered_map<uint64_t, Held>::iterator();
    if (!g || it == g->held.end()) return;
    HandOverAnswered(g, it, GuardNowMs());
}

bool OutOfDescriptors(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void RestListener(Guard* g, size_t listener, int64_t now, LogLines* lines)
{
    PauseListener(g, listener, now + kDescriptorPauseMs);
    DropOldestWaiting(g);
    CountForLine(g, &g->outOfDescriptors, now,
                 "out of file descriptors: the listening sockets rested and the oldest waiting connection was closed",
                 lines);
}

Arrival ArrivalOf(Guard* g, size_t listener, int fd, const struct sockaddr_storage& peer, socklen_t peerLength,
                  int64_t now)
{
    Arrival a;
    a.fd = fd;
    a.address = peer;
    a.addressLength = peerLength;
    a.listener = listener;
    a.since = now;
    a.readySince = 0;
    a.lastByteAt = 0;
    a.peeked = 0;
    a.ready = false;
    a.watchSet = -1;
    if (!KeyFromSockaddr(reinterpret_cast<const struct sockaddr*>(&peer), &a.peer)) memset(&a.peer, 0, sizeof a.peer);
    a.share = ShareKeyOf(a.peer);
    a.network = NetworkKeyOf(a.peer);
    a.exempt = Exempt(g, a.peer);
    return a;
}

bool EnterGate(Guard* g, const Arrival& a, int watchSet, int64_t now, bool requestThere)
{
    /* With the gate full, a connection let in pushes a waiting one out,
       whose client may well connect again at once: such turns are
       rationed, and once they are used up the listener rests until the
       next round (refusals go on costing nothing but the accept). */
    bool rest = false;
    if ((int)g->arrivals.size() >= g->settings.waitingLimit) {
        if (now - g->evictionRound >= kEvictionRoundMs) {
            g->evictionRound = now;
            g->evictionsLeft = kEvictionsPerRound;
        }
        rest = --g->evictionsLeft <= 0;
    }
    auto it = g->arrivals.insert(g->arrivals.end(), a);
    g->arrivalByFd[a.fd] = it;
    if (!a.exempt) g->arriving[a.share]++;
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    /* Bytes that came since the look are reported at once by the set. */
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = (uint64_t)(unsigned)a.fd;
    if (requestThere || epoll_ctl(watchSet, EPOLL_CTL_ADD, a.fd, &ev) != 0) {
        MarkReady(g, it); /* or, unwatchable, the worker reads it as it always did */
    } else {
        it->watchSet = watchSet;
        if (watchSet == g->listeners[a.listener].civetFd) g->listeners[a.listener].watched++;
    }
    KeepWithinBound(g);
    if (!rest) return true;
    PauseListener(g, a.listener, g->evictionRound + kEvictionRoundMs);
    return false;
}

ArrivalLook LookAtBytes(int fd, bool tls, int* peeked)
{
    unsigned char peek[HV_ARRIVAL_PEEK_BYTES];
    ssize_t n = recv(fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
    if (peeked) *peeked = n > 0 ? (int)n : 0;
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return kClientGone;
    if (n < 0) return kBytesAwaited;
    return CheckRequestArrival(peek, (size_t)n, tls) != HV_ARRIVAL_INCOMPLETE ? kRequestThere : kBytesAwaited;
}

bool AcceptLooked(int listener, bool tls, Accepted* c)
{
    c->fromLength = sizeof c->from;
    c->fd =
        accept4(listener, reinterpret_cast<struct sockaddr*>(&c->from), &c->fromLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
    c->error = c->fd < 0 ? errno : 0;
    if (c->fd < 0) return false;
    /* It reads an urgent byte inline, as its listening socket does (TakeOver). */
    c->look = LookAtBytes(c->fd, tls, &c->peeked);
    return true;
}

bool ReceiveAccepted(Guard* g, size_t listener, const Accepted& c, int64_t now, LogLines* lines, Arrival* a)
{
    *a = ArrivalOf(g, listener, c.fd, c.from, c.fromLength, now);
    a->peeked = c.peeked;
    if (c.peeked > 0) a->lastByteAt = now;
    if (!Admit(g, a->peer, a->share, now, lines)) {
        ResetAndClose(c.fd);
        return false;
    }
    if (c.peeked > 0 && !a->exempt) NotePeerBytes(g, a->peer, now);
    if (c.look != kClientGone) return true;
    close(c.fd); /* the client went away before its request */
    return false;
}

void LookAtWatched(Guard* g, size_t listener)
{
    struct epoll_event events[64];
    int n = epoll_wait(g->listeners[listener].civetFd, events, 64, 0);
    for (int i = 0; i < n; ++i) {
        uint64_t tag = events[i].data.u64;
        if (tag == kCounterTag || (tag & kListenerTag)) continue;
        auto found = g->arrivalByFd.find((int)tag);
        if (found != g->arrivalByFd.end()) LookAt(g, found->second);
    }
}
