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

/* The held entry for a connection civetweb now takes. */
Held HeldFromArrival(const Arrival& a, const Listener& l)
{
    Held h;
    memset(&h, 0, sizeof h);
    struct stat st;
    h.fd = a.fd;
    h.inode = fstat(a.fd, &st) == 0 ? st.st_ino : 0;
    h.peer = a.peer;
    h.share = a.share;
    h.network = a.network;
    h.exempt = a.exempt;
    h.peerPort = PortOfAddress(a.address);
    h.localPort = l.port;
    h.tls = l.tls;
    h.since = GuardNowMs();
    if (ioctl(a.fd, FIONREAD, &h.queued) != 0) h.queued = 0;
    /* The gate has only peeked and nothing has been sent: what is queued is
       all the client has sent so far. */
    h.received = h.queued > 0 ? (uint64_t)h.queued : 0;
    h.sent = 0;
    h.sentAt = h.since;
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
    AddHeld(g, HeldFromArrival(*best, l));
    l.ready--;
    if (!best->exempt) CountDown(&g->arriving, best->share);
    g->arrivalByFd.erase(best->fd);
    g->arrivals.erase(best);
    RefreshListenerSignal(g, index);
    return true;
}

/* Whether the connection's whole request head (or ClientHello) has come, or
   bytes that are no request at all, which civetweb refuses. */
bool RequestArrived(int fd, bool tls)
{
    static unsigned char peek[HV_ARRIVAL_PEEK_BYTES]; /* under g_guardLock */
    ssize_t n = recv(fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 && CheckRequestArrival(peek, (size_t)n, tls) != HV_ARRIVAL_INCOMPLETE;
}

/* A new connection from the listening socket: refused beyond its address's
   share, handed over when its request is there (and its network's turn is
   not deferred), else left waiting at the gate. True with *fd set when one
   goes to civetweb. */
bool AcceptNew(Guard* g, size_t index, struct sockaddr_storage* peer, socklen_t* peerLength, int* fd, LogLines* lines)
{
    Listener& l = g->listeners[index];
    if (l.pausedUntil != 0) return false;
    int64_t now = GuardNowMs();
    for (int n = 0; n < kAcceptsPerCall; ++n) {
        struct sockaddr_storage from;
        socklen_t fromLength = sizeof from;
        int c = accept4(l.realFd, reinterpret_cast<struct sockaddr*>(&from), &fromLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) {
            int error = errno;
            if (OutOfDescriptors(error)) RestListener(g, index, now, lines);
            if (error == ECONNABORTED || error == EINTR) continue;
            return false;
        }
        Arrival a = ArrivalOf(g, index, c, from, fromLength, now);
        if (!Admit(g, a.peer, a.share, now, lines)) {
            ResetAndClose(c);
            continue;
        }
        if (RequestArrived(c, l.tls) && (a.exempt || !Deferred(g, a.network))) {
            AddHeld(g, HeldFromArrival(a, l));
            *peer = from;
            *peerLength = fromLength;
            *fd = c;
            return true;
        }
        if (!EnterGate(g, a, l.civetFd, now)) return false;
    }
    return false;
}

/* The connection for civetweb's listener descriptor: 1 with *fd set (or -1
   when none is there yet), 0 when the descriptor is none of ours. */
int TakeConnection(int civetFd, struct sockaddr_storage* peer, socklen_t* peerLength, int* fd)
{
    LogLines lines;
    int ours = 0;
    {
        std::lock_guard<std::mutex> hold(g_guardLock);
        for (Guard* g : g_guards) {
            for (size_t i = 0; i < g->listeners.size() && !ours; ++i) {
                if (g->listeners[i].civetFd != civetFd) continue;
                ours = 1;
                *fd = -1;
                LookAtWatched(g, i);
                if (!TakeReady(g, i, peer, peerLength, fd)) AcceptNew(g, i, peer, peerLength, fd, &lines);
            }
            if (ours) break;
        }
    }
    WriteLines(lines);
    return ours;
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
