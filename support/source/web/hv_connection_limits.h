/*
 * hv_connection_limits.h - the figures the connection gate holds a web
 * server's connections to: the per-address share, the waiting bound, the
 * time a request head may take, the body limits and the part of the workers
 * long requests may hold. The web server fills them from its settings and
 * the descriptor limit it obtained (hv_web_server.cpp).
 */
#pragma once

enum {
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
    /* An answer a worker has been writing this long, with bytes still
       queued for its client, is a long request (as is a body still arriving). */
    HV_LONG_REQUEST_MS = 1000
};

/* The configured proxy (or none) is never refused nor limited: every client
   behind it shares its address, and it delivers whole requests itself. */
struct ConnectionShareSettings {
    int perAddress = 0;           /* 0: no limit; an IPv6 /64 counts as one address */
    char exemptAddress[64] = {0}; /* numeric address, or empty */
    int arrivalMs = 5000;         /* the head or ClientHello, from the accept */
    int waitingLimit = 4096;      /* connections at the gate; beyond it the oldest waiting one goes */
    int settleMs = 5000;          /* after the hand-over: the rest of a TLS handshake and the head */
    int bodyGraceMs = HV_BODY_GRACE_MS;
    int bodyWindowMs = HV_BODY_WINDOW_MS;
    int bodyFloorBytes = HV_BODY_FLOOR_BYTES; /* a second, on average over the window */
    int bodyStallMs = HV_BODY_STALL_MS;
    /* Long requests (bodies still arriving, answers still being written)
       together hold at most longLimit workers, and one network (IPv4 /24,
       IPv6 /64) at most longShare of them (0: no limit). */
    int longLimit = 0;
    int longShare = 0;
};
