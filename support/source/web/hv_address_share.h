/*
 * hv_address_share.h - the per-address share of a guarded web server's
 * connections: a connection from an address that already holds its share of
 * open connections (waiting at the gate or in a worker) is refused (reset)
 * the moment it is accepted. One person commonly holds a whole IPv6 /64, so
 * the share counts a /64 as one address. The configured proxy is never
 * refused.
 */
#pragma once

#include "web/hv_connection_guard.h"

struct WebServer;

/* The keys a connection is counted under, from its peer's address. */
bool KeyFromSockaddr(const struct sockaddr* sa, AddressKey* key);
bool KeyFromText(const char* text, AddressKey* key);
/* The share's key (an IPv6 address by its /64) and the worker limits' network
   (IPv4 /24, IPv6 /64) of a whole address. */
AddressKey ShareKeyOf(const AddressKey& peer);
AddressKey NetworkKeyOf(const AddressKey& peer);
void KeyText(const AddressKey& key, char* out, size_t size);

/* The proxy's connections are never counted. */
bool Exempt(const Guard* g, const AddressKey& peer);
/* The share for a new connection: 1 admitted, 0 refused (a log line may be due). */
int Admit(Guard* g, const AddressKey& peer, const AddressKey& share, int64_t now, LogLines* lines);

/* Connections refused so far by the server's share (0 without a guard). */
long ConnectionShareRefusals(WebServer* server);
/* Open connections the guard counts for the address (numeric text; an IPv6
   one with the rest of its /64): those waiting at the gate and those a
   worker holds; the proxy's are not counted. */
int ConnectionShareHeld(WebServer* server, const char* address);
