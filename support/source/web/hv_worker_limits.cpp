/*
 * hv_worker_limits.cpp - the settle limit, the body limits and the share of
 * long requests (see hv_worker_limits.h).
 */
#include "web/hv_worker_limits.h"

#include <linux/sockios.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

namespace {

/* While a connection has waited this long for a worker (ready at the gate,
   or in civetweb's queue), every worker is busy: then a connection that has
   held a worker for kSettleUnderPressureMs without its request head gives
   way. Without that, handshakes that stall after their ClientHello, taken in
   one burst, hold every worker for the whole settle limit. */
constexpr int64_t kPressureAfterMs = 200;
constexpr int64_t kSettleUnderPressureMs = 1000;
constexpr int kMarks = (int)(sizeof(((Held*)nullptr)->secondMarks) / sizeof(uint64_t));

typedef std::unordered_map<uint64_t, Held>::iterator HeldIt;

void Cut(Held* h, int answer)
{
    if (!StillOpen(*h)) return;
    /* The worker's wait ends at once. A body's handler may still answer. */
    shutdown(h->fd, answer == HV_CUT_SILENT ? SHUT_RDWR : SHUT_RD);
    h->cut = true;
    h->cutAnswer = answer;
}

bool BodyInProgress(const Held& h)
{
    return h.bodyStarted && !h.bodyDone;
}

/* The body's progress since the last look; true when it broke a limit. */
bool BodyTooSlow(const ConnectionShareSettings& s, Held* h, int64_t now)
{
    int64_t elapsed = h->lastTick ? now - h->lastTick : 0;
    h->lastTick = now;
    uint64_t received, sent;
    ReadTraffic(h->fd, &received, &sent);
    int unread = 0;
    if (ioctl(h->fd, FIONREAD, &unread) != 0) unread = 0;
    /* Only a handler waiting with nothing unread waits for its client. */
    if (h->reading && unread == 0) h->bodyClockMs += elapsed;
    if (h->marksTaken == 0) h->bodyReceived = received;
    if (received != h->bodyReceived) {
        h->bodyReceived = received;
        h->bodyArrived = true;
        h->lastProgressMs = h->bodyClockMs;
    }
    uint64_t bytes = h->tls ? h->bodyRead : received;
    while (h->marksTaken * 1000 <= h->bodyClockMs) h->secondMarks[h->marksTaken++ % kMarks] = bytes;
    if (!h->bodyArrived) return h->bodyClockMs > s.bodyGraceMs;
    if (h->bodyClockMs - h->lastProgressMs > s.bodyStallMs) return true;
    int64_t window = std::min<int64_t>(s.bodyWindowMs / 1000, kMarks - 1);
    int64_t current = h->marksTaken - 1;
    if (window <= 0 || current < window) return false;
    uint64_t then = h->secondMarks[(current - window) % kMarks];
    return bytes - then < (uint64_t)s.bodyFloorBytes * (uint64_t)window;
}

/* A body still arriving, or an answer that has waited a second on its
   client: bytes of it are still queued in the socket. A request the server
   itself is slow to answer (a loaded machine, a long query) queues nothing
   and is no long request. */
bool IsLong(const Held& h, int64_t now)
{
    if (h.cut || h.exempt || !h.headSeen) return false;
    if (BodyInProgress(h)) return true;
    if (now - h.headAt < HV_LONG_REQUEST_MS) return false;
    int queued = 0;
    return ioctl(h.fd, SIOCOUTQ, &queued) == 0 && queued > 0;
}

typedef std::unordered_map<AddressKey, std::vector<Held*>, AddressKeyHash> LongByNetwork;

/* Beyond the part of the workers for long requests, or a network's share of
   it, the newest long requests of the network holding the most are cut. */
void KeepWithinShares(Guard* g, LongByNetwork* byNetwork, size_t total, int64_t now, LogLines* lines)
{
    const ConnectionShareSettings& s = g->settings;
    for (auto& entry : *byNetwork)
        std::sort(entry.second.begin(), entry.second.end(),
                  [](const Held* a, const Held* b) { return a->headAt < b->headAt; });
    /* Never below two of a network: a customer's one or two transfers go on. */
    size_t keep = (size_t)std::max(2, s.longShare);
    for (;;) {
        std::vector<Held*>* most = nullptr;
        for (auto& entry : *byNetwork)
            if (!most || entry.second.size() > most->size()) most = &entry.second;
        if (!most || most->size() <= 2) return;
        if (most->size() <= keep && total <= (size_t)s.longLimit) return;
        Held* newest = most->back();
        most->pop_back();
        total--;
        Cut(newest, BodyInProgress(*newest) ? HV_CUT_BUSY : HV_CUT_SILENT);
        char what[200];
        snprintf(what, sizeof what,
                 "cut long requests of networks beyond their share (%d of the %d workers long requests may hold)",
                 s.longShare, s.longLimit);
        CountForLine(g, &g->longCuts, now, what, lines);
    }
}

/* The long requests by network, kept within their shares; a network that
   holds its share has its further requests wait at the gate (Deferred). */
void KeepLongRequestsFair(Guard* g, int64_t now, LogLines* lines)
{
    const ConnectionShareSettings& s = g->settings;
    g->networkLong.clear();
    g->deferredNetworks = 0;
    if (s.longLimit <= 0 || s.longShare <= 0) return;
    LongByNetwork byNetwork;
    size_t total = 0;
    for (auto& entry : g->held) {
        Held& h = entry.second;
        if (!IsLong(h, now)) continue;
        byNetwork[h.network].push_back(&h);
        total++;
    }
    if (total == 0) return;
    KeepWithinShares(g, &byNetwork, total, now, lines);
    for (const auto& entry : byNetwork) {
        g->networkLong[entry.first] = (int)entry.second.size();
        if ((int)entry.second.size() >= s.longShare) g->deferredNetworks++;
    }
}

}  // namespace

bool WatchHeld(Guard* g, int64_t now, LogLines* lines)
{
    const ConnectionShareSettings& s = g->settings;
    bool pressure = false;
    /* Connections a network's share keeps at the gate wait for that network, not for a worker. */
    for (const Arrival& a : g->arrivals)
        if (a.ready && now - a.readySince >= kPressureAfterMs && (a.exempt || !Deferred(g, a.network))) {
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
        if (BodyInProgress(h)) {
            if (BodyTooSlow(s, &h, now)) {
                Cut(&h, HV_CUT_TOO_SLOW);
                if (h.cut)
                    CountForLine(g, &g->bodyCuts, now, "cut request bodies that came too slowly, answered 408", lines);
            }
            continue;
        }
        if (!h.picked || h.headSeen) continue;
        bool late = now - h.since > s.settleMs;
        /* Under pressure a connection gives way early only when its client
           has sent nothing since the hand-over although the server's last
           bytes (its handshake answer) went out that long ago: a slow server
           is no fault of the client. */
        if (pressure) {
            uint64_t received, sent;
            ReadTraffic(h.fd, &received, &sent);
            if (sent != h.sent) {
                h.sent = sent;
                h.sentAt = now;
            } else if (sent > 0 && received == h.received && now - h.sentAt > settle) {
                late = true;
            }
        }
        if (!late) continue;
        Cut(&h, HV_CUT_SILENT);
        if (h.cut) CountCut(g, now, lines);
    }
    KeepLongRequestsFair(g, now, lines);
    return pressure;
}
