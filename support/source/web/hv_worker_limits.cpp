/*
 * hv_worker_limits.cpp - the settle limit, the body limits and the share of
 * long requests (see hv_worker_limits.h).
 */
#include "web/hv_worker_limits.h"

#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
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
/* While connections wait for a worker, one that has held a worker this long
   before its head gives way when those before their head hold more than
   their part. An honest head takes a moment; a browser's first TLS record
   on a 1 KB/s uplink (16 KB: the head and the body's start) takes 16 s and
   is among those that give way then. */
constexpr int64_t kHeadLeastMs = 1000;
/* A network's oldest long requests that no share cuts. */
constexpr size_t kAlwaysKept = 2;
/* Workers stay scarce this long after they last were: a flood the shares
   have just held back would otherwise rush in again at the next look. */
constexpr int64_t kScarceForMs = 5000;

/* In-order bytes that pass where a hole began by at least this (the least
   segment a TCP sender may send) have filled it: a resend came. Bytes
   trickled into a hole's start a few at a time do not start its time anew. */
constexpr uint64_t kHoleFilledBytes = 536;

/* A body's reader that has not yet seen its cut a second after it is woken
   by a shutdown for reading after all: its answer may then be lost, but the
   worker comes free. */
constexpr int64_t kWakeBeforeShutdownMs = 1000;

bool BodyInProgress(const Held& h)
{
    return h.bodyStarted && !h.bodyDone;
}

/* A TLS head cut as too slow while a known worker reads it: that worker
   writes the page itself once woken (WakeHeadReader). */
bool HeadReaderOwedPage(const Held& h)
{
    return h.cut && h.cutAnswer == HV_CUT_TOO_SLOW && !h.headSeen && h.tls && h.headReaderKnown;
}

void Cut(Held* h, int answer, int64_t now)
{
    if (!StillOpen(*h)) return;
    h->cut = true;
    h->cutAnswer = answer;
    h->cutAt = now;
    /* The worker's wait ends at once; a body or TLS head owed an answer
       keeps its socket whole, so that the answer reaches the client. (A
       plain head reaches a worker whole: one cut before its request is seen
       waits for a busy worker, not for its client.) */
    if (answer != HV_CUT_SILENT && BodyInProgress(*h))
        WakeReader(*h);
    else if (HeadReaderOwedPage(*h))
        WakeHeadReader(*h);
    else
        shutdown(h->fd, answer == HV_CUT_SILENT ? SHUT_RDWR : SHUT_RD);
}

/* A cut body's or TLS head's reader that has not taken its answer yet is
   woken again: the signal may have come just before its wait began, or
   while it read the rest of a record (the read then goes on waiting). */
void WakeAgain(Held* h, int64_t now)
{
    if (h->cutAnswer == HV_CUT_SILENT) return;
    bool body = h->reading && BodyInProgress(*h);
    bool head = HeadReaderOwedPage(*h);
    if (!body && !head) return;
    if (now - h->cutAt >= kWakeBeforeShutdownMs) {
        if (StillOpen(*h)) shutdown(h->fd, SHUT_RD);
    } else if (body) {
        WakeReader(*h);
    } else {
        WakeHeadReader(*h);
    }
}

/* The body's bytes that count for its rate: what the socket received since
   the head; over TLS without the least every record adds to its data, and
   no further ahead of the handler's reads than a record arriving and one not
   yet taken (padding inside records is no body either). */
uint64_t CountedBodyBytes(const Held& h, uint64_t received)
{
    uint64_t bytes = received > h.bodyBase ? received - h.bodyBase : 0;
    if (!h.tls) return bytes;
    uint64_t heads = (uint64_t)(uint32_t)(TlsRecordsOf(h.fd) - h.recordsAtHead) * HV_TLS_RECORD_OVERHEAD_BYTES;
    bytes = bytes > heads ? bytes - heads : 0;
    return std::min<uint64_t>(bytes, h.bodyRead + HV_TLS_BODY_SLACK_BYTES);
}

/* Whether bytes wait in the kernel behind a hole. A hole opens only when
   out-of-order segments arrive (the socket's count of them grows), and is
   one while the socket holds received data although nothing in order is
   left to read (what waits is out of order); an urgent byte is read inline
   (SO_OOBINLINE on every accepted socket), so it is readable and no hole.
   Once the bytes in order pass where the hole began by a segment (its
   resend came), that hole is filled: what still waits behind it is a
   further loss, whose time starts anew. Neither the time of the last data
   nor the segments received tell a hole: both move only for data in order,
   or count resends and junk alike. */
bool BytesBehindHole(Held* h, int unread, uint64_t received)
{
    struct tcp_info info;
    memset(&info, 0, sizeof info);
    socklen_t size = sizeof info;
    uint32_t before = h->outOfOrderSeen;
    if (getsockopt(h->fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0) h->outOfOrderSeen = info.tcpi_rcv_ooopack;
    bool grew = h->outOfOrderSeen != before;
    if (h->holeOpen && received >= h->holeAt + kHoleFilledBytes) {
        h->holeAt = received;
        h->holeHeldMs = 0;
    }
    if (!h->holeOpen && grew) {
        h->holeOpen = true;
        h->holeAt = received;
        h->holeHeldMs = 0;
    }
    if (!h->holeOpen) return false;
    /* With bytes unread, what waits cannot be told apart from them. */
    if (unread != 0) return grew;
    uint32_t memory[SK_MEMINFO_VARS];
    memset(memory, 0, sizeof memory);
    size = sizeof memory;
    if (getsockopt(h->fd, SOL_SOCKET, SO_MEMINFO, memory, &size) == 0 && memory[SK_MEMINFO_RMEM_ALLOC] > 0)
        return true;
    h->holeOpen = false;
    return false;
}

/* The body's progress since the last look; true when it broke a limit. */
bool BodyTooSlow(const ConnectionShareSettings& s, Held* h, int64_t now)
{
    int64_t elapsed = h->lastTick ? now - h->lastTick : 0;
    h->lastTick = now;
    uint64_t received = h->lookReceived;
    int unread = 0;
    if (ioctl(h->fd, FIONREAD, &unread) != 0) unread = 0;
    /* Only a handler waiting with nothing unread waits for its client. */
    bool waiting = h->reading && unread == 0;
    if (waiting) h->bodyClockMs += elapsed;
    if (received != h->bodyReceived) {
        h->bodyReceived = received;
        h->bodyArrived = true;
        h->lastProgressMs = h->bodyClockMs;
    }
    uint64_t bytes = CountedBodyBytes(*h, received);
    while (h->marksTaken * 1000 <= h->bodyClockMs) h->secondMarks[h->marksTaken++ % kMarks] = bytes;
    int64_t current = h->marksTaken - 1;
    int64_t window = std::min<int64_t>(s.bodyWindowMs / 1000, kMarks - 1);
    /* Bytes behind a hole are the client's, arriving: they hold the limits
       until the bound, as if they had come in order. Each hole has its own
       time: on a lossy uplink one loss follows another during an upload,
       each filled by its resend. */
    bool behind = BytesBehindHole(h, unread, received);
    if (behind && h->holeHeldMs < HV_BODY_HOLE_MS) {
        if (waiting) h->holeHeldMs += elapsed;
        if (h->holeFromMark < 0) h->holeFromMark = current;
        h->holeToMark = current;
        h->lastProgressMs = h->bodyClockMs;
        return false;
    }
    if (!h->bodyArrived) return h->bodyClockMs > s.bodyGraceMs;
    /* With bytes unread the handler is not waiting for its client, and
       whether bytes still wait behind a hole cannot be told: the next look
       with the handler waiting judges the body. */
    if (!waiting) return false;
    if (!behind) h->holeHeldMs = 0;
    if (h->bodyClockMs - h->lastProgressMs > s.bodyStallMs) return true;
    if (window <= 0 || current < window) return false;
    /* The floor counts over its window, reaching back over a hole that held
       it, so that the bytes that filled the hole make up for it. */
    int64_t from = current - window;
    if (h->holeFromMark >= 0) {
        if (h->holeToMark >= from)
            from = std::max<int64_t>({h->holeFromMark - window, current - (kMarks - 1), 0});
        else
            h->holeFromMark = -1;
    }
    uint64_t then = h->secondMarks[from % kMarks];
    return bytes - then < (uint64_t)s.bodyFloorBytes * (uint64_t)(current - from);
}

/* The rest of a TLS handshake and the head, after the hand-over: true once
   no byte has come from its client for the settle limit (on this connection
   or another of the same address: on a slow uplink a handshake's last
   message waits behind the bytes the client's other connections sent
   before it), or they took the head's bound. */
bool HeadTooSlow(const ConnectionShareSettings& s, Held* h, int64_t now, bool pressure, int64_t settle,
                 int64_t peerLastByte, bool peerBrings)
{
    uint64_t received = h->lookReceived, sent = h->lookSent;
    if (received != h->headReceived) {
        h->headReceived = received;
        h->lastByteAt = now;
    }
    if (sent != h->answerSent) {
        h->answerSent = sent;
        h->answerAt = now;
    }
    /* A pause runs from the server's last bytes too (its handshake answer,
       late from a busy worker): until they are out the client has nothing
       to answer. */
    int64_t quietSince = std::max({h->since, h->lastByteAt, h->answerAt, peerLastByte});
    if (now - quietSince > s.settleMs || now - h->since > s.headBoundMs) return true;
    /* Under pressure a connection gives way early only when its client has
       sent nothing since the hand-over although the server's last bytes (its
       handshake answer) went out that long ago, as seen while under pressure,
       and its address sent nothing meanwhile either: a slow server is no
       fault of the client, nor is a handshake's answer that waits behind
       what the client's other connections send on a slow uplink. */
    if (!pressure) return false;
    if (sent != h->sent) {
        h->sent = sent;
        h->sentAt = now;
        return false;
    }
    /* Nor does one of an address whose requests bring their rate (see
       KeepHeadsWithinBound): a browser busy with its page answers late. */
    if (peerBrings) return false;
    return sent > 0 && received == h->received && now - std::max(h->sentAt, peerLastByte) > settle;
}

/* A body still arriving, a download from the moment its head is about to
   go until its connection closes (its socket can drain for a moment while
   the worker reads the next block of the file: the count must not let
   another in then), or an answer that has waited a second on its client:
   bytes of it are still queued in the socket. A request the server itself
   is slow to answer (a loaded machine, a long query) queues nothing and is
   no long request. */
bool IsLong(const Held& h, int64_t now)
{
    if (h.cut || h.exempt || !h.headSeen) return false;
    if (BodyInProgress(h) || h.longAnswerAt != 0) return true;
    if (now - h.headAt < HV_LONG_REQUEST_MS) return false;
    int queued = 0;
    return ioctl(h.fd, SIOCOUTQ, &queued) == 0 && queued > 0;
}

/* While connections wait for a worker, the connections before their head
   beyond the head limit that have held a worker for kHeadLeastMs give way:
   heads sent a byte now and then, from one network or from however many,
   must not keep the workers from everyone else. A head whose address's
   requests bring HV_HEAD_PEER_FLOOR_BYTES a second stays (a browser's next
   connections behind its page or upload on a slow uplink); of the others
   the slowest address's give way first, and of one address the longest
   held. A flood's heads come a byte now and then, and so bring next to
   nothing, however many connections it opens again. */
void KeepHeadsWithinBound(Guard* g, bool pressure, int64_t now, LogLines* lines)
{
    const ConnectionShareSettings& s = g->settings;
    if (s.headLimit <= 0 || !pressure) return;
    size_t count = 0;
    std::vector<std::pair<int64_t, Held*>> heads;
    for (auto& entry : g->held) {
        Held& h = entry.second;
        if (h.cut || h.exempt || h.headSeen || !h.picked) continue;
        count++;
        if (now - h.since < kHeadLeastMs) continue;
        int64_t rate = PeerRateOf(g, h.peer, now);
        if (rate < HV_HEAD_PEER_FLOOR_BYTES) heads.emplace_back(rate, &h);
    }
    if (count <= (size_t)s.headLimit) return;
    std::sort(heads.begin(), heads.end(), [](const std::pair<int64_t, Held*>& a, const std::pair<int64_t, Held*>& b) {
        return a.first != b.first ? a.first < b.first : a.second->since < b.second->since;
    });
    size_t over = count - (size_t)s.headLimit;
    for (auto& entry : heads) {
        Held* h = entry.second;
        if (over == 0) break;
        Cut(h, !h->tls || h->handshaken ? HV_CUT_TOO_SLOW : HV_CUT_SILENT, now);
        if (!h->cut) continue;
        NotePeerHeadCut(g, h->peer, now);
        CountCut(g, now, lines);
        over--;
    }
}

typedef std::unordered_map<AddressKey, std::vector<Held*>, AddressKeyHash> LongByNetwork;

/* While workers are scarce: the newest bodies of a network beyond its share
   are cut and answered 503. Running answers go on: a download is never ended
   for its network's count. */
void KeepWithinShares(Guard* g, LongByNetwork* byNetwork, int64_t now, LogLines* lines)
{
    const ConnectionShareSettings& s = g->settings;
    size_t share = std::max(kAlwaysKept, (size_t)s.longShare);
    char what[240];
    for (auto& entry : *byNetwork) {
        std::vector<Held*>& list = entry.second;
        std::sort(list.begin(), list.end(), [](const Held* a, const Held* b) { return a->headAt < b->headAt; });
        for (size_t i = list.size(); i-- > kAlwaysKept && list.size() > share;) {
            if (!BodyInProgress(*list[i])) continue;
            Cut(list[i], HV_CUT_BUSY, now);
            list.erase(list.begin() + (long)i);
            snprintf(what, sizeof what,
                     "cut request bodies of networks beyond their share of long requests (%d) while workers were "
                     "scarce, answered 503",
                     s.longShare);
            CountForLine(g, &g->longCuts, now, what, lines);
        }
    }
}

/* What a running answer's client has taken, over whole windows of
   HV_ANSWER_WINDOW_MS: the socket is asked only as a window begins or ends. */
void NoteAnswerTaken(Held* h, int64_t now)
{
    const int64_t span = now - h->takenMarkAt;
    if (h->takenMarkAt != 0 && span < HV_ANSWER_WINDOW_MS) return;
    struct tcp_info info;
    memset(&info, 0, sizeof info);
    socklen_t size = sizeof info;
    if (getsockopt(h->fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return;
    if (h->takenMarkAt != 0) {
        uint64_t taken = info.tcpi_bytes_acked > h->takenMark ? info.tcpi_bytes_acked - h->takenMark : 0;
        h->takenRate = (int64_t)(taken * 1000 / (uint64_t)span);
        h->takenRateKnown = true;
    }
    h->takenMark = info.tcpi_bytes_acked;
    h->takenMarkAt = now;
}

/* Long requests beyond the limit (answers that became long as they were
   written can take them there) while no worker is free: the running answers
   whose clients take less than the floor are ended, the slowest first, until
   the limit holds. One read at a normal rate is never ended, nor any while a
   worker is free: a slow reader holds only a worker no one waits for. */
void EndSlowestBeyondLimit(Guard* g, const std::vector<Held*>& longOnes, bool pressure, int64_t now,
                           LogLines* lines)
{
    const ConnectionShareSettings& s = g->settings;
    size_t total = longOnes.size();
    if (!pressure || total <= (size_t)s.longLimit) return;
    std::vector<Held*> slow;
    for (Held* h : longOnes)
        if (!h->cut && !BodyInProgress(*h) && h->takenRateKnown && h->takenRate < HV_ANSWER_FLOOR_BYTES)
            slow.push_back(h);
    std::sort(slow.begin(), slow.end(), [](const Held* a, const Held* b) { return a->takenRate < b->takenRate; });
    char what[240];
    for (Held* h : slow) {
        if (total <= (size_t)s.longLimit) return;
        Cut(h, HV_CUT_SILENT, now);
        if (!h->cut) continue;
        total--;
        snprintf(what, sizeof what,
                 "ended answers whose clients took less than %d bytes a second while long requests held more than "
                 "their %d workers, the slowest first",
                 (int)HV_ANSWER_FLOOR_BYTES, s.longLimit);
        CountForLine(g, &g->slowAnswersEnded, now, what, lines);
    }
}

/* A body that became long while long requests already hold every worker
   they may is answered 503 before it is read on; any other long request is
   counted within the limit from now on. Downloads were counted (or refused)
   as their head was about to go (hv_long_answer.h). */
void RefuseBodiesPastLimit(Guard* g, std::vector<Held*>* longOnes, int64_t now, LogLines* lines)
{
    const ConnectionShareSettings& s = g->settings;
    size_t counted = 0;
    std::vector<Held*> fresh;
    for (Held* h : *longOnes) {
        if (h->longCounted)
            counted++;
        else
            fresh.push_back(h);
    }
    std::sort(fresh.begin(), fresh.end(), [](const Held* a, const Held* b) { return a->headAt < b->headAt; });
    for (Held* h : fresh) {
        if (s.longLimit > 0 && counted >= (size_t)s.longLimit && BodyInProgress(*h)) {
            Cut(h, HV_CUT_BUSY, now);
            if (h->cut) {
                CountPastLongLimit(g, now, lines);
                continue;
            }
        }
        h->longCounted = true;
        counted++;
    }
    longOnes->erase(std::remove_if(longOnes->begin(), longOnes->end(), [](const Held* h) { return h->cut; }),
                    longOnes->end());
}

/* The long requests by network; whether workers are scarce, and then the
   shares kept and the networks at their share deferred at the gate. */
void KeepLongRequestsFair(Guard* g, bool pressure, int64_t now, LogLines* lines)
{
    const ConnectionShareSettings& s = g->settings;
    g->networkLong.clear();
    g->deferredNetworks = 0;
    g->longTotal = 0;
    if (pressure) g->scarceUntil = now + kScarceForMs;
    g->scarce = now < g->scarceUntil;
    if (s.longLimit <= 0 || s.longShare <= 0) return;
    std::vector<Held*> longOnes;
    for (auto& entry : g->held) {
        Held& h = entry.second;
        h.longNow = false;
        if (!IsLong(h, now)) continue;
        if (!BodyInProgress(h)) NoteAnswerTaken(&h, now);
        longOnes.push_back(&h);
    }
    RefuseBodiesPastLimit(g, &longOnes, now, lines);
    EndSlowestBeyondLimit(g, longOnes, pressure, now, lines);
    LongByNetwork byNetwork;
    size_t total = 0;
    for (Held* h : longOnes) {
        if (h->cut) continue;
        byNetwork[h->network].push_back(h);
        total++;
    }
    if (total * 2 > (size_t)s.longLimit) g->scarceUntil = now + kScarceForMs;
    g->scarce = now < g->scarceUntil;
    if (total == 0) return;
    if (g->scarce) KeepWithinShares(g, &byNetwork, now, lines);
    for (const auto& entry : byNetwork) {
        for (Held* h : entry.second) h->longNow = !h->cut;
        g->longTotal += (int)entry.second.size();
        g->networkLong[entry.first] = (int)entry.second.size();
        if (g->scarce && (int)entry.second.size() >= s.longShare) g->deferredNetworks++;
    }
}

/* Connections have waited for a worker: every worker is held. Said once a
   minute while it lasts. */
void SayAllWorkersHeld(Guard* g, int64_t now, LogLines* lines)
{
    if (!LineDue(now, &g->allHeldLine)) return;
    char line[200];
    snprintf(line, sizeof line, "web server: all %d workers are held and connections wait for one",
             g->settings.workers);
    lines->emplace_back(g->server, line);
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
            h.lastByteAt = now;
        } else if (now - h.since >= kPressureAfterMs) {
            pressure = true;
        }
    }
    int64_t settle = pressure ? std::min<int64_t>(s.settleMs, kSettleUnderPressureMs) : s.settleMs;
    /* Every client's bytes first: a connection is judged by its whole
       address's last byte at this look. */
    ForgetQuietPeers(g, now);
    for (auto& entry : g->held) {
        Held& h = entry.second;
        if (h.cut) continue;
        ReadTraffic(h.fd, &h.lookReceived, &h.lookSent);
        NoteRequestBytes(g, &h, now);
        h.headBytesOwed = false;
        if (h.lookReceived == h.trafficSeen) continue;
        h.trafficSeen = h.lookReceived;
        if (!h.exempt) NotePeerBytes(g, h.peer, now);
    }
    for (auto& entry : g->held) {
        Held& h = entry.second;
        if (h.cut) {
            WakeAgain(&h, now);
            continue;
        }
        if (BodyInProgress(h)) {
            if (BodyTooSlow(s, &h, now)) {
                Cut(&h, HV_CUT_TOO_SLOW, now);
                if (h.cut)
                    CountForLine(g, &g->bodyCuts, now, "cut request bodies that came too slowly, answered 408", lines);
            }
            continue;
        }
        if (!h.picked || h.headSeen ||
            !HeadTooSlow(s, &h, now, pressure, settle, h.exempt ? 0 : PeerLastByte(g, h.peer),
                         !h.exempt && PeerRateOf(g, h.peer, now) >= HV_HEAD_PEER_FLOOR_BYTES))
            continue;
        /* Plain HTTP, or TLS past its handshake, can be told why. */
        Cut(&h, !h.tls || h.handshaken ? HV_CUT_TOO_SLOW : HV_CUT_SILENT, now);
        if (!h.cut) continue;
        if (!h.exempt) NotePeerHeadCut(g, h.peer, now);
        CountCut(g, now, lines);
    }
    KeepHeadsWithinBound(g, pressure, now, lines);
    KeepLongRequestsFair(g, pressure, now, lines);
    if (pressure) SayAllWorkersHeld(g, now, lines);
    return pressure;
}
