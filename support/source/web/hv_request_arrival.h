/*
 * hv_request_arrival.h - whether the first bytes of a new connection hold what
 * a request worker needs before it can go on without waiting: on a plain HTTP
 * port the whole request head, on a TLS port the whole ClientHello.
 *
 * The connection gate (hv_connection_gate.cpp) peeks at what has arrived and
 * hands a connection to the web server's workers only once this says so.
 * Bytes that can never become a head or a ClientHello are handed over at once:
 * the web server answers or drops them itself, as it always did.
 */
#pragma once

#include <stddef.h>

enum {
    HV_ARRIVAL_INCOMPLETE = 0, /* keep waiting */
    HV_ARRIVAL_COMPLETE = 1,   /* the head or ClientHello is all there */
    HV_ARRIVAL_FOREIGN = 2     /* not a request or not a TLS handshake: the web server refuses it */
};

/* Bytes the gate looks at: the web server's own limit on a request head
   (16 KB) and room for the largest ClientHello it lets wait. */
enum {
    HV_ARRIVAL_PEEK_BYTES = 16384
};

/* The state of the bytes seen so far; tls selects the ClientHello rule. A
   head or ClientHello that does not end within HV_ARRIVAL_PEEK_BYTES counts
   as foreign. */
int CheckRequestArrival(const unsigned char* bytes, size_t length, int tls);
