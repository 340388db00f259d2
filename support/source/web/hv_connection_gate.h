/*
 * hv_connection_gate.h - the gate where a web server's new connections wait
 * for their request outside the worker pool.
 *
 * civetweb hands every accepted connection to a worker thread, which then
 * waits for the request head (and, on a TLS port, the handshake) before any
 * callback of ours runs. A client that opens connections and sends nothing,
 * or sends its request a byte now and then, would hold a worker per
 * connection.
 *
 * The gate takes over civetweb's listening sockets: each of civetweb's
 * listener descriptors is turned into an epoll set of the listening socket
 * and an event counter, which civetweb's master thread polls, and
 * hv_gate_accept supplies the process's accept(). A connection goes to
 * civetweb only once its first bytes hold the whole request head (plain HTTP)
 * or the whole ClientHello (TLS): one whose request is there when it is
 * accepted goes at once, any other waits at the gate (civetweb's epoll set
 * watches it for its bytes, and a thread of ours keeps the time). A
 * connection whose first bytes pause longer than the arrival limit, or take
 * longer than the head's bound in all, is closed, one that sent part of a
 * plain-HTTP head after the 408 page; beyond the waiting bound the oldest
 * waiting one is closed. While connections wait for a worker, the gate's
 * thread accepts every connection too, and among those ready the one whose
 * network holds the fewest connections in the workers goes first, so a flood
 * from a few networks cannot queue ahead of everyone else. When the process
 * runs out of descriptors, the listeners rest for a moment and the oldest
 * waiting connection is closed rather than trying again at once.
 *
 * The share (hv_address_share), the limits in the workers (hv_worker_limits)
 * and the body reader (hv_request_body_reader) work on the gate's state.
 */
#pragma once

#include <stddef.h>

#include "web/hv_connection_limits.h"

struct WebServer;
struct mg_connection;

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

/* civetweb's callbacks: the request head has been read (begin_request) and
   the connection is about to close (connection_close); a connection cut
   before its head could be read is answered the 408 page as it closes. */
void NoteRequestHead(struct mg_connection* conn);
void NoteConnectionClosing(const struct mg_connection* conn);
/* The handler of a request whose body was not read to its end (a cut body,
   a refusal before it) has returned: the connection is the gate's from now
   on (HandOverAnswered), so that civetweb's reading of the rest for its
   request time-out, after every byte the client sends within it, does not
   hold the worker. Called on the worker's thread before civetweb goes on. */
void LetGoAfterAnswer(struct mg_connection* conn);
/* civetweb is about to answer an error of its own: 1 when the connection was
   cut before its head and is answered (or left) by the gate, which replaces
   civetweb's page; 0 otherwise. */
int AnswerCutBeforeHead(const struct mg_connection* conn);
/* The TLS library's news of a connection's socket, on the worker that holds
   it: its handshake begins (the worker's connection until it closes), its
   handshake is done (a cut from now on can be answered), a record's head has
   been read (hv_worker_limits.h counts the body's bytes without them). */
void NoteHandshakeStart(int fd);
void NoteHandshakeDone(int fd);
void NoteTlsRecord(int fd);
/* How the connection of a TLS handshake that failed on this worker ended, as
   far as the gate knows (HV_HANDSHAKE_END_* of hv_tls_failure.h), and its
   client's address into address (empty when unknown). */
int HandshakeEndOf(const struct mg_connection* conn, char* address, size_t size);
