// hv_held_mail_release.cpp - releasing a held mail and purging old ones.
//
// A release deletes the held row but leaves its files and HTML body for the
// approval or re-hold that still needs them; the in-flight table keeps them
// from the orphan sweep for 900 seconds.  When more than 64 releases fall in
// that window the whole sweep is suspended instead, so no live part is lost.
#include <string>

#include "db/hv_db_failure.h"
#include "db/hv_support_store.h"
#include "platform/hv_clock.h"
#include "store/hv_held_mail.h"
#include "store/hv_store_statements.h"

HeldMailInFlight& HeldMailInFlightTable()
{
    static HeldMailInFlight table;
    return table;
}

namespace {

// Takes the first free or expired slot, or (all live) suspends the sweep.
void RegisterHeldRelease(uint64_t heldid)
{
    HeldMailInFlight& table = HeldMailInFlightTable();
    std::lock_guard<std::mutex> guard(table.lock);
    const int64_t now = WallClockNow();
    for (int32_t i = 0; i < kHeldInFlightSlots; i++) {
        if (!HeldSlotLive(table, i, now)) {
            table.heldid[i] = heldid;
            table.registered[i] = now;
            return;
        }
    }
    if (table.sweepSuspendedUntil < now + kHeldInFlightSeconds) table.sweepSuspendedUntil = now + kHeldInFlightSeconds;
}

}  // namespace

int32_t SupportStore::DeleteHeldMail(uint64_t heldid)
{
    if (heldid == 0) return 0;
    RegisterHeldRelease(heldid);
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(heldid));
    int32_t retriedLost = 0;
    int deleted = RunHeldStatement(connection, true, "DELETE FROM helvn_s_heldmail WHERE heldid = ?;", params.get(),
                                   &retriedLost);
    if (deleted < 0) return -1;
    if (deleted > 0) {
        DeleteHeldMailHtml(connection, heldid);
        return 1;
    }
    if (retriedLost) {  // the lost first attempt may have deleted it
        DeleteHeldMailHtml(connection, heldid);
        return -2;
    }
    return 0;
}

int32_t SupportStore::PurgeHeldMail(int64_t cutoff)
{
    int32_t lost = 0;
    int purged;
    {
        ScopedParamList params;
        ParamListAppendNumber(params.get(), ParamKindInt64, cutoff);
        purged =
            RunHeldStatement(connection, true, "DELETE FROM helvn_s_heldmail WHERE adddate < ?;", params.get(), &lost);
    }
    if (purged < 0) return 0;

    // Held through the sweep: no release may register between the collection
    // of the live ids and the deletes.
    HeldMailInFlight& table = HeldMailInFlightTable();
    std::lock_guard<std::mutex> guard(table.lock);
    const int64_t now = WallClockNow();
    if (table.sweepSuspendedUntil > now && table.sweepSuspendedUntil - now <= kHeldInFlightSeconds) return purged;

    ScopedParamList live;
    int32_t liveCount = 0;
    for (int32_t i = 0; i < kHeldInFlightSlots; i++) {
        if (!HeldSlotLive(table, i, now)) {
            table.heldid[i] = 0;
            table.registered[i] = 0;
            continue;
        }
        ParamListAppendNumber(live.get(), ParamKindUInt64, static_cast<int64_t>(table.heldid[i]));
        liveCount++;
    }
    std::string exclusion;
    if (liveCount > 0) {
        exclusion = " AND heldid NOT IN (?";
        for (int32_t i = 1; i < liveCount; i++) exclusion += ",?";
        exclusion += ")";
    }
    const std::string sweeps[] = {
        "DELETE FROM helvn_s_heldattachblock WHERE haid IN (SELECT haid FROM helvn_s_heldattach WHERE heldid NOT IN "
        "(SELECT heldid FROM helvn_s_heldmail)" +
            exclusion + ");",
        "DELETE FROM helvn_s_heldattach WHERE heldid NOT IN (SELECT heldid FROM helvn_s_heldmail)" + exclusion + ";",
        "DELETE FROM helvn_s_heldmailhtml WHERE heldid NOT IN (SELECT heldid FROM helvn_s_heldmail)" + exclusion + ";",
    };
    for (const std::string& sql : sweeps)
        if (RunHeldStatement(connection, true, sql.c_str(), live.get(), &lost) < 0) return purged;
    RunHeldStatement(connection, true,
                     "DELETE FROM helvn_s_heldattachblock WHERE haid NOT IN (SELECT haid FROM helvn_s_heldattach);",
                     nullptr, &lost);
    return purged;
}
