/*
 * hv_request_body_reader.h - a handler's reads of a request body under the
 * body limits of the connection gate (hv_worker_limits.h).
 */
#pragma once

#include <stddef.h>

struct mg_connection;

/* mg_read under the body limits: what mg_read returns. A body cut for
   coming too slowly (or for its network's share of long requests) reads as
   -1 before its end, and the client has been answered 408 (503) where its
   socket still takes it; the handler discards what it got and answers
   nothing more. */
int ReadRequestBody(struct mg_connection* conn, void* buffer, size_t length);

/* Whether this worker's request body was read to its end: a new request
   begins with BeginBodyReads; BodyReadToEnd after its handler returned
   (declaredLength: its Content-Length, or -1 for a chunked body). A request
   without a body was read whole. BodyReadsTried: whether its handler read
   at its body at all (a cut body's handler may answer nothing more). */
void BeginBodyReads();
bool BodyReadToEnd(long long declaredLength);
bool BodyReadsTried();
