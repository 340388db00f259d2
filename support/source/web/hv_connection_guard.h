/*
 * hv_connection_guard.h - the state the connection gate keeps for a guarded
 * web server, shared by the gate's thread (hv_connection_gate), the
 * per-address share (hv_address_share), the limits on the requests the
 * workers hold (hv_worker_limits), the body reader (hv_request_body_reader)
 * and the accept() through which civetweb takes its connections
 * (hv_gate_accept). Everything here is under one lock, g_guardLock; the
 * gate never holds it while it waits.
 */
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "web/hv_connection_limits.h"

struct WebServer;
struct mg_connection;

/* An address as 16 bytes: IPv4 in its IPv6-mapped form. */
struct AddressKey {
    unsigned char bytes[16];
    bool operator==(const AddressKey& o) const;
};

struct AddressKeyHash {
    size_t operator()(const AddressKey& k) const;
};

typedef std::unordered_map<AddressKey, int, AddressKeyHash> AddressCounts;

/* A connection at the gate, waiting for its first bytes or ready for a worker. */
struct Arrival {
    int fd;
    AddressKey peer;    /* the whole address */
    AddressKey share;   /* what the share counts it under: an IPv6 address by its /64 */
    AddressKey network; /* what the worker limits count it under: IPv4 /24, IPv6 /64 */
    struct sockaddr_storage address;
    socklen_t addressLength;
    size_t listener;
    int64_t since;
    int64_t readySince;
    int64_t lastByteAt; /* when its first bytes last grew (0: none yet) */
    int peeked;         /* how many of them a look has seen */
    bool ready;
    bool exempt;  /* the proxy's */
    int watchSet; /* the epoll set that watches for its first bytes (-1: none) */
};

/* A connection civetweb took: the descriptor and its socket's inode (an entry
   counts while the descriptor still names that socket), where its request
   stands, and its body's progress while a handler reads the body. */
struct Held {
    int fd;
    ino_t inode;
    AddressKey peer;
    AddressKey share;
    AddressKey network;
    int peerPort;
    int localPort;
    bool tls;
    int64_t since;         /* the hand-over, then the moment a worker took it */
    int queued;            /* bytes waiting to be read at the hand-over */
    uint64_t received;     /* bytes the client had sent by then */
    uint64_t sent;         /* bytes the server has sent, as last seen under pressure */
    int64_t sentAt;        /* when that count last grew */
    uint64_t answerSent;   /* the same at every look before the head */
    int64_t answerAt;      /* when that count last grew */
    int64_t lastByteAt;    /* before the head: when the client's count last grew */
    uint64_t headReceived; /* before the head: that count, as last seen */
    uint64_t lookReceived; /* the client's and the server's bytes at this look */
    uint64_t lookSent;
    uint64_t trafficSeen; /* the client's bytes as the last look saw them */
    bool picked;          /* a worker has begun to read it */
    bool handshaken;      /* its TLS handshake is done: it can be answered */
    bool headSeen;
    /* A head without a body (GET): its bytes count for its address's rate
       at the next look, or as its connection closes or is let go before
       that (CountOwedHeadBytes), with no read of the socket's counts at the
       head itself. */
    bool headBytesOwed;
    bool cut;
    int cutAnswer; /* what the handler answers once cut: HV_CUT_* of hv_worker_limits.h */
    bool exempt;
    int64_t headAt;
    int64_t longAnswerAt; /* a download's head is about to go (0: none) */
    /* The body: from the handler's first read until its last. */
    bool bodyStarted;
    bool bodyDone;
    bool reading;           /* a handler waits in a read now */
    pthread_t reader;       /* the worker's thread that reads it */
    bool headReaderKnown;   /* reader is the worker reading its head (TLS: from its handshake on) */
    int64_t cutAt;          /* when it was cut */
    bool bodyArrived;       /* any byte of the body seen */
    int64_t bodyClockMs;    /* time the body has waited for its client: reads only */
    int64_t lastTick;       /* the last look at it (0: none yet) */
    int64_t lastProgressMs; /* bodyClockMs when bytes last came */
    uint64_t bodyBase;      /* the socket's received count when the head was read */
    uint32_t recordsAtHead; /* TLS records received by then (TlsRecordsOf) */
    uint64_t bodyReceived;  /* the socket's received count, last seen */
    uint64_t bodyRead;      /* bytes the handler has read */
    /* The body's bytes so far at each second of bodyClockMs, a ring over the
       floor's reach: what the socket received since the head (over TLS at most
       HV_TLS_BODY_SLACK_BYTES ahead of what the handler has read). */
    uint64_t secondMarks[HV_BODY_FLOOR_REACH_S + 1];
    int64_t marksTaken;
    /* Bytes waiting behind a hole (a lost segment not yet resent). */
    uint32_t outOfOrderSeen; /* the socket's out-of-order segments, as last seen */
    bool holeOpen;           /* out-of-order segments came and may still wait */
    uint64_t holeAt;         /* the bytes in order when the current hole began */
    int64_t holeHeldMs;   /* time the current hole has held the limits */
    int64_t holeFromMark; /* the second of bodyClockMs a hole began to hold the floor (-1: none in reach) */
    int64_t holeToMark;   /* and the last second it held it */
    /* Among the long requests. */
    bool longCounted;    /* a look has counted it within the long limit */
    bool longNow;        /* in networkLong and longTotal as they stand */
    uint64_t takenMark;  /* an answer's bytes its client had taken when the window began */
    int64_t takenMarkAt; /* when that window began (0: not yet) */
    int64_t takenRate;   /* bytes a second its client took over the last whole window */
    bool takenRateKnown; /* a whole window has passed */
    /* What the client's request has brought, as counted for its address's
       rate: over TLS from the end of the handshake on, less the records' own
       bytes. */
    uint64_t receivedAtHandshake; /* the client's bytes when its handshake was done */
    uint32_t recordsAtHandshake;  /* TLS records received by then (TlsRecordsOf) */
    uint64_t rateCounted;         /* the request's bytes counted so far */
    uint64_t handshakeCounted;    /* the handshake's bytes counted so far */
};

/* The bytes an address's requests brought, by second, over the last
   HV_HEAD_PEER_WINDOW_MS. */
struct PeerRate {
    enum { kSeconds = HV_HEAD_PEER_WINDOW_MS / 1000 };
    uint64_t bytes[kSeconds];
    int64_t second[kSeconds];
    int64_t firstAt; /* the first bytes counted (an address new to the window is judged over its time) */
    int64_t lastAt;
    /* Heads of the address cut, each within HV_HEAD_PEER_WINDOW_MS of the
       one before, and the last of them. */
    int headCuts;
    int64_t headCutAt;
};

/* civetweb's descriptor number holds an epoll set of the listening socket
   and an event counter: civetweb's master thread wakes on a new connection
   and on a ready one at the gate alike. */
struct Listener {
    int civetFd;   /* civetweb's descriptor number, now that epoll set */
    int counterFd; /* the event counter in it */
    int realFd;    /* the listening socket, ours */
    int port;
    bool tls;
    int ready;           /* ready connections of this listener */
    bool signalled;      /* the counter is set: one of them may go to a worker */
    bool gateAccepts;    /* the gate's thread accepts too (connections wait for a worker) */
    int watched;         /* waiting connections in civetweb's epoll set (the master accepted them) */
    int64_t pausedUntil; /* out of every watch after running out of descriptors */
};

/* The client's address and the two ports: civetweb names a connection by them. */
struct PeerPorts {
    AddressKey peer;
    int peerPort;
    int localPort;
    bool operator==(const PeerPorts& o) const;
};

struct PeerPortsHash {
    size_t operator()(const PeerPorts& k) const;
};

/* A connection answered before its body's end (a cut body, a refusal): the
   gate's thread reads and drops what its client still sends, so that the
   close that follows does not become a reset that overtakes the answer, and
   then closes it. It counts in its address's share until then. */
struct Lingering {
    int fd;
    AddressKey share;
    bool exempt;
    int64_t until;
    size_t dropped;
    int endedPeer; /* the far end of what civetweb's descriptor number now names */
};

typedef std::vector<std::pair<WebServer*, std::string>> LogLines;

/* Events of one kind, and how many since the last log line about them. */
struct LineCount {
    long total = 0;
    long sinceLine = 0;
    int64_t lastLine = 0;
};

struct Guard {
    WebServer* server = nullptr;
    ConnectionShareSettings settings;
    bool hasExempt = false;
    AddressKey exempt{};
    std::vector<Listener> listeners;
    std::list<Arrival> arrivals; /* in accept order */
    std::unordered_map<int, std::list<Arrival>::iterator> arrivalByFd;
    AddressCounts arriving; /* by share key */
    std::unordered_map<uint64_t, Held> held;
    std::unordered_multimap<PeerPorts, uint64_t, PeerPortsHash> heldByPeer;
    std::vector<Lingering> lingering;
    AddressCounts holding;        /* by share key */
    AddressCounts networkHolding; /* by network key: connections in the workers */
    AddressCounts networkLong;    /* by network key: long requests, as of the last look */
    /* By whole client address: when a byte last came from it, on any of its
       connections at the gate or in the workers (kept while that is within
       the settle limit). On a slow uplink one connection's bytes wait behind
       those of the client's others: a head pauses only while its client's
       whole link is quiet. */
    std::unordered_map<AddressKey, int64_t, AddressKeyHash> peerLastByte;
    /* By whole client address: what its requests brought lately (kept while
       within HV_HEAD_PEER_WINDOW_MS). */
    std::unordered_map<AddressKey, PeerRate, AddressKeyHash> peerRates;
    int deferredNetworks = 0; /* networks whose new requests wait (Deferred) */
    /* Workers are scarce: connections wait for one, or long requests hold
       more than half their part. Only then does a network's share of long
       requests apply. */
    bool scarce = false;
    int64_t scarceUntil = 0;
    int longTotal = 0; /* long requests at the last look, and downloads begun since */
    uint64_t nextSerial = 1;
    int epollFd = -1;
    int stopFd = -1;
    int nudgeFd = -1; /* wakes the gate's thread when a listener rests: it is the one to wake it */
    std::thread thread;
    LineCount refusals;
    LineCount cuts, bodyCuts, longCuts, refusedAnswers, pastLongLimit, slowAnswersEnded, outOfDescriptors;
    int64_t allHeldLine = 0; /* the last "all workers held" line */
    int64_t lastWatch = 0, lastStaleSweep = 0;
    int64_t evictionRound = 0;
    int evictionsLeft = 0;
    /* civetweb's master accepts from a listening socket outside the lock:
       the guard stays until it is done. */
    std::atomic<int> accepting{0};
};

extern std::mutex g_guardLock;
extern std::vector<Guard*> g_guards;
extern std::atomic<int> g_guardCount;

int64_t GuardNowMs();
Guard* GuardOfServer(WebServer* server);
Guard* GuardOfConnection(const struct mg_connection* conn);
/* The held entry civetweb's connection was marked with at its head (none: end()). */
std::unordered_map<uint64_t, Held>::iterator HeldOfConnection(Guard* g, const struct mg_connection* conn);

int PortOfAddress(const struct sockaddr_storage& sa);
/* Bytes the client has sent on the connection so far, and the server (0 when unknown). */
void ReadTraffic(int fd, uint64_t* received, uint64_t* sent);
/* TLS records received on the socket so far, counted as the TLS library
   reads their heads (a count that wraps; only differences mean anything). */
void CountTlsRecord(int fd);
uint32_t TlsRecordsOf(int fd);
bool StillOpen(const Held& h);
void CountDown(AddressCounts* counts, const AddressKey& key);
int CountOf(const AddressCounts& counts, const AddressKey& key);
/* A byte came from the client address now; when one last came (0: not within the settle limit). */
void NotePeerBytes(Guard* g, const AddressKey& peer, int64_t now);
int64_t PeerLastByte(const Guard* g, const AddressKey& peer);
/* Bytes an address's requests brought now; what they brought a second, on
   average over the last HV_HEAD_PEER_WINDOW_MS. */
void NotePeerRate(Guard* g, const AddressKey& peer, uint64_t bytes, int64_t now);
int64_t PeerRateOf(const Guard* g, const AddressKey& peer, int64_t now);
/* A connection's request bytes up to its lookReceived count for its
   address's rate: its head, whole or in part, and its body; over TLS from
   the end of the handshake on, less what each record adds to its data. The
   handshake's own bytes, its ClientHello included, count only while no
   more of the address's heads have been cut within the window than a
   browser opens connections to one server (six): a flood's
   reconnections repeat handshakes at will, a browser's first page begins
   with them (a ClientHello of nearly 2 KB, 2 s on a 1 KB/s uplink, and the
   next connection's handshake waits behind it). */
void NoteRequestBytes(Guard* g, Held* h, int64_t now);
/* A head's bytes still owed to its address's rate (headBytesOwed) count
   now, received being the client's bytes so far on its connection. */
void CountOwedHeadBytes(Guard* g, Held* h, uint64_t received, int64_t now);
/* A head of the address was cut: past a browser's few connections to a
   server, its handshakes count for nothing a while. */
void NotePeerHeadCut(Guard* g, const AddressKey& peer, int64_t now);
/* Addresses whose last byte is past the limits that ask for it. */
void ForgetQuietPeers(Guard* g, int64_t now);
void AddHeld(Guard* g, const Held& h);
void ForgetHeld(Guard* g, std::unordered_map<uint64_t, Held>::iterator it);
/* Entries whose descriptor no longer names their socket: civetweb closed them
   on a path that did not tell us (only those of the share key when given). */
void DropStaleHeld(Guard* g, const AddressKey* only);

/* Whether a ready connection of the network waits at the gate: workers are
   scarce, the network holds its share of long requests and already has
   kShortWhileAtShare more requests in the workers. Its new requests would
   become long ones too, or, short ones, are not kept from their turn for long. */
bool Deferred(const Guard* g, const AddressKey& network);
/* civetweb's poll of a listener sees it readable while one of its ready
   connections may go to a worker. */
void RefreshListenerSignal(Guard* g, size_t listener);
/* Closed with a reset: the client learns at once, and no TIME_WAIT is left here. */
void ResetAndClose(int fd);
/* The page a request that came too slowly is answered with (a head or a
   body cut), the whole HTTP answer. */
extern const char kTooSlowAnswer[];
extern const size_t kTooSlowAnswerLength;
/* A plain-HTTP connection whose head stopped coming at the gate: what it
   sent is read and dropped, the page goes out, and the connection lingers
   in the gate's drain (counting in its address's share) until it closes. */
void AnswerTooSlowAndLinger(Guard* g, int fd, const AddressKey& share, bool exempt, int64_t now);
/* Ends the wait of the worker reading a cut body, without shutting its
   socket down for reading: a segment from the client after such a shutdown
   makes the kernel reset the connection, and the answer with it. */
void WakeReader(const Held& h);
/* Ends the wait of the worker reading a TLS head the gate cut, without
   shutting its socket down for reading (see WakeReader). */
void WakeHeadReader(const Held& h);
/* The connection of a request answered before its body's end, on the
   worker's thread as its handler returns: the gate takes its own duplicate of
   the socket, which lingers with the gate's thread (Lingering), and
   civetweb's descriptor number comes to name a socket at its end, so that
   civetweb's read of the rest and its close end at once and touch only that.
   Over TLS the session's end has been sent (SendTlsEnd). The entry is
   forgotten: the connection no longer holds its worker. False (nothing
   changed) when the duplicate or the ended socket could not be made. */
bool HandOverAnswered(Guard* g, std::unordered_map<uint64_t, Held>::iterator it, int64_t now);
/* Sends the TLS session's end (close_notify) of the connection this worker
   serves on socket fd, once, without waiting for room in the socket; nothing
   for a plain connection (hv_web_server.cpp, where the TLS library's news
   arrives). */
void SendTlsEnd(int fd);
/* What lingering clients sent since the last look is dropped; those done
   (their end, HV_LINGER_MS or HV_LINGER_BYTES) are closed. all: every one. */
void DrainLingering(Guard* g, int64_t now, bool all);

/* The gate's entry (hv_connection_gate.cpp), used by its thread and by the
   accept() civetweb's master thread calls (hv_gate_accept.cpp). */
Arrival ArrivalOf(Guard* g, size_t listener, int fd, const struct sockaddr_storage& peer, socklen_t peerLength,
                  int64_t now);
/* What a peek at a connection's first bytes found (they stay for civetweb);
   *peeked, when given, becomes how many there were, at most
   HV_ARRIVAL_PEEK_BYTES. */
enum ArrivalLook {
    kBytesAwaited,
    kRequestThere,
    kClientGone
};
ArrivalLook LookAtBytes(int fd, bool tls, int* peeked = nullptr);
/* A connection just taken from a listening socket, and what it had sent. */
struct Accepted {
    int fd;
    struct sockaddr_storage from;
    socklen_t fromLength;
    ArrivalLook look;
    int peeked; /* bytes the look saw */
    int error;  /* accept4's, when none was taken */
};
/* Takes one connection and looks at its bytes; needs no lock. False with
   error set when none was taken. */
bool AcceptLooked(int listener, bool tls, Accepted* c);
/* Its entry for the gate, when its address is within its share and its
   client still there; otherwise it is closed, and false. */
bool ReceiveAccepted(Guard* g, size_t listener, const Accepted& c, int64_t now, LogLines* lines, Arrival* a);
/* An admitted connection waits at the gate for its first bytes, watched by
   the epoll set watchSet, or, when its request is there, for a worker.
   False when the gate is full and its evictions for this round are spent:
   the listener then rests until the next round. */
bool EnterGate(Guard* g, const Arrival& a, int watchSet, int64_t now, bool requestThere);
/* The waiting connections civetweb's epoll set of the listener has seen
   bytes on (or the end of): the master thread watches those it accepted. */
void LookAtWatched(Guard* g, size_t listener);
/* accept4 failed for want of descriptors: the listener rests a moment, and
   the oldest waiting connection makes room. */
void RestListener(Guard* g, size_t listener, int64_t now, LogLines* lines);
/* accept4 failed: whether for want of descriptors or memory. */
bool OutOfDescriptors(int error);

/* A line for the log at most once a minute; the count since the last one. */
bool LineDue(int64_t now, int64_t* last);
/* One more event of the kind; at most once a minute a line "web server:
   <what> (<n> since the last such line)". */
void CountForLine(Guard* g, LineCount* count, int64_t now, const char* what, LogLines* lines);
/* A connection whose request did not arrive in time was closed. */
void CountCut(Guard* g, int64_t now, LogLines* lines);
/* A new long request (a download about to begin, a body still arriving) was
   answered 503: long requests held every worker they may. */
void CountPastLongLimit(Guard* g, int64_t now, LogLines* lines);
void WriteLines(const LogLines& lines);
