// hv_held_mail.h - what the held-mail operations (SupportStore members) share
// beyond the store: the removal of a held mail's HTML body and the
// process-wide table of held mails released in the last 900 seconds, whose
// parts the orphan sweep must leave alone while an approval or re-hold still
// reads or moves them.
#pragma once

#include <cstdint>
#include <mutex>

#include "db/hv_dbu.h"

inline constexpr int32_t kHeldHtmlLimit = 8388608;
inline constexpr int32_t kHeldInFlightSlots = 64;
inline constexpr int64_t kHeldInFlightSeconds = 900;

struct HeldMailInFlight {
    std::mutex lock;  // guards every field below
    uint64_t heldid[kHeldInFlightSlots] = {};
    int64_t registered[kHeldInFlightSlots] = {};
    int64_t sweepSuspendedUntil = 0;  // orphan sweep skipped until then
};

// The process's one table, made on first use (thread-safe).  Its times come
// from WallClockNow, so a test clock moves them.  Only DeleteHeldMail and
// PurgeHeldMail use it.
HeldMailInFlight& HeldMailInFlightTable();

// A slot is live for 900 s after it was registered (and not more than 900 s
// ahead, after the clock went back); otherwise it may be reused.
inline bool HeldSlotLive(const HeldMailInFlight& table, int32_t slot, int64_t now)
{
    int64_t at = table.registered[slot];
    return table.heldid[slot] != 0 && now - at < kHeldInFlightSeconds && at - now <= kHeldInFlightSeconds;
}

// DELETE of the held mail's HTML body (with the retry rule): 1 when the
// statement ran (a missing row too, and held id 0), 0 when it failed.
int32_t DeleteHeldMailHtml(CDBU* connection, uint64_t heldid);

// Runs a safe-to-repeat DELETE or UPDATE once more after a lost connection or
// (unless the thread's no-retry flag is set) a transient conflict; rows
// changed or negative, *retriedLost 1 when it was repeated after a lost
// connection.
int RunHeldStatement(CDBU* connection, bool isDelete, const char* sql, ParamList* params, int32_t* retriedLost);
