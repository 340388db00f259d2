/*
 * hv_request_body_reader.cpp - request body reads under the body limits
 * (see hv_request_body_reader.h).
 */
#include "web/hv_request_body_reader.h"

#include <civetweb.h>

#include "web/hv_connection_guard.h"
#include "web/hv_worker_limits.h"

namespace {

const char kTooSlow[] =
    "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
    "Content-Length: 119\r\nConnection: close\r\n\r\n"
    "<!DOCTYPE html><html><body><p>The request came too slowly and was not received. Please send it again.</p>"
    "</body></html>";
const char kBusy[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
    "Retry-After: 10\r\nContent-Length: 121\r\nConnection: close\r\n\r\n"
    "<!DOCTYPE html><html><body><p>The server is busy and did not receive the request. Please send it again.</p>"
    "</body></html>";

enum class Phase {
    Begin,
    End
};

/* The connection's body entry before and after a read; the answer owed when
   the body was cut (HV_CUT_*), or -1 while it goes on. Before a read, *piece
   becomes the most it may ask for: civetweb's read returns only once all of
   it is in, and over TLS the body's rate is judged by what the reads return,
   so a piece is never more than the rate window's bytes. */
int NoteRead(struct mg_connection* conn, Phase phase, int n, size_t* piece)
{
    std::lock_guard<std::mutex> hold(g_guardLock);
    Guard* g = GuardOfConnection(conn);
    if (!g) return -1;
    auto it = HeldOfConnection(g, conn);
    if (it == g->held.end()) return -1;
    Held& h = it->second;
    if (phase == Phase::Begin) {
        size_t window = (size_t)g->settings.bodyFloorBytes * (size_t)(g->settings.bodyWindowMs / 1000);
        if (window > 0 && *piece > window) *piece = window;
        h.bodyStarted = true;
        h.reading = true;
        return h.cut ? h.cutAnswer : -1;
    }
    h.reading = false;
    if (n > 0) {
        h.bodyRead += (uint64_t)n;
        if (!h.bodyArrived) h.lastProgressMs = h.bodyClockMs;
        h.bodyArrived = true;
    }
    const struct mg_request_info* info = mg_get_request_info(conn);
    if (n <= 0 || (info && info->content_length >= 0 && h.bodyRead >= (uint64_t)info->content_length))
        h.bodyDone = true;
    return h.cut ? h.cutAnswer : -1;
}

}  // namespace

int ReadRequestBody(struct mg_connection* conn, void* buffer, size_t length)
{
    bool guarded = conn && g_guardCount.load(std::memory_order_acquire) > 0 && mg_get_user_connection_data(conn);
    int cut = guarded ? NoteRead(conn, Phase::Begin, 0, &length) : -1;
    int n = cut < 0 ? mg_read(conn, buffer, length) : -1;
    if (guarded && cut < 0) cut = NoteRead(conn, Phase::End, n, &length);
    if (cut < 0) return n;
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
    if (answer && cut == HV_CUT_TOO_SLOW) mg_write(conn, kTooSlow, sizeof kTooSlow - 1);
    if (answer && cut == HV_CUT_BUSY) mg_write(conn, kBusy, sizeof kBusy - 1);
    return -1;
}
