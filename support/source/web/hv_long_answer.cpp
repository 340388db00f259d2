/*
 * hv_long_answer.cpp - a download's turn under the share of long requests
 * (see hv_long_answer.h).
 */
#include "web/hv_long_answer.h"

#include <stdio.h>

#include "web/hv_connection_guard.h"

// Decides under g_guardLock whether a large download may begin and books an accepted one in the
// same locked section, so no other request can slip in between the check and the count. Refusals
// are only counted there; their log lines are collected and written once the lock is gone.
bool LongAnswerRefused(const struct mg_connection* conn, uint64_t length)
{
    // With no guard counted, the answer comes without touching the lock.
    if (!conn || length < (uint64_t)HV_LONG_ANSWER_BYTES || g_guardCount.load(std::memory_order_acquire) == 0)
        return false;
    LogLines lines;
    bool refused = false;
    {
        std::lock_guard<std::mutex> hold(g_guardLock);
        Guard* g = GuardOfConnection(conn);
        auto it = g ? HeldOfConnection(g, conn) : std::unordered_map<uint64_t, Held>::iterator();
        if (!g || it == g->held.end() || it->second.exempt) return false;
        Held& h = it->second;
        int64_t now = GuardNowMs();
        const ConnectionShareSettings& s = g->settings;
        int holding = CountOf(g->networkLong, h.network);
        /* Downloads begun since the last look count toward scarcity too: a
           burst of them must not all begin before the next look. */
        bool scarce = g->scarce || (s.longLimit > 0 && (g->longTotal + 1) * 2 > s.longLimit);
        bool full = s.longLimit > 0 && g->longTotal >= s.longLimit;
        // With longLimit 10 and 5 counted, (5 + 1) * 2 = 12 exceeds 10, so a network at longShare
        // is refused; with 4 counted, 10 does not exceed 10 and only g->scarce can make it so. A
        // longShare of 0 switches this test off.
        refused = full || (scarce && s.longShare > 0 && holding >= s.longShare);
        if (full) {
            CountPastLongLimit(g, now, &lines);
        } else if (refused) {
            char what[200];
            snprintf(what, sizeof what,
                     "refused downloads of networks at their share of long requests (%d) while workers were "
                     "scarce, answered 503",
                     s.longShare);
            // A connection whose longAnswerAt is already set passes without being counted a second
            // time.
            CountForLine(g, &g->refusedAnswers, now, what, &lines);
        } else if (h.longAnswerAt == 0) {
            h.longAnswerAt = now;
            g->networkLong[h.network] = holding + 1;
            g->longTotal++;
            h.longCounted = true;
            h.longNow = true;
        }
    }
    WriteLines(lines);
    return refused;
}
