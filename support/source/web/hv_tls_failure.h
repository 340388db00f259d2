/*
 * hv_tls_failure.h - the log line of a failed TLS handshake, from what the
 * web library reports of it: "web server: TLS handshake from <address>
 * failed: <reason>", the reason being the TLS library's own reason text,
 * "client closed during the handshake", or "no reason given" where the web
 * library gives none.
 */
#pragma once

#include <stddef.h>

/* What the server knows of how the handshake's connection ended. */
enum {
    HV_HANDSHAKE_END_UNKNOWN = 0,
    HV_HANDSHAKE_END_CUT = 1,        /* the connection gate cut it: its own line says so */
    HV_HANDSHAKE_END_PEER_CLOSED = 2 /* the client closed or reset the connection */
};

/* Whether the web library's message reports a failed TLS handshake. */
bool IsTlsHandshakeFailure(const char* message);
/* The line's text after "web server: " into out, from the message, the
   client's address and how the connection ended: 1 written, 0 nothing to
   write (the gate's cut), -1 not a handshake failure. */
int DescribeTlsHandshakeFailure(const char* message, const char* address, int end, char* out, size_t size);
