/*
 * hv_worker_limits.h - the limits on the connections civetweb's workers hold
 * for a guarded web server, applied by the gate's thread every tenth of a
 * second.
 *
 * After the hand-over, the rest of a TLS handshake and the request head must
 * arrive within the settle limit (sooner while connections queue for a
 * worker, for a client that has sent nothing since the server's last bytes).
 *
 * A request body is measured by the bytes that reach the socket, not by the
 * handler's reads, which civetweb ends only when a whole piece is in: the
 * first bytes within the grace, then an average above the floor over the
 * window, and no pause longer than the stall limit. Only the time a handler
 * waits in a read with nothing unread counts against the client.
 *
 * Long requests (a body still arriving, or an answer a worker has been
 * writing for a second that its client has not yet taken) hold at most a
 * set part of the workers, and one network (IPv4 /24, IPv6 /64) at most a
 * small share of that part. Beyond it, the network's newest long requests are cut: its
 * older ones, and always its first two, go on, so a customer with one or two
 * uploads or downloads running is never cut by this.
 *
 * A body cut is shut down for reading only, so that the handler's read ends
 * and it can still answer (hv_request_body_reader); anything else cut is
 * shut down both ways and civetweb closes it.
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
