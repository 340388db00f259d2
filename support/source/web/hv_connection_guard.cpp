/*
 * hv_connection_guard.cpp - the guards of the web servers and the
 * bookkeeping of the connections the workers hold (see hv_connection_guard.h).
 */
#include "web/hv_connection_guard.h"

#include <civetweb.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "core/hv_log.h"
#include "web/hv_web_event.h"

namespace {

// LineDue measures this from the last line of one LineCount, so events of different kinds do not
// hold back each other's lines.
constexpr int64_t kLineIntervalMs = 60000;
constexpr int kShortWhileAtShare = 2;

}  // namespace

std::mutex g_guardLock;
std::vector<Guard*> g_guards;
std::atomic<int> g_guardCount{0};

bool AddressKey::operator==(const AddressKey& o) const
{
    return memcmp(bytes, o.bytes, sizeof bytes) == 0;
}

size_t AddressKeyHash::operator()(const AddressKey& k) const
{
    // The halves are copied out because a byte array need not be aligned for a 64-bit read. An
    // IPv4-mapped address has eight zero bytes first, so for those the hash is b alone, which
    // holds the four address bytes.
    uint64_t a, b;
    memcpy(&a, k.bytes, 8);
    memcpy(&b, k.bytes + 8, 8);
    return (size_t)(a * 0x9e3779b97f4a7c15ull ^ b);
}

bool PeerPorts::operator==(const PeerPorts& o) const
{
    return peerPort == o.peerPort && localPort == o.localPort && peer == o.peer;
}

size_t PeerPortsHash::operator()(const PeerPorts& k) const
{
    return AddressKeyHash()(k.peer) ^ ((size_t)k.peerPort << 16) ^ (size_t)k.localPort;
}

int64_t GuardNowMs()
{
    struct timespec t;
    // The monotonic clock does not jump when the system's time is set, so differences between
    // stored times stay true. The values mean nothing as a date.
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

Guard* GuardOfServer(WebServer* server)
{
    for (Guard* g : g_guards)
        if (g->server == server) return g;
    return nullptr;
}

Guard* GuardOfConnection(const struct mg_connection* conn)
{
    // The server is the user data civetweb's context was started with, so that pointer has to be a
    // WebServer for the cast to hold. A null connection, a context without user data and an
    // unguarded server all give null.
    const struct mg_context* ctx = conn ? mg_get_context(conn) : nullptr;
    WebServer* server = ctx ? static_cast<WebServer*>(mg_get_user_data(ctx)) : nullptr;
    return server ? GuardOfServer(server) : nullptr;
}

std::unordered_map<uint64_t, Held>::iterator HeldOfConnection(Guard* g, const struct mg_connection* conn)
{
    // The connection carries a serial number, not a pointer, so a mark that outlives its entry
    // finds nothing instead of freed memory. Zero can mean "not marked" because nextSerial starts
    // at 1.
    uint64_t serial = (uint64_t) reinterpret_cast<uintptr_t>(mg_get_user_connection_data(conn));
    return serial ? g->held.find(serial) : g->held.end();
}

int PortOfAddress(const struct sockaddr_storage& sa)
{
    if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<const struct sockaddr_in*>(&sa)->sin_port);
    if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<const struct sockaddr_in6*>(&sa)->sin6_port);
    return 0;
}

void ReadTraffic(int fd, uint64_t* received, uint64_t* sent)
{
    // A kernel that knows a shorter tcp_info fills in just its part, and the fields beyond it keep
    // the zeros set here.
    struct tcp_info info;
    memset(&info, 0, sizeof info);
    socklen_t size = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) memset(&info, 0, sizeof info);
    *received = info.tcpi_bytes_received;
    *sent = info.tcpi_bytes_sent;
}

namespace {

/* TLS records received per descriptor number. Counted without the lock: the
   TLS library reads a record head on the worker that holds the connection. */
constexpr int kCountedDescriptors = 65536;
// A slot belongs to a descriptor number, not to a connection, and goes on counting when the number
// is used again. Hence Held keeps the count at its handshake and NoteRequestBytes works with the
// difference.
std::atomic<uint32_t> g_tlsRecords[kCountedDescriptors];

}  // namespace

void CountTlsRecord(int fd)
{
    // Relaxed order is enough, as the count publishes no other data. A descriptor past the table
    // is not counted and reads as 0, so no record overhead is taken off its bytes.
    if (fd >= 0 && fd < kCountedDescriptors) g_tlsRecords[fd].fetch_add(1, std::memory_order_relaxed);
}

uint32_t TlsRecordsOf(int fd)
{
    return fd >= 0 && fd < kCountedDescriptors ? g_tlsRecords[fd].load(std::memory_order_relaxed) : 0;
}

bool StillOpen(const Held& h)
{
    // A descriptor number alone proves nothing, since the system gives it out again after a close.
    // The inode tells this connection's socket from a later one under the same number.
    struct stat st;
    return fstat(h.fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == h.inode;
}

void CountDown(AddressCounts* counts, const AddressKey& key)
{
    auto it = counts->find(key);
    if (it == counts->end()) return;
    // A key goes when its count reaches zero, so the map does not grow with addresses that have
    // left. A key that is not there is passed over, so a count cannot go below zero.
    if (--it->second <= 0) counts->erase(it);
}

int CountOf(const AddressCounts& counts, const AddressKey& key)
{
    auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
}

void NotePeerBytes(Guard* g, const AddressKey& peer, int64_t now)
{
    g->peerLastByte[peer] = now;
}

int64_t PeerLastByte(const Guard* g, const AddressKey& peer)
{
    auto it = g->peerLastByte.find(peer);
    return it == g->peerLastByte.end() ? 0 : it->second;
}

namespace {

PeerRate& PeerRateEntry(Guard* g, const AddressKey& peer, int64_t now)
{
    auto found = g->peerRates.find(peer);
    if (found == g->peerRates.end()) {
        PeerRate fresh;
        memset(&fresh, 0, sizeof fresh);
        // No second of the clock is -1, so the first bytes that fall into a slot find it stale and
        // start it afresh.
        for (int64_t& s : fresh.second) s = -1;
        fresh.firstAt = now;
        fresh.lastAt = now;
        found = g->peerRates.emplace(peer, fresh).first;
    }
    return found->second;
}

}  // namespace

namespace {

/* A browser opens at most six connections to one server. */
constexpr int kBrowserConnections = 6;

// Six cuts still leave the handshakes counting. The seventh in a run stops them until a whole
// window has passed since the latest cut.
bool HandshakesCount(const PeerRate& r, int64_t now)
{
    return r.headCuts <= kBrowserConnections || now - r.headCutAt >= HV_HEAD_PEER_WINDOW_MS;
}

}  // namespace

void NotePeerHeadCut(Guard* g, const AddressKey& peer, int64_t now)
{
    PeerRate& r = PeerRateEntry(g, peer, now);
    // The cuts form a run, not a sliding count: one that comes a whole window or more after the
    // one before starts again at 1, while closer ones keep adding however long the run lasts.
    if (r.headCuts > 0 && now - r.headCutAt >= HV_HEAD_PEER_WINDOW_MS) r.headCuts = 0;
    r.headCuts++;
    r.headCutAt = now;
    r.lastAt = std::max(r.lastAt, now);
}

void NotePeerRate(Guard* g, const AddressKey& peer, uint64_t bytes, int64_t now)
{
    PeerRate& r = PeerRateEntry(g, peer, now);
    int64_t second = now / 1000;
    // The ring reuses a slot once per window. If the window were ten seconds, seconds 12 and 22
    // would share slot 2, and the first bytes of second 22 would clear what second 12 left.
    int at = (int)(second % PeerRate::kSeconds);
    if (r.second[at] != second) {
        r.second[at] = second;
        r.bytes[at] = 0;
    }
    r.bytes[at] += bytes;
    r.lastAt = now;
}

int64_t PeerRateOf(const Guard* g, const AddressKey& peer, int64_t now)
{
    auto found = g->peerRates.find(peer);
    if (found == g->peerRates.end()) return 0;
    const PeerRate& r = found->second;
    int64_t second = now / 1000;
    uint64_t bytes = 0;
    // Slots are not cleared as time passes, so old ones are left out here by their second: with
    // ten slots, at second 22 the slot of second 12 no longer counts and that of 13 does.
    for (int i = 0; i < PeerRate::kSeconds; ++i)
        if (r.second[i] > second - PeerRate::kSeconds) bytes += r.bytes[i];
    /* An address that came within the window is judged over its own time
       (a second at least): a browser's first page has just begun. */
    int64_t span = std::min<int64_t>(std::max<int64_t>(now - r.firstAt, 1000), HV_HEAD_PEER_WINDOW_MS);
    // For example, 3000 bytes from an address first seen 400 ms ago give 3000 a second, as the
    // span is raised to 1000 ms. First seen 2000 ms ago, within the window, they give 1500.
    return (int64_t)(bytes * 1000 / (uint64_t)span);
}

// Works from lookReceived, which the caller must have set from the socket first. What was counted
// before is remembered in the entry, so repeated looks at the same bytes add nothing.
void NoteRequestBytes(Guard* g, Held* h, int64_t now)
{
    if (h->exempt) return;
    uint64_t request = h->lookReceived;
    if (h->tls && !h->handshaken) {
        auto found = g->peerRates.find(h->peer);
        // handshakeCounted stays where it is, so bytes passed over now are still counted if a
        // later look, before the handshake is done, finds handshakes counting again.
        if (found != g->peerRates.end() && !HandshakesCount(found->second, now)) return;
        uint64_t handshake = h->lookReceived;
        if (handshake <= h->handshakeCounted) return;
        NotePeerRate(g, h->peer, handshake - h->handshakeCounted, now);
        h->handshakeCounted = handshake;
        return;
    }
    if (h->tls) {
        // The subtraction is done in 32 bits so that a wrapped counter still gives the right
        // number: 4294967290 at the handshake and 5 now make 11 records.
        uint64_t records = (uint64_t)(uint32_t)(TlsRecordsOf(h->fd) - h->recordsAtHandshake);
        uint64_t since = h->lookReceived > h->receivedAtHandshake ? h->lookReceived - h->receivedAtHandshake : 0;
        uint64_t overhead = records * HV_TLS_RECORD_OVERHEAD_BYTES;
        request = since > overhead ? since - overhead : 0;
    }
    // Over TLS the estimate can fall, because bytes reach the socket before the library reads
    // their record's head and its overhead is taken off. rateCounted keeps the highest value, and
    // nothing is counted twice.
    if (request <= h->rateCounted) return;
    NotePeerRate(g, h->peer, request - h->rateCounted, now);
    h->rateCounted = request;
}

void CountOwedHeadBytes(Guard* g, Held* h, uint64_t received, int64_t now)
{
    if (!h->headBytesOwed) return;
    // Cleared before counting, so the head is settled once, whether a look, the close or the
    // hand-over comes first.
    h->headBytesOwed = false;
    h->lookReceived = received;
    NoteRequestBytes(g, h, now);
}

void ForgetQuietPeers(Guard* g, int64_t now)
{
    // By then every slot of the ring is out of the window and a run of head cuts has ended, since
    // a cut moves lastAt too. An address that returns later starts with a new firstAt.
    for (auto it = g->peerRates.begin(); it != g->peerRates.end();)
        if (now - it->second.lastAt > HV_HEAD_PEER_WINDOW_MS)
            it = g->peerRates.erase(it);
        else
            ++it;
    // Both limits are compared with an address's last byte, so an entry has to outlast the longer
    // one. Dropped sooner, it would read as 0, no byte at all.
    int64_t keep = std::max(g->settings.settleMs, g->settings.arrivalMs);
    for (auto it = g->peerLastByte.begin(); it != g->peerLastByte.end();)
        if (now - it->second > keep)
            it = g->peerLastByte.erase(it);
        else
            ++it;
}

void AddHeld(Guard* g, const Held& h)
{
    uint64_t serial = g->nextSerial++;
    g->held[serial] = h;
    // Several serials can stand under one key: an entry civetweb closed without telling us may
    // still be there when the client comes back from the same port.
    g->heldByPeer.emplace(PeerPorts{h.peer, h.peerPort, h.localPort}, serial);
    // The exempt proxy's connections are found like others but stay out of both counts. ForgetHeld
    // makes the same distinction, and the two have to agree or the counts drift.
    if (h.exempt) return;
    g->holding[h.share]++;
    g->networkHolding[h.network]++;
}

void ForgetHeld(Guard* g, std::unordered_map<uint64_t, Held>::iterator it)
{
    const Held& h = it->second;
    auto range = g->heldByPeer.equal_range(PeerPorts{h.peer, h.peerPort, h.localPort});
    // The key may be shared by entries of other connections, so the one to remove is picked by its
    // serial.
    for (auto p = range.first; p != range.second; ++p)
        if (p->second == it->first) {
            g->heldByPeer.erase(p);
            break;
        }
    if (!h.exempt) {
        CountDown(&g->holding, h.share);
        CountDown(&g->networkHolding, h.network);
    }
    /* A long request's count ends with its connection, not at the next look:
       a client that fetches one download after another must not find its
       last one still counted. */
    if (h.longNow && CountOf(g->networkLong, h.network) > 0) {
        CountDown(&g->networkLong, h.network);
        if (g->longTotal > 0) g->longTotal--;
    }
    // Has to come last, because h refers into the entry that goes here.
    g->held.erase(it);
}

void DropStaleHeld(Guard* g, const AddressKey* only)
{
    for (auto it = g->held.begin(); it != g->held.end();) {
        if ((!only || it->second.share == *only) && !StillOpen(it->second)) {
            // The iterator moves on before the entry is erased; erasing from an unordered_map
            // leaves iterators to other entries valid.
            auto gone = it++;
            ForgetHeld(g, gone);
        } else {
            ++it;
        }
    }
}

bool Deferred(const Guard* g, const AddressKey& network)
{
    if (g->deferredNetworks == 0) return false;
    int longOnes = CountOf(g->networkLong, network);
    // With a long share of 4, a network with 7 requests in the workers, 4 of them long, has 3
    // others and waits. With 5 in the workers it has 1 other, and its next connection may still
    // go.
    return longOnes >= g->settings.longShare && CountOf(g->networkHolding, network) - longOnes >= kShortWhileAtShare;
}

void RefreshListenerSignal(Guard* g, size_t listener)
{
    Listener& l = g->listeners[listener];
    bool any = false;
    // While no network is deferred, each ready connection may go, so the listener's count answers
    // without a walk through the arrivals.
    if (g->deferredNetworks == 0) {
        any = l.ready > 0;
    } else if (l.ready > 0) {
        for (const Arrival& a : g->arrivals)
            if (a.ready && a.listener == listener && (a.exempt || !Deferred(g, a.network))) {
                any = true;
                break;
            }
    }
    // The counter is touched on a change alone, so it does not grow with every ready connection.
    // l.signalled has to stay in step with it, or the master thread would sleep past a ready
    // connection or wake for nothing.
    if (any == l.signalled) return;
    uint64_t value = 1;
    if (any)
        (void)!write(l.counterFd, &value, sizeof value);
    else
        (void)!read(l.counterFd, &value, sizeof value);
    l.signalled = any;
}

void ResetAndClose(int fd)
{
    // Lingering for zero seconds makes the close discard whatever is still queued for sending, so
    // this does not suit a connection whose answer is on its way.
    struct linger now = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close(fd);
}

// Content-Length is the body's exact size, 105 bytes up to the paragraph's end and 14 for the
// closing tags, 119 in all. A change to the page's text has to change it too.
const char kTooSlowAnswer[] =
    "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
    "Content-Length: 119\r\nConnection: close\r\n\r\n"
    "<!DOCTYPE html><html><body><p>The request came too slowly and was not received. Please send it again.</p>"
    "</body></html>";
const size_t kTooSlowAnswerLength = sizeof kTooSlowAnswer - 1;

namespace {

/* Puts a connection the gate has answered into its drain (DrainLingering),
   where it counts in its address's share until it closes. */
void Linger(Guard* g, int fd, const AddressKey& share, bool exempt, int64_t now, int endedPeer)
{
    g->lingering.push_back(Lingering{fd, share, exempt, now + HV_LINGER_MS, 0, endedPeer});
    if (!exempt) g->holding[share]++;
}

}  // namespace

void AnswerTooSlowAndLinger(Guard* g, int fd, const AddressKey& share, bool exempt, int64_t now)
{
    /* The gate has only peeked at what came; what still comes is drained
       until the close (DrainLingering): bytes left unread would turn the
       close into a reset, which can overtake the page on a slow link. */
    char sink[4096];
    // At most eight reads, 32 KB, so a client that keeps sending cannot keep the gate here;
    // DrainLingering takes the rest.
    for (int n = 0; n < 8 && recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++n) {}
    (void)!send(fd, kTooSlowAnswer, kTooSlowAnswerLength, MSG_DONTWAIT | MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    Linger(g, fd, share, exempt, now, -1);
}

namespace {

/* The signal that ends a worker's wait in a read: its handler does nothing,
   and without SA_RESTART the poll the worker waits in returns. */
constexpr int kWakeSignal = SIGURG;

// SIGURG is ignored by default, and an ignored signal interrupts no system call, so a handler must
// be installed even though it has nothing to do.
void NoteWake(int) {}

void InstallWakeHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = NoteWake;
        sigemptyset(&action.sa_mask);
        sigaction(kWakeSignal, &action, nullptr);
    });
}

}  // namespace

void WakeReader(const Held& h)
{
    InstallWakeHandler();
    // reader names a thread that may be signalled just while reading is set; at other times that
    // worker may be serving another connection.
    if (h.reading) pthread_kill(h.reader, kWakeSignal);
}

void WakeHeadReader(const Held& h)
{
    InstallWakeHandler();
    if (h.headReaderKnown && !h.headSeen) pthread_kill(h.reader, kWakeSignal);
}

bool HandOverAnswered(Guard* g, std::unordered_map<uint64_t, Held>::iterator it, int64_t now)
{
    const Held& h = it->second;
    if (!StillOpen(h)) return false;
    // The duplicate keeps the client's socket open when the descriptor number is given to the
    // ended socket below.
    int fd = fcntl(h.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return false;
    /* The far end stays open and shut for writing: reads of the near end
       find their end at once, and a write (civetweb's TLS close) goes
       nowhere rather than raising SIGPIPE. */
    int ended[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ended) != 0) {
        close(fd);
        return false;
    }
    shutdown(ended[1], SHUT_WR);
    int flags = fcntl(fd, F_GETFL);
    // The flag belongs to the open socket, not to the descriptor, so it also holds for h.fd,
    // through which the TLS end is sent next.
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // The count has to be read while h.fd still names the client's socket; after dup3 it names a
    // Unix socket that has no TCP counts.
    if (it->second.headBytesOwed) {
        uint64_t received, sent;
        ReadTraffic(h.fd, &received, &sent);
        CountOwedHeadBytes(g, &it->second, received, now);
    }
    // Must go before dup3 as well, since writes to this number no longer reach the client
    // afterwards, and before the duplicate is shut for writing.
    if (h.tls) SendTlsEnd(h.fd);
    // dup3 swaps the number in one step, so it is never free in between for another thread's new
    // descriptor to land on.
    if (dup3(ended[0], h.fd, O_CLOEXEC) < 0) {
        close(ended[0]);
        close(ended[1]);
        close(fd);
        return false;
    }
    close(ended[0]);
    /* The client learns the end now; what it still sends is dropped for a
       moment (DrainLingering). */
    shutdown(fd, SHUT_WR);
    // Linger comes before ForgetHeld because h refers into the entry. The far end goes along and
    // stays open until the drain closes both.
    Linger(g, fd, h.share, h.exempt, now, ended[1]);
    ForgetHeld(g, it);
    return true;
}

void DrainLingering(Guard* g, int64_t now, bool all)
{
    for (size_t i = 0; i < g->lingering.size();) {
        Lingering& l = g->lingering[i];
        bool done = all;
        char sink[16384];
        /* What came is read even when the time is up: a close with nothing
           unread keeps what of the answer is still queued for the client. */
        while (!done) {
            ssize_t n = recv(l.fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n > 0) {
                l.dropped += (size_t)n;
                done = l.dropped >= HV_LINGER_BYTES;
            } else {
                // An end or a real error finishes the connection. When there is merely nothing to
                // read yet, it stays until its time is up.
                done = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
                break;
            }
        }
        if (!done && now < l.until) {
            ++i;
            continue;
        }
        close(l.fd);
        if (l.endedPeer >= 0) close(l.endedPeer);
        if (!l.exempt) CountDown(&g->holding, l.share);
        // The last entry takes the freed place and i does not advance, so the moved one is looked
        // at next. The order of the list carries no meaning.
        l = g->lingering.back();
        g->lingering.pop_back();
    }
}

bool LineDue(int64_t now, int64_t* last)
{
    if (*last != 0 && now - *last < kLineIntervalMs) return false;
    *last = now;
    return true;
}

void CountForLine(Guard* g, LineCount* count, int64_t now, const char* what, LogLines* lines)
{
    count->total++;
    count->sinceLine++;
    // For events at 1, 10, 20 and 62 seconds, the first line says 1 and the one at 62 says 3.
    // Events held back show up with the next one after the minute, not by themselves.
    if (!LineDue(now, &count->lastLine)) return;
    char line[320];
    snprintf(line, sizeof line, "web server: %s (%ld since the last such line)", what, count->sinceLine);
    lines->emplace_back(g->server, line);
    count->sinceLine = 0;
}

void CountCut(Guard* g, int64_t now, LogLines* lines)
{
    CountForLine(g, &g->cuts, now, "closed connections whose request did not arrive in time", lines);
}

void CountPastLongLimit(Guard* g, int64_t now, LogLines* lines)
{
    char what[160];
    snprintf(what, sizeof what, "refused long requests past the %d workers long requests may hold, answered 503",
             g->settings.longLimit);
    CountForLine(g, &g->pastLongLimit, now, what, lines);
}

void WriteLines(const LogLines& lines)
{
    // The lines were gathered by CountForLine while the guard's state was in use; kept apart, the
    // writing can wait until the lock is given up.
    for (const auto& l : lines) LogWebEvent(l.first, kLogWarn, l.second.c_str());
}
