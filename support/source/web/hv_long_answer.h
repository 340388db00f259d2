/*
 * hv_long_answer.h - whether a download may begin now. While long requests
 * hold every worker they may, or workers are scarce and the client's network
 * already holds its share of long requests (hv_worker_limits.h), a download
 * of HV_LONG_ANSWER_BYTES or more is refused before its head goes out, with
 * 503 and Retry-After, rather than begun and cut short later. One that may
 * begin counts as a long request of its network from that moment, so that
 * downloads asked for at once are counted as they begin.
 */
#pragma once

#include <stdint.h>

struct mg_connection;

/* True when the answer of length bytes must wait: the caller answers 503
   with "Retry-After" HV_BUSY_RETRY_SECONDS and writes nothing of it. */
bool LongAnswerRefused(const struct mg_connection* conn, uint64_t length);
