/*
 * hv_connection_share.h - how many of the web server's request workers one
 * client address may hold.
 *
 * civetweb hands every accepted connection to a worker thread, which waits for
 * the request head (and, on a TLS port, the handshake) before any callback of
 * ours runs. A client that opens connections and sends nothing, or one header
 * line now and then, therefore holds a worker per connection until the head
 * time limit ends, and reconnects. The share caps that: a connection from an
 * address that already holds its share of open connections is refused (reset)
 * the moment it is accepted, before a worker is taken, so the other workers
 * stay free for everyone else.
 *
 * civetweb 1.15 offers no callback between accept and the request head that
 * knows the client's address, so this file supplies the process's accept():
 * civetweb's master thread calls it, it calls accept4() and checks the new
 * connection against the share of the server whose listening port it came in
 * on. Ports of no started WebServer pass untouched.
 *
 * The open connections of an address are kept as (descriptor, socket inode)
 * pairs. Nothing is told when civetweb closes one: an entry counts while its
 * descriptor still names the same socket, checked before any refusal and in a
 * sweep every few thousand connections, so a count can never stay too high.
 */
#pragma once

#include <stdint.h>

struct WebServer;

/* The configured proxy (or none) is never refused: every client behind it
   shares its address, and it delivers whole requests itself. */
struct ConnectionShareSettings {
    int perAddress = 0;           /* 0: no limit */
    char exemptAddress[64] = {0}; /* numeric address, or empty */
};

/* Starts guarding the listening ports of the server's running context (its
   connections are admitted or refused from now on); replaces an earlier guard
   of the same server. 0 done, 1 out of memory. */
int GuardListeningPorts(WebServer* server, const int* ports, int portCount, const ConnectionShareSettings* settings);
/* Stops guarding the server's ports and forgets its table. */
void UnguardListeningPorts(WebServer* server);

/* Connections refused so far by the server's guard (0 without a guard). */
long ConnectionShareRefusals(WebServer* server);
/* Open connections the guard counts for the address (numeric text), after
   dropping the ones that have closed. */
int ConnectionShareHeld(WebServer* server, const char* address);
