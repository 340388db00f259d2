/*
 * hv_connection_share.h - the web server's connections before and while its
 * request workers hold them: the per-address share, the gate where a new
 * connection waits for its request outside the worker pool, and the time
 * limits on a request that a worker is waiting for.
 *
 * civetweb hands every accepted connection to a worker thread, which then
 * waits for the request head (and, on a TLS port, the handshake) before any
 * callback of ours runs, and a request handler reading a body waits in the
 * worker too. A client that opens connections and sends nothing, or sends its
 * request a byte now and then, would hold a worker per connection.
 *
 * The gate: a thread of ours takes over civetweb's listening sockets (each of
 * civetweb's listener descriptors is turned into an event counter that it
 * polls, and this file supplies the process's accept()), accepts every
 * connection itself and keeps it until its first bytes hold the whole request
 * head (plain HTTP) or the whole ClientHello (TLS). Only then does civetweb's
 * accept() get it. A connection whose first bytes do not arrive within the
 * arrival limit is closed; beyond the waiting bound the oldest waiting one is
 * closed. Among connections ready for a worker, the one whose address holds
 * the fewest connections in the workers goes first, so a flood from a few
 * addresses cannot queue ahead of everyone else.
 *
 * The share: a connection from an address that already holds its share of
 * open connections (waiting at the gate or in a worker) is refused (reset)
 * the moment it is accepted. The configured proxy is never refused.
 *
 * The limits in the workers: after the hand-over, the rest of a TLS handshake
 * and the request head must arrive within the settle limit; a request body
 * must begin within the body grace and then keep coming at the body rate.
 * A connection below them is shut down under the worker, whose read then
 * ends: the handler discards what it got. Answers are not limited here: the
 * web server's own write limit (no progress for its request time limit) holds.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

struct WebServer;
struct mg_connection;

/* The configured proxy (or none) is never refused: every client behind it
   shares its address, and it delivers whole requests itself. */
struct ConnectionShareSettings {
    int perAddress = 0;           /* 0: no limit */
    char exemptAddress[64] = {0}; /* numeric address, or empty */
    int arrivalMs = 5000;         /* the head or ClientHello, from the accept */
    int waitingLimit = 4096;      /* connections at the gate; beyond it the oldest waiting one goes */
    int settleMs = 5000;          /* after the hand-over: the rest of a TLS handshake and the head */
    int bodyGraceMs = 2000;       /* the first bytes of a body a handler waits for */
    int bodyWindowMs = 2000;      /* then at least bodyWindowBytes (or the rest) in every such window */
    int bodyWindowBytes = 1000;
};

struct GuardedPort {
    int port;
    int tls;
};

/* Takes over the listening sockets of the server's running context on these
   ports (connections go through the gate and the share from now on); a second
   call for the same server only replaces the settings. 0 done, 1 failed (the
   ports stay as civetweb made them). */
int GuardListeningPorts(WebServer* server, const GuardedPort* ports, int portCount,
                        const ConnectionShareSettings* settings);
/* Stops the gate, closes the connections still waiting there and the
   listening sockets; called before civetweb stops. */
void UnguardListeningPorts(WebServer* server);

/* Connections refused so far by the server's share (0 without a guard). */
long ConnectionShareRefusals(WebServer* server);
/* Open connections the guard counts for the address (numeric text): those
   waiting at the gate and those a worker holds; the proxy's are not counted. */
int ConnectionShareHeld(WebServer* server, const char* address);
/* Connections the server closed because their request did not arrive in time
   (at the gate, in a worker, or a body below the rate). */
long ConnectionShareCuts(WebServer* server);

/* civetweb's callbacks: the request head has been read (begin_request) and
   the connection is about to close (connection_close). */
void NoteRequestHead(struct mg_connection* conn);
void NoteConnectionClosing(const struct mg_connection* conn);

/* mg_read under the body limits: what mg_read returns. A body that stalls is
   cut, and the read then returns 0 or less before the body's end. */
int ReadRequestBody(struct mg_connection* conn, void* buffer, size_t length);
