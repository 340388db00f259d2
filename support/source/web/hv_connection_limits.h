/*
 * hv_connection_limits.h - the figures the connection gate holds a web
 * server's connections to: the per-address share, the waiting bound, the
 * time a request head may take, the body limits and the part of the workers
 * long requests may hold. The web server fills them from its settings and
 * the descriptor limit it obtained (hv_web_server.cpp).
 */
#pragma once

enum {
    /* A request head (and over TLS the handshake before it) may pause at
       most the settle limit (the web server's head time limit) between its
       bytes, and take HV_HEAD_BOUND_MS in all: a browser's first TLS record
       can hold the head and the start of the body, 16 KB that take 16 s on a
       1 KB/s uplink; a head sent a byte now and then is an attack. */
    HV_HEAD_BOUND_MS = 30000,
    /* A body's first bytes must come within the grace; then at least
       HV_BODY_FLOOR_BYTES a second on average over every window of
       HV_BODY_WINDOW_MS, and no pause longer than HV_BODY_STALL_MS. A phone
       on a poor uplink sends 1-6 KB a second and stops for a few seconds now
       and then; a body that crawls below the floor is an attack. Time the
       handler spends between its reads is not the client's. */
    HV_BODY_GRACE_MS = 2000,
    HV_BODY_WINDOW_MS = 10000,
    HV_BODY_FLOOR_BYTES = 250,
    HV_BODY_STALL_MS = 10000,
    /* A segment lost on the way leaves a hole: what comes after it waits in
       the kernel, out of order, until the resend arrives, which on a slow
       uplink queues behind everything sent since (30 s on a modem's queue,
       loss detection on top: where too few segments follow the lost one,
       only the sender's retransmission timer finds it, and on such a link
       that waits half a minute and more). A sender that overfills the
       modem's queue while it resends loses a second segment, found only
       once the first resend is in: the hole then fills in two steps, each
       behind the whole queue (over 60 s on a 30 KB queue at 1 KB/s). While
       such bytes wait, the pause rule and the floor hold, for at most this
       long a hole; a hole is filled once the bytes in order pass where it
       began, and a further loss is a hole of its own (a lossy uplink loses
       a segment every few seconds during a long upload). The floor then
       counts over its window and the holes together, so a hole never lowers
       the rate a body must keep, it only lets it come in a lump. */
    HV_BODY_HOLE_MS = 90000,
    /* The longest the floor may look back, in seconds: the window and a hole
       held to its bound. */
    HV_BODY_FLOOR_REACH_S = 105,
    /* The bytes a body's progress over TLS may run ahead of what its handler
       has been given: a record still arriving and a whole one the handler
       has yet to take (TLS 1.2 allows 16 KB of data and 2 KB of padding and
       mac in a record, beside its 5-byte head). What the socket receives
       beyond that carries no body: padding, empty records. */
    HV_TLS_BODY_SLACK_BYTES = 2 * (16384 + 2048 + 5),
    /* The least a TLS record adds to its data on the wire: its 5-byte head
       and a 16-byte authentication tag (every cipher the server offers has
       one). A body's count over TLS leaves that much out for every record,
       so that a client sending its body in tiny records gets no credit for
       their heads. */
    HV_TLS_RECORD_OVERHEAD_BYTES = 5 + 16,
    /* An answer a worker has been writing this long, with bytes still
       queued for its client, is a long request (as is a body still arriving,
       and a download from the moment its head is about to go). */
    HV_LONG_REQUEST_MS = 1000,
    /* The workers long requests leave free for everything else: long
       requests may hold the rest, and past that a new one is answered 503
       before its head. Pages, short API calls and the heads of new
       connections of everyone else are served by these (a quarter of the
       workers when there are fewer than 256). */
    HV_LONG_RESERVE_WORKERS = 64,
    /* A download this large can outlast the moment it begins: only such
       ones are refused while their network holds its share of long requests,
       or while long requests hold every worker they may. */
    HV_LONG_ANSWER_BYTES = 65536,
    /* While long requests hold more workers than they may (answers that
       became long as they were written) and no worker is free (connections
       wait for one), a running answer whose client took less than
       HV_ANSWER_FLOOR_BYTES a second over the last whole window of
       HV_ANSWER_WINDOW_MS is ended, the slowest first. A phone on a poor
       link takes several KB a second; one that takes a few bytes holds a
       worker for nothing, but only once someone else waits for it. */
    HV_ANSWER_FLOOR_BYTES = 1024,
    HV_ANSWER_WINDOW_MS = 10000,
    /* While connections wait for a worker and heads hold more than their
       part, a head is not cut while its client's address brings at least
       HV_HEAD_PEER_FLOOR_BYTES a second over the last HV_HEAD_PEER_WINDOW_MS
       (or over its time, if it came since) on its requests: their heads,
       whole or in part, and bodies; over TLS from the end of the handshake
       on (a flood's reconnections repeat handshakes at will), less the
       records' own bytes. A browser whose page or upload goes on opens
       further connections behind it on the same slow uplink. Among the
       others, the slowest address gives way first. */
    HV_HEAD_PEER_FLOOR_BYTES = 250,
    HV_HEAD_PEER_WINDOW_MS = 10000,
    /* After an answer given before the body's end (a cut body, a refusal),
       what its client still sends is read and dropped for at most this long
       and this much before the close, whatever the client still sends. */
    HV_LINGER_MS = 2000,
    HV_LINGER_BYTES = 65536,
    /* What a refused download or a body cut for its network's share tells
       the client to wait, in seconds. */
    HV_BUSY_RETRY_SECONDS = 10
};

/* The configured proxy (or none) is never refused nor limited: every client
   behind it shares its address, and it delivers whole requests itself. */
struct ConnectionShareSettings {
    int perAddress = 0;           /* 0: no limit; an IPv6 /64 counts as one address */
    char exemptAddress[64] = {0}; /* numeric address, or empty */
    int arrivalMs = 5000;         /* the head or ClientHello at the gate: its client's longest silence */
    int waitingLimit = 4096;      /* connections at the gate; beyond it the oldest waiting one goes */
    /* After the hand-over: the longest silence of the client's address (no
       byte on any of its connections) in the rest of a TLS handshake and the head. */
    int settleMs = 5000;
    int headBoundMs = HV_HEAD_BOUND_MS; /* the head in all: at the gate from the accept, then in a worker */
    int bodyGraceMs = HV_BODY_GRACE_MS;
    int bodyWindowMs = HV_BODY_WINDOW_MS;
    int bodyFloorBytes = HV_BODY_FLOOR_BYTES; /* a second, on average over the window */
    int bodyStallMs = HV_BODY_STALL_MS;
    /* Long requests (bodies still arriving, answers still being written)
       together hold at most longLimit workers (all but the reserve,
       HV_LONG_RESERVE_WORKERS): past it a new one, of any network, is
       answered 503 before its head. While workers are scarce
       (connections wait for one, or long requests hold more than half of
       longLimit), one network (IPv4 /24, IPv6 /64) holds at most longShare
       of them (0: no limit). */
    int longLimit = 0;
    int longShare = 0;
    int workers = 0; /* civetweb's request workers, for the log */
    /* Connections in their handshake or head (over TLS a worker takes one
       once its ClientHello is in) hold at most headLimit workers while
       connections wait for one (0: no limit). */
    int headLimit = 0;
};
