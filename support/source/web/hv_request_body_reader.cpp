/*
 * hv_request_body_reader.cpp - request body reads under the body limits
 * (see hv_request_body_reader.h).
 */
#include "web/hv_request_body_reader.h"

#include <civetweb.h>
#include <pthread.h>
#include <stdio.h>

#include "web/hv_connection_guard.h"
#include "web/hv_worker_limits.h"

namespace {

enum class Phase {
    Begin,
    End
};

/* NoteRead's word that the read is to be made again, and the least time a
   read that ends with nothing must have waited for that. */
constexpr int kReadAgain = -2;
constexpr int64_t kLongReadMs = 1000;

/* Over TLS a read asks for at most a record's data: civetweb ends a read
   only once all of it is in, and the body's count may run ahead of what the
   reads returned by two records at most (HV_TLS_BODY_SLACK_BYTES). */
constexpr size_t kTlsPiece = 16384;

/* The body of the request this worker serves: what its reads returned, and
   whether one of them found its end (civetweb's 0 after the last byte, or the
   last chunk). */
thread_local unsigned long long t_bodyBytes = 0;
thread_local bool t_bodyEnded = false;
thread_local bool t_bodyReadsTried = false;

/* The connection's body entry before and after a read; the answer owed when
   the body was cut (HV_CUT_*), or -1 while it goes on. The body's first read
   asks for one byte: civetweb returns what came with the head at once, but
   ends a larger read only once all of it is in, and a body whose start came
   with its head has begun, however long the client then pauses. */
int NoteRead(struct mg_connection* conn, Phase phase, int n, size_t* piece, int64_t waitedMs = 0)
{
    std::lock_guard<std::mutex> hold(g_guardLock);
    Guard* g = GuardOfConnection(conn);
    if (!g) return -1;
    auto it = HeldOfConnection(g, conn);
    if (it == g->held.end()) return -1;
    Held& h = it->second;
    if (phase == Phase::Begin) {
        if (!h.bodyStarted) h.holeFromMark = -1;
        if (!h.bodyStarted && *piece > 1) *piece = 1;
        if (h.tls && *piece > kTlsPiece) *piece = kTlsPiece;
        h.bodyStarted = true;
        h.reading = true;
        h.reader = pthread_self();
        return h.cut ? h.cutAnswer : -1;
    }
    h.reading = false;
    if (n > 0) {
        h.bodyRead += (uint64_t)n;
        if (!h.bodyArrived) h.lastProgressMs = h.bodyClockMs;
        h.bodyArrived = true;
    }
    const struct mg_request_info* info = mg_get_request_info(conn);
    bool declared = info && info->content_length >= 0;
    if (h.cut) {
        h.bodyDone = n <= 0 || (declared && h.bodyRead >= (uint64_t)info->content_length);
        return h.cutAnswer;
    }
    /* Nothing before the declared end after a long wait, with the connection
       still open, is civetweb's own time limit on one read: over TLS a record
       that takes longer than that to arrive. The body's limits are the gate's. */
    if (n == 0 && waitedMs >= kLongReadMs && declared && h.bodyRead < (uint64_t)info->content_length) return kReadAgain;
    if (n <= 0 || (declared && h.bodyRead >= (uint64_t)info->content_length)) h.bodyDone = true;
    return -1;
}

}  // namespace

int ReadRequestBody(struct mg_connection* conn, void* buffer, size_t length)
{
    bool guarded = conn && g_guardCount.load(std::memory_order_acquire) > 0 && mg_get_user_connection_data(conn);
    t_bodyReadsTried = true;
    int cut = -1, n = -1;
    do {
        cut = guarded ? NoteRead(conn, Phase::Begin, 0, &length) : -1;
        int64_t began = GuardNowMs();
        n = cut < 0 ? mg_read(conn, buffer, length) : -1;
        if (guarded && cut < 0) cut = NoteRead(conn, Phase::End, n, &length, GuardNowMs() - began);
    } while (cut == kReadAgain);
    if (cut < 0) {
        if (n > 0) t_bodyBytes += (unsigned long long)n;
        if (n == 0) t_bodyEnded = true;
        return n;
    }
    /* A cut body never reads as complete, chunked ones included; its answer
       goes once, written outside the lock. */
    bool answer = false;
    if (cut == HV_CUT_TOO_SLOW || cut == HV_CUT_BUSY) {
        std::lock_guard<std::mutex> hold(g_guardLock);
        Guard* g = GuardOfConnection(conn);
        auto it = g ? HeldOfConnection(g, conn) : std::unordered_map<uint64_t, Held>::iterator();
        if (g && it != g->held.end() && it->second.cutAnswer != HV_CUT_SILENT) {
            it->second.cutAnswer = HV_CUT_SILENT;
            answer = true;
        }
    }
    if (answer && cut == HV_CUT_TOO_SLOW) mg_write(conn, kTooSlowAnswer, kTooSlowAnswerLength);
    if (answer && cut == HV_CUT_BUSY) {
        char busy[320];
        int size = snprintf(busy, sizeof busy,
                            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html; charset=utf-8\r\n"
                            "Cache-Control: no-store\r\nRetry-After: %d\r\nContent-Length: 121\r\nConnection: close"
                            "\r\n\r\n<!DOCTYPE html><html><body><p>The server is busy and did not receive the request. "
                            "Please send it again.</p></body></html>",
                            (int)HV_BUSY_RETRY_SECONDS);
        mg_write(conn, busy, (size_t)size);
    }
    /* The rest of the body is the gate's once the handler returns
       (LetGoAfterAnswer): it never reads as read to its end. */
    return -1;
}

void BeginBodyReads()
{
    t_bodyBytes = 0;
    t_bodyEnded = false;
    t_bodyReadsTried = false;
}

bool BodyReadsTried()
{
    return t_bodyReadsTried;
}

bool BodyReadToEnd(long long declaredLength)
{
    if (t_bodyEnded || declaredLength == 0) return true;
    return declaredLength > 0 && t_bodyBytes >= (unsigned long long)declaredLength;
}
