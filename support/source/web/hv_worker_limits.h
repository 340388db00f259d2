/*
 * hv_worker_limits.h - the limits on the connections civetweb's workers hold
 * for a guarded web server, applied by the gate's thread every tenth of a
 * second.
 *
 * After the hand-over, the rest of a TLS handshake and the request head may
 * pause at most the settle limit between their bytes, and take at most the
 * head's bound in all (a client that has sent nothing since the server's last
 * bytes gives way after a second while connections queue for a worker). One
 * cut once it could be answered (plain HTTP, or over TLS with its handshake
 * done) gets the 408 page as its connection closes.
 *
 * A request body is measured by the bytes that reach the socket in order,
 * over TLS as over plain HTTP, so that a record half arrived counts, not by
 * the handler's reads, which civetweb ends only when a whole piece is in: the
 * first bytes within the grace, then an average above the floor over the
 * window, and no pause longer than the stall limit. Over TLS the count runs
 * at most two records ahead of what the handler has read: padding and records
 * without data keep no body alive. Only the time a handler waits in a read
 * with nothing unread counts against the client.
 *
 * Long requests (a body still arriving, a download from its head on, or any
 * answer a worker has been writing for a second that its client has not yet
 * taken) share the workers by network (IPv4 /24, IPv6 /64) only while
 * workers are scarce: while connections wait for a worker, or long requests
 * hold more than half their part of the workers, and for 5 s after. Then a
 * network that holds its share has its new requests wait at the gate, its
 * new downloads refused before their head (hv_long_answer.h) and its newest
 * bodies beyond the share cut with a 503 answer. A network's first two
 * always go on, so a customer with one or two uploads running is never cut
 * by this, and no download is ever ended for its network's count.
 *
 * Long requests of all networks together hold at most longLimit workers,
 * all but a reserve (HV_LONG_RESERVE_WORKERS) kept for everything else: a
 * new one past it, of any network, is answered 503 with Retry-After before
 * its head (a download as its head is about to go, a body at the first look
 * that finds it still arriving). A download's count ends with its
 * connection. Answers that became long as they were written can still take
 * the count past the limit; then, only while no worker is free, the running
 * answers whose clients take less than HV_ANSWER_FLOOR_BYTES a second are
 * ended, the slowest first, and only those.
 *
 * While connections wait for a worker, a line says so once a minute:
 * "web server: all N workers are held and connections wait for one".
 *
 * While connections wait for a worker, connections before their head hold
 * at most headLimit workers: beyond that those of the address whose requests
 * brought the least lately give way first, and none of an address whose
 * requests bring HV_HEAD_PEER_FLOOR_BYTES a second (hv_connection_limits.h).
 * Nor does the quicker settle limit under pressure cut a connection of such
 * an address, or one whose address sent meanwhile on another connection.
 *
 * Bytes that wait in the kernel behind a lost segment (out of order) hold
 * the pause rule and the floor for at most HV_BODY_HOLE_MS a hole: its time
 * starts anew once the bytes in order pass where it began (its resend came;
 * what still waits is a further loss). The floor then counts over its window
 * and the holes together, so a hole never lowers the rate a body must keep.
 *
 * A body cut that is owed an answer keeps its socket whole: its worker's
 * read is ended by a signal, the answer goes, and the gate's thread then
 * reads and drops what the client still sends (HV_LINGER_MS,
 * HV_LINGER_BYTES) before the last close, so that no reset overtakes the
 * page. A head cut that is owed an answer is shut down for reading only
 * (hv_web_server answers it); anything else cut is shut down both ways and
 * civetweb closes it.
 */
#pragma once

#include "web/hv_connection_guard.h"

enum {
    /* What a cut connection's handler answers. */
    HV_CUT_SILENT = 0,
    HV_CUT_TOO_SLOW = 408,
    HV_CUT_BUSY = 503
};

/* True while connections wait for a worker (all of them are busy). */
bool WatchHeld(Guard* g, int64_t now, LogLines* lines);
