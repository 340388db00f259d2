/*
 * hv_gate_accept.cpp - the process's accept(): civetweb's master thread calls
 * it on the event counter that stands at a guarded listener's descriptor
 * number, and gets the gate's next ready connection (see hv_connection_gate.h).
 * Any other descriptor is accepted as the C library would.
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

namespace {

/* The held entry for a ready connection civetweb now takes. */
Held HeldFromArrival(Guard* g, const Arrival& a, const Listener& l)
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
    ReadTraffic(a.fd, &h.received, &h.sent);
    h.sentAt = h.since;
    h.picked = h.queued <= 0;
    return h;
}

/* The next ready connection of the listener whose civetweb descriptor this
   is: the oldest among the networks that hold the fewest in the workers.
   1 with *fd set (or -1 when none is ready), 0 when the descriptor is none of ours. */
int TakeReady(int civetFd, struct sockaddr_storage* peer, socklen_t* peerLength, int* fd)
{
    std::lock_guard<std::mutex> hold(g_guardLock);
    for (Guard* g : g_guards) {
        for (size_t i = 0; i < g->listeners.size(); ++i) {
            Listener& l = g->listeners[i];
            if (l.civetFd != civetFd) continue;
            *fd = -1;
            auto best = g->arrivals.end();
            int fewest = 0;
            for (auto it = g->arrivals.begin(); it != g->arrivals.end(); ++it) {
                if (!it->ready || it->listener != i || (!it->exempt && Deferred(g, it->network))) continue;
                int holds = CountOf(g->networkHolding, it->network);
                if (best == g->arrivals.end() || holds < fewest) {
                    best = it;
                    fewest = holds;
                    if (holds == 0) break;
                }
            }
            if (best == g->arrivals.end()) {
                RefreshListenerSignal(g, i);
                return 1;
            }
            *peer = best->address;
            *peerLength = best->addressLength;
            *fd = best->fd;
            /* Its descriptor now belongs to civetweb. */
            AddHeld(g, HeldFromArrival(g, *best, l));
            l.ready--;
            if (!best->exempt) CountDown(&g->arriving, best->share);
            g->arrivalByFd.erase(best->fd);
            g->arrivals.erase(best);
            RefreshListenerSignal(g, i);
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
