/*
 * hv_gate_accept.cpp - the process's accept(): civetweb's master thread calls
 * it on the epoll set that stands at a guarded listener's descriptor number
 * (see hv_connection_gate.h). It gets the gate's next ready connection, or
 * else accepts from the listening socket itself: a connection whose request
 * head (or ClientHello) is already there goes straight to civetweb, any
 * other waits at the gate. Any other descriptor is accepted as the C
 * library would.
 */
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>

#include "web/hv_address_share.h"
#include "web/hv_connection_guard.h"
#include "web/hv_request_arrival.h"

namespace {

/* Connections one call takes from the listening socket at most while it
   looks for one whose request is already there. */
constexpr int kAcceptsPerCall = 32;

/* What the hand-over records of the socket itself (read without the lock). */
struct SocketFacts {
    ino_t inode;
    int queued; /* bytes waiting to be read */
};

/* peeked: what a look has just seen, which is all that is queued unless it
   filled the look's buffer (-1: not looked). */
SocketFacts FactsOf(int fd, int peeked)
{
    SocketFacts f;
    struct stat st;
    f.inode = fstat(fd, &st) == 0 ? st.st_ino : 0;
    f.queued = peeked;
    if ((peeked < 0 || peeked >= HV_ARRIVAL_PEEK_BYTES) && ioctl(fd, FIONREAD, &f.queued) != 0) f.queued = 0;
    return f;
}

/* The held entry for a connection civetweb now takes. */
Held HeldFromArrival(const Arrival& a, const Listener& l, const SocketFacts& facts)
{
    Held h;
    memset(&h, 0, sizeof h);
    h.fd = a.fd;
    h.inode = facts.inode;
    h.peer = a.peer;
    h.share = a.share;
    h.network = a.network;
    h.exempt = a.exempt;
    h.peerPort = PortOfAddress(a.address);
    h.localPort = l.port;
    h.tls = l.tls;
    h.since = GuardNowMs();
    h.queued = facts.queued;
    /* The gate has only peeked and nothing has been sent: what is queued is
       all the client has sent so far. */
    h.received = h.queued > 0 ? (uint64_t)h.queued : 0;
    h.sent = 0;
    h.sentAt = h.since;
    h.answerAt = h.since;
    h.headReceived = h.received;
    h.trafficSeen = h.received;
    h.lastByteAt = h.since;
    h.picked = h.queued <= 0;
    return h;
}

/* The next ready connection at the gate for the listener: the oldest among
   the networks that hold the fewest in the workers. False when none may go. */
bool TakeReady(Guard* g, size_t index, struct sockaddr_storage* peer, socklen_t* peerLength, int* fd)
{
    Listener& l = g->listeners[index];
    auto best = g->arrivals.end();
    int fewest = 0;
    if (l.ready > 0) {
        for (auto it = g->arrivals.begin(); it != g->arrivals.end(); ++it) {
            if (!it->ready || it->listener != index || (!it->exempt && Deferred(g, it->network))) continue;
            int holds = CountOf(g->networkHolding, it->network);
            if (best == g->arrivals.end() || holds < fewest) {
                best = it;
                fewest = holds;
                if (holds == 0) break;
            }
        }
    }
    if (best == g->arrivals.end()) {
        RefreshListenerSignal(g, index);
        return false;
    }
    *peer = best->address;
    *peerLength = best->addressLength;
    *fd = best->fd;
    /* Its descriptor now belongs to civetweb. */
    AddHeld(g, HeldFromArrival(*best, l, FactsOf(best->fd, -1)));
    l.ready--;
    if (!best->exempt) CountDown(&g->arriving, best->share);
    g->arrivalByFd.erase(best->fd);
    g->arrivals.erase(best);
    RefreshListenerSignal(g, index);
    return true;
}

/* New connections from the listening socket, taken and looked at without the
   lock: one beyond its address's share is refused, one whose request is there
   goes to civetweb (unless its network's turn is deferred), any other waits
   at the gate. True with *fd set when one goes to civetweb. */
bool AcceptNew(Guard* g, size_t index, struct sockaddr_storage* peer, socklen_t* peerLength, int* fd, LogLines* lines)
{
    const Listener& l = g->listeners[index];
    for (int n = 0; n < kAcceptsPerCall; ++n) {
        Accepted c;
        if (!AcceptLooked(l.realFd, l.tls, &c)) {
            if (c.error == ECONNABORTED || c.error == EINTR) continue;
            if (OutOfDescriptors(c.error)) {
                std::lock_guard<std::mutex> hold(g_guardLock);
                RestListener(g, index, GuardNowMs(), lines);
            }
            return false;
        }
        SocketFacts facts = {};
        if (c.look == kRequestThere) facts = FactsOf(c.fd, c.peeked);
        std::lock_guard<std::mutex> hold(g_guardLock);
        int64_t now = GuardNowMs();
        Arrival a;
        if (!ReceiveAccepted(g, index, c, now, lines, &a)) continue;
        if (c.look == kRequestThere && (a.exempt || !Deferred(g, a.network))) {
            AddHeld(g, HeldFromArrival(a, l, facts));
            *peer = c.from;
            *peerLength = c.fromLength;
            *fd = c.fd;
            return true;
        }
        if (!EnterGate(g, a, l.civetFd, now, c.look == kRequestThere)) return false;
    }
    return false;
}

/* The connection for civetweb's listener descriptor: 1 with *fd set (or -1
   when none is there yet), 0 when the descriptor is none of ours. */
int TakeConnection(int civetFd, struct sockaddr_storage* peer, socklen_t* peerLength, int* fd)
{
    Guard* g = nullptr;
    size_t index = 0;
    {
        std::lock_guard<std::mutex> hold(g_guardLock);
        for (Guard* each : g_guards) {
            for (size_t i = 0; i < each->listeners.size() && !g; ++i)
                if (each->listeners[i].civetFd == civetFd) {
                    g = each;
                    index = i;
                }
            if (g) break;
        }
        if (!g) return 0;
        *fd = -1;
        /* Only the connections the master left waiting need a look; with none,
           the set's events are the listener's and the counter's. */
        if (g->listeners[index].watched > 0) LookAtWatched(g, index);
        if (TakeReady(g, index, peer, peerLength, fd) || g->listeners[index].pausedUntil != 0) return 1;
        g->accepting.fetch_add(1, std::memory_order_acq_rel);
    }
    LogLines lines;
    AcceptNew(g, index, peer, peerLength, fd, &lines);
    g->accepting.fetch_sub(1, std::memory_order_acq_rel);
    WriteLines(lines);
    return 1;
}

}  // namespace

extern "C" int accept(int listener, struct sockaddr* __restrict address, socklen_t* __restrict length)
{
    if (g_guardCount.load(std::memory_order_acquire) > 0) {
        struct sockaddr_storage peer;
        socklen_t peerLength = 0;
        int fd = -1;
        if (TakeConnection(listener, &peer, &peerLength, &fd)) {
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
