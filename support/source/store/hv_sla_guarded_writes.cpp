// hv_sla_guarded_writes.cpp - the SLA state writes that carry their expected
// old value: first response and resolution set once, the next-response clock
// armed once, breach stamps, and the compare-and-set that releases a claimed
// stamp.  After a lost connection the row read back decides.
#include <cstdio>

#include "db/hv_config_cache.h"
#include "db/hv_db_failure.h"
#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "store/hv_sla_state.h"
#include "store/hv_store_statements.h"

namespace {

// What the row read back says about the write.
enum WriteSeen : int32_t {
    WriteUnset = 0,   // the column still holds 0: the write did not happen
    WriteHolds = 1,   // the column holds the written value(s)
    WriteOther = 2,   // another writer's value
    WriteNoRow = 3,   // the row is gone
    WriteUnread = 4,  // the read failed
};

template <class Judge> WriteSeen ReadBack(CDBU* connection, uint64_t slastateid, Judge judge)
{
    SLAStateRow row;
    ClearSLAStateRow(&row);
    const int32_t read = ReadSlaStateRowById(connection, slastateid, &row);
    if (read < 0) return WriteUnread;
    if (read == 0) return WriteNoRow;
    return judge(row);
}

// The guarded first-set and arm: the statement (a transient conflict tried
// once more); after a lost connection the row decides, and a write still
// missing is repeated once without any retry.
template <class Judge>
int32_t RunGuardedSet(CDBU* connection, const char* sql, ParamList* params, uint64_t slastateid, Judge judge)
{
    int32_t failureClass = 0, retried = 0;
    int changed = UpdateWithRetryCString(connection, sql, params, 0, &failureClass, &retried);
    if (changed >= 0) return changed > 0 ? 1 : 0;
    if (failureClass != DBFailureLost) return -1;
    for (int round = 0; round < 2; round++) {
        switch (ReadBack(connection, slastateid, judge)) {
        case WriteUnread: return -1;
        case WriteNoRow:
        case WriteOther: return 0;
        case WriteHolds: return 1;
        case WriteUnset: break;
        }
        if (round == 1) return -1;  // lost twice and still not written
        changed = UpdateWithRetryCString(connection, sql, params, HV_DB_RETRY_NEVER, &failureClass, &retried);
        if (changed >= 0) return changed > 0 ? 1 : 0;
        if (failureClass != DBFailureLost) return -1;
    }
    return -1;
}

WriteSeen JudgeSetOnce(int64_t stored, int64_t value)
{
    if (stored == value) return WriteHolds;
    return stored == 0 ? WriteUnset : WriteOther;
}

int64_t Id(uint64_t id)
{
    return static_cast<int64_t>(id);
}

int64_t StampOf(const SLAStateRow& row, int32_t kind)
{
    switch (kind) {
    case SlaBreachFirstResponse: return row.firstrespbreach;
    case SlaBreachResolution: return row.resolvebreach;
    case SlaBreachNextResponse: return row.nextrespbreach;
    default: return row.statrespbreach;
    }
}

}  // namespace

const char* SlaBreachColumn(int32_t kind)
{
    switch (kind) {
    case SlaBreachFirstResponse: return "firstrespbreach";
    case SlaBreachResolution: return "resolvebreach";
    case SlaBreachNextResponse: return "nextrespbreach";
    case SlaBreachStatusUpdate: return "statrespbreach";
    default: return nullptr;
    }
}

int32_t UpdateSlaFirstResponseAtIfUnset(CDBU* connection, ParamList* params, uint64_t slastateid, int64_t responseTime)
{
    return RunGuardedSet(connection,
                         "UPDATE helvn_s_slastate SET firstrespat = ?, lastcalc = ? WHERE slastateid = ? AND "
                         "firstrespat = 0;",
                         params, slastateid,
                         [&](const SLAStateRow& row) { return JudgeSetOnce(row.firstrespat, responseTime); });
}

int32_t UpdateSlaResolvedAtIfUnset(CDBU* connection, ParamList* params, uint64_t slastateid, int64_t resolvedTime)
{
    return RunGuardedSet(connection,
                         "UPDATE helvn_s_slastate SET resolvedat = ?, lastcalc = ? WHERE slastateid = ? AND "
                         "resolvedat = 0;",
                         params, slastateid,
                         [&](const SLAStateRow& row) { return JudgeSetOnce(row.resolvedat, resolvedTime); });
}

int32_t ArmSlaNextResponseIfDisarmed(CDBU* connection, ParamList* params, uint64_t slastateid, int64_t armed,
                                     int64_t due)
{
    return RunGuardedSet(connection,
                         "UPDATE helvn_s_slastate SET nextresparmed = ?, nextrespdue = ?, lastcalc = ? WHERE "
                         "slastateid = ? AND nextresparmed = 0;",
                         params, slastateid, [&](const SLAStateRow& row) {
                             if (row.nextresparmed == armed && row.nextrespdue == due) return WriteHolds;
                             return row.nextresparmed == 0 ? WriteUnset : WriteOther;
                         });
}

int32_t RecordSlaBreachStamp(CDBU* connection, int32_t kind, uint64_t slastateid, int64_t value, int64_t lastcalc)
{
    const char* column = SlaBreachColumn(kind);
    if (!column) return -1;
    char sql[160];
    snprintf(sql, sizeof sql, "UPDATE helvn_s_slastate SET %s = ?, lastcalc = ? WHERE slastateid = ? AND %s <> ?;",
             column, column);
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, value);
    ParamListAppendNumber(params.get(), ParamKindUInt64, lastcalc);
    ParamListAppendNumber(params.get(), ParamKindUInt64, Id(slastateid));
    ParamListAppendNumber(params.get(), ParamKindUInt64, value);
    // The stamp has no "unset" value: any stamp other than value means the
    // write is still missing.
    return RunGuardedSet(connection, sql, params.get(), slastateid,
                         [&](const SLAStateRow& row) { return StampOf(row, kind) == value ? WriteHolds : WriteUnset; });
}

int32_t SupportStore::SetSlaFirstResponseAt(uint64_t slastateid, int64_t responseTime)
{
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, responseTime);
    ParamListAppendNumber(params.get(), ParamKindUInt64, CurrentUnixTime());
    ParamListAppendNumber(params.get(), ParamKindUInt64, Id(slastateid));
    return UpdateSlaFirstResponseAtIfUnset(connection, params.get(), slastateid, responseTime);
}

int32_t SupportStore::RecordFirstResponseBreach(uint64_t slastateid, int64_t value, int64_t lastcalc)
{
    return RecordSlaBreachStamp(connection, SlaBreachFirstResponse, slastateid, value, lastcalc);
}

int32_t SupportStore::RecordResolutionBreach(uint64_t slastateid, int64_t value, int64_t lastcalc)
{
    return RecordSlaBreachStamp(connection, SlaBreachResolution, slastateid, value, lastcalc);
}

int32_t SupportStore::RecordNextResponseBreach(uint64_t slastateid, int64_t value, int64_t lastcalc)
{
    return RecordSlaBreachStamp(connection, SlaBreachNextResponse, slastateid, value, lastcalc);
}

int32_t SupportStore::RecordStatusUpdateBreach(uint64_t slastateid, int64_t value, int64_t lastcalc)
{
    return RecordSlaBreachStamp(connection, SlaBreachStatusUpdate, slastateid, value, lastcalc);
}

int32_t SupportStore::SwapSlaBreachStamp(uint64_t slastateid, int32_t kind, int64_t expected, int64_t value)
{
    const char* column = SlaBreachColumn(kind);
    if (slastateid == 0 || !column) return -1;
    char sql[120];
    snprintf(sql, sizeof sql, "UPDATE helvn_s_slastate SET %s = ? WHERE slastateid = ? AND %s = ?;", column, column);
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, value);
    ParamListAppendNumber(params.get(), ParamKindUInt64, Id(slastateid));
    ParamListAppendNumber(params.get(), ParamKindUInt64, expected);
    // A lost connection is not repeated: the worker reads the row again on
    // its next sweep.
    int32_t failureClass = 0, retried = 0;
    int changed = UpdateWithRetryCString(connection, sql, params.get(), 0, &failureClass, &retried);
    if (changed < 0) return -1;
    return changed > 0 ? 1 : 0;
}
