// hv_delivery_queues.cpp - the webhook delivery and agent notification queues
// the workers drain: due lists, guarded claims, saved outcomes and the
// recovery of claims a stopped service abandoned.  Both queues share one state
// machine; the claim statement carries the waiting state in its WHERE clause,
// so of two sweeps listing the same row exactly one wins it.
#include <cstring>

#include "db/hv_db_failure.h"
#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "store/hv_store_statements.h"

namespace {

// A claim abandoned when attempts + 1 reaches this is given up.
constexpr int32_t kQueueAttemptLimit = 6;
// A sweep takes at most this many deliveries. The query itself has no limit, so ListDue reads
// every due row and then trims the list; the rows cut off stay waiting for a later sweep.
constexpr int32_t kDueWebhookRows = 50;
constexpr int32_t kDueNotifyRows = 20;
constexpr int32_t kLastErrorLimit = 624;

// These numbers are stored in wstatus and nstatus. The SQL texts below write waiting and claimed
// as the literals 0 and 1, so changing a value here means changing those statements and the rows
// already stored.
enum QueueState : int32_t {
    QueueWaiting = 0,
    QueueClaimed = 1,
    QueueGivenUp = 3,
};

// What differs between the two queues.
template <class Row> struct QueueOf;
template <> struct QueueOf<WebhookDeliveryRow> {
    // nextattempt has two meanings: for a waiting row it is the time the row becomes due, for a
    // claimed row the deadline after which the claim counts as abandoned. The claim therefore
    // overwrites the due time with its deadline.
    static constexpr const char* kClaim =
        "UPDATE helvn_s_webhookdelivery SET wstatus = 1, nextattempt = ? WHERE wdid = ? AND wstatus = 0;";
    static constexpr const char* kById = " WHERE wdid = ?;";
    // The lowest id comes first, so when ListDue trims the list the oldest entries are the ones
    // kept.
    static constexpr const char* kDue = " WHERE wstatus = 0 AND nextattempt <= ? ORDER BY wdid ASC;";
    static int32_t State(const WebhookDeliveryRow* r) { return r->wstatus; }
    static uint64_t Id(const WebhookDeliveryRow* r) { return r->wdid; }
};
template <> struct QueueOf<AgentNotifyRow> {
    static constexpr const char* kClaim =
        "UPDATE helvn_s_agentnotify SET nstatus = 1, nextattempt = ? WHERE anid = ? AND nstatus = 0;";
    static constexpr const char* kById = " WHERE anid = ?;";
    static constexpr const char* kDue = " WHERE nstatus = 0 AND nextattempt <= ? ORDER BY anid ASC;";
    static int32_t State(const AgentNotifyRow* r) { return r->nstatus; }
    static uint64_t Id(const AgentNotifyRow* r) { return r->anid; }
};

// Frees the rows on every way out of a function, the early error returns included.
template <class Row> struct ScopedRows {
    RowList<typename RowTraits<Row>::Node> list;
    ~ScopedRows() { FreeRowList<Row>(&list); }
};

// The table's select + suffix with one bound 64-bit value; count or -1.
template <class Row>
int32_t SelectQueueRows(CDBU* db, const char* suffix, int32_t kind, int64_t value,
                        RowList<typename RowTraits<Row>::Node>* out)
{
    ScopedTextBuffer sql;
    BuildRowSelectSql(TableDescOf<Row>(), sql.get());
    sql.text.AppendCStr(suffix);
    ScopedParamList params;
    ParamListAppendNumber(params.get(), kind, value);
    return SelectRowsWithRetry<Row>(db, sql.get(), params.get(), out);
}

// A failed read returns 0, just like an empty queue, so a sweep simply finds nothing to do. The
// caller's list is emptied before the read and holds no rows of an earlier sweep.
template <class Row> int32_t ListDue(CDBU* db, RowList<typename RowTraits<Row>::Node>* out, int64_t now, int32_t limit)
{
    if (!out) return 0;
    FreeRowList<Row>(out);
    if (SelectQueueRows<Row>(db, QueueOf<Row>::kDue, ParamKindInt64, now, out) < 0) return 0;
    TrimRowList<Row>(out, limit);
    return out->count;
}

// The first three values equal what Claim returns to its callers, so Claim can pass them on
// unchanged. VerdictStillWaiting is for Claim alone and must not reach a caller, who would take 2
// for a claim won.
enum ClaimVerdict : int32_t {
    VerdictFailed = -1,
    VerdictNotClaimable = 0,
    VerdictHeld = 1,
    VerdictStillWaiting = 2,
};

// After a lost claim statement: did it go through?
template <class Row> int32_t JudgeClaim(CDBU* db, uint64_t id, int64_t deadline)
{
    ScopedRows<Row> rows;
    if (SelectQueueRows<Row>(db, QueueOf<Row>::kById, ParamKindUInt64, static_cast<int64_t>(id), &rows.list) < 0)
        return VerdictFailed;
    const Row* row = rows.list.first;
    // The row was deleted in the meantime, so there is nothing left to send.
    if (!row) return VerdictNotClaimable;
    int32_t state = QueueOf<Row>::State(row);
    // The deadline is the mark by which a claim is recognised as this one. If this call wrote
    // 1000, a claimed row with nextattempt 1000 is held, while one with 1060 was claimed by
    // another sweep and is not claimable.
    if (state == QueueClaimed && row->nextattempt == deadline) return VerdictHeld;
    if (state == QueueWaiting) return VerdictStillWaiting;
    return VerdictNotClaimable;
}

// The guarded claim, repeated only after a transient conflict; rows changed
// or negative, *lost set when the connection was lost.
int32_t RunClaim(CDBU* db, const char* sql, uint64_t id, int64_t deadline, bool* lost)
{
    ScopedParamList params;
    // Bound in the order of the placeholders in kClaim: the new deadline first, then the id.
    ParamListAppendNumber(params.get(), ParamKindInt64, deadline);
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(id));
    int32_t cls = 0, retried = 0;
    int32_t n = UpdateWithRetryCString(db, sql, params.get(), 2, &cls, &retried);
    *lost = n < 0 && cls == DBFailureLost;
    return n;
}

// Returns 1 when the row is claimed for this caller, 0 when it is no longer waiting or is gone,
// and -1 when the claim failed or its outcome stayed unknown. The caller may send only after a 1;
// the other results leave the entry to another sweep.
template <class Row> int32_t Claim(CDBU* db, uint64_t id, int64_t deadline)
{
    bool lost = false;
    int32_t n = RunClaim(db, QueueOf<Row>::kClaim, id, deadline, &lost);
    if (n > 0) return 1;
    if (n == 0) return 0;
    // Only a lost connection leaves it open whether the statement applied. Any other failure is
    // reported without looking at the row.
    if (!lost) return -1;
    // The claim is never repeated blindly: a lost statement may have applied.
    int32_t verdict = JudgeClaim<Row>(db, id, deadline);
    // Held and not claimable are final answers. A row that still waits was not changed by the lost
    // statement, so one more claim is allowed; its WHERE clause still lets another sweep win in
    // between.
    if (verdict != VerdictStillWaiting) return verdict;
    n = RunClaim(db, QueueOf<Row>::kClaim, id, deadline, &lost);
    if (n > 0) return 1;
    if (n == 0) return 0;
    if (!lost) return -1;
    verdict = JudgeClaim<Row>(db, id, deadline);
    // There is no third try. A row still waiting after two lost statements is reported as failed
    // and remains in the queue for a later sweep.
    return verdict == VerdictStillWaiting ? -1 : verdict;
}

// Runs an update that sets absolute values (safe to repeat after a lost
// connection); 1 a row changed, 0 none, -1 failed.
int32_t RunSave(CDBU* db, const char* sql, ParamList* params)
{
    int32_t cls = 0, retried = 0;
    int32_t n = UpdateWithRetryCString(db, sql, params, HV_DB_RETRY_AFTER_LOST, &cls, &retried);
    return n > 0 ? 1 : n == 0 ? 0 : -1;
}

// Binds the failure text cut to 624 bytes on a character boundary; a copy
// that fails stores the empty text.
void AppendLastError(ParamList* params, const char* lasterr)
{
    ScopedTextBuffer cut;
    CopyCStringCut(cut.get(), lasterr, kLastErrorLimit);
    ParamListAppendText(params, cut.get());
}

// An update that adds to attempts: repeated only after a transient conflict.
int32_t RunCounting(CDBU* db, const char* sql, ParamList* params, int32_t* cls)
{
    int32_t retried = 0;
    *cls = 0;
    return UpdateWithRetryCString(db, sql, params, 2, cls, &retried);
}

// Binds the first four placeholders of both give-up updates in their order: state, text, now,
// limit. The test is attempts + 1 >= 6, counting the abandoned attempt: a row with 5 attempts is
// given up and stored with 6, a row with 4 goes back to waiting with 5.
void AppendGiveUpParams(ParamList* params, const char* text, int64_t now)
{
    ParamListAppendNumber(params, ParamKindInt32, QueueGivenUp);
    ParamListAppendCStr(params, text);
    ParamListAppendNumber(params, ParamKindInt64, now);
    ParamListAppendNumber(params, ParamKindInt32, kQueueAttemptLimit);
}

}  // namespace

int32_t SupportStore::ListDueWebhookDeliveries(WebhookDeliveryRowList* out, int64_t now)
{
    return ListDue<WebhookDeliveryRow>(connection, out, now, kDueWebhookRows);
}

int32_t SupportStore::ListDueAgentNotifications(AgentNotifyRowList* out, int64_t now)
{
    return ListDue<AgentNotifyRow>(connection, out, now, kDueNotifyRows);
}

// The deadline has to outlast the send. Once it has passed, RecoverWebhookClaims takes the row for
// abandoned and puts it back to waiting or gives it up, even if the send is still running.
int32_t SupportStore::ClaimWebhookDelivery(uint64_t wdid, int64_t deadline)
{
    return Claim<WebhookDeliveryRow>(connection, wdid, deadline);
}

int32_t SupportStore::ClaimAgentNotification(uint64_t anid, int64_t deadline)
{
    return Claim<AgentNotifyRow>(connection, anid, deadline);
}

// The row is found by its id alone, whatever its state, so the caller should hold the claim.
// attempts is the new total and not an increment, which is what allows RunSave to repeat the
// statement after a lost connection.
int32_t SupportStore::SaveWebhookDeliveryResult(uint64_t wdid, int32_t wstatus, int32_t attempts, int64_t nextattempt,
                                                int32_t lastcode, const char* lasterr)
{
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindInt32, wstatus);
    ParamListAppendNumber(params.get(), ParamKindInt32, attempts);
    ParamListAppendNumber(params.get(), ParamKindInt64, nextattempt);
    ParamListAppendNumber(params.get(), ParamKindInt32, lastcode);
    AppendLastError(params.get(), lasterr);
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(wdid));
    return RunSave(connection,
                   "UPDATE helvn_s_webhookdelivery SET wstatus = ?, attempts = ?, nextattempt = ?, lastcode = ?, "
                   "lasterr = ? WHERE wdid = ?;",
                   params.get());
}

// Works like SaveWebhookDeliveryResult, but a notification has no response code to store.
int32_t SupportStore::SaveAgentNotificationResult(uint64_t anid, int32_t nstatus, int32_t attempts, int64_t nextattempt,
                                                  const char* lasterr)
{
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindInt32, nstatus);
    ParamListAppendNumber(params.get(), ParamKindInt32, attempts);
    ParamListAppendNumber(params.get(), ParamKindInt64, nextattempt);
    AppendLastError(params.get(), lasterr);
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(anid));
    return RunSave(connection,
                   "UPDATE helvn_s_agentnotify SET nstatus = ?, attempts = ?, nextattempt = ?, lasterr = ? "
                   "WHERE anid = ?;",
                   params.get());
}

// Returns how many claims went back to waiting; those given up are counted in givenUp. The give-up
// update has to run first: the second update does not look at the attempt limit and would put the
// exhausted rows back to waiting too.
int32_t SupportStore::RecoverWebhookClaims(int64_t now, int32_t* givenUp)
{
    if (givenUp) *givenUp = 0;
    // The rows to give up are read first, so that a given-up update whose
    // answer was lost can still be counted without running it twice.
    ScopedRows<WebhookDeliveryRow> doomed;
    {
        ScopedTextBuffer sql;
        BuildRowSelectSql(TableDescOf<WebhookDeliveryRow>(), sql.get());
        sql.text.AppendCStr(" WHERE wstatus = 1 AND nextattempt < ? AND attempts + 1 >= ?;");
        ScopedParamList params;
        ParamListAppendNumber(params.get(), ParamKindInt64, now);
        ParamListAppendNumber(params.get(), ParamKindInt32, kQueueAttemptLimit);
        // Nothing has been changed yet, so the abandoned claims are still there for the next call.
        if (SelectRowsWithRetry<WebhookDeliveryRow>(connection, sql.get(), params.get(), &doomed.list) < 0) return 0;
    }
    if (doomed.list.count > 0) {
        ScopedParamList params;
        AppendGiveUpParams(params.get(),
                           "the service stopped while sending this delivery on every attempt (crash or restart "
                           "mid-send) - given up",
                           now);
        int32_t cls = 0;
        int32_t n = RunCounting(connection,
                                "UPDATE helvn_s_webhookdelivery SET wstatus = ?, attempts = attempts + 1, lasterr = ? "
                                "WHERE wstatus = 1 AND nextattempt < ? AND attempts + 1 >= ?;",
                                params.get(), &cls);
        if (n < 0) {
            // Every failure here returns before the second update. Exhausted rows may still be
            // claimed at this point, and that update would send them round again.
            if (cls != DBFailureLost) return 0;
            int32_t counted = 0;
            for (const WebhookDeliveryRowNode* was = doomed.list.first; was; was = was->next) {
                ScopedRows<WebhookDeliveryRow> now_;
                // A row that is gone or cannot be read is left out of the count, which may then be
                // too low but not too high.
                if (SelectQueueRows<WebhookDeliveryRow>(connection, " WHERE wdid = ?;", ParamKindUInt64,
                                                        static_cast<int64_t>(was->wdid), &now_.list) <= 0)
                    continue;
                const WebhookDeliveryRow* row = now_.list.first;
                // Both conditions together show that the lost update reached this row: one read
                // with 5 attempts must now be given up with exactly 6.
                if (row->wstatus == QueueGivenUp && row->attempts == was->attempts + 1) counted++;
            }
            if (givenUp) *givenUp = counted;
            return 0;
        }
        // The update's own count is used rather than the list's, because a row may have changed
        // state since it was read.
        if (givenUp) *givenUp = n;
    }
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindInt64, now);
    int32_t cls = 0;
    // nextattempt keeps the expired deadline. As that lies before now, the row is due at once and
    // the next ListDueWebhookDeliveries can return it.
    int32_t n = RunCounting(connection,
                            "UPDATE helvn_s_webhookdelivery SET wstatus = 0, attempts = attempts + 1 WHERE wstatus = 1 "
                            "AND nextattempt < ?;",
                            params.get(), &cls);
    // A failed update also reads as 0, so the caller cannot tell it from having nothing to
    // recover.
    return n > 0 ? n : 0;
}

// Follows the same two steps as RecoverWebhookClaims but does not read the exhausted rows first.
// When the answer to the give-up update is lost, givenUp therefore stays 0 even if rows were given
// up.
int32_t SupportStore::RecoverAgentNotificationClaims(int64_t now, int32_t* givenUp)
{
    if (givenUp) *givenUp = 0;
    int32_t cls = 0;
    {
        ScopedParamList params;
        AppendGiveUpParams(params.get(),
                           "the service stopped while sending this notification on every attempt (crash or restart "
                           "mid-send) - given up",
                           now);
        int32_t n = RunCounting(connection,
                                "UPDATE helvn_s_agentnotify SET nstatus = ?, attempts = attempts + 1, lasterr = ? "
                                "WHERE nstatus = 1 AND nextattempt < ? AND attempts + 1 >= ?;",
                                params.get(), &cls);
        // Stops before the second update, which would otherwise requeue exhausted notifications
        // that are still claimed.
        if (n < 0) return 0;
        if (givenUp) *givenUp = n;
    }
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindInt64, now);
    int32_t n = RunCounting(connection,
                            "UPDATE helvn_s_agentnotify SET nstatus = 0, attempts = attempts + 1 WHERE nstatus = 1 AND "
                            "nextattempt < ?;",
                            params.get(), &cls);
    return n > 0 ? n : 0;
}

// Returns 1 when found, 0 when there is no such webhook and -1 when it could not be read
// completely. With a null out it only checks that the webhook exists and is readable.
int32_t SupportStore::ReadWebhookById(uint64_t whid, WebhookRow* out)
{
    ScopedRows<WebhookRow> rows;
    ScopedTextBuffer sql;
    BuildRowSelectSql(TableDescOf<WebhookRow>(), sql.get());
    sql.text.AppendCStr(" WHERE whid = ?;");
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(whid));
    if (SelectRowsWithRetry<WebhookRow>(connection, sql.get(), params.get(), &rows.list) < 0) return -1;
    const WebhookRow* row = rows.list.first;
    if (!row) return 0;
    // A url or secret that could not be held in memory is an error, not an empty value to send
    // with.
    if (row->url.Failed() || row->secret.Failed()) return -1;
    if (out) {
        CopyWebhookRow(out, row);
        // The copy allocates again and can fail although the row that was read is intact, so its
        // texts are checked as well.
        if (out->url.Failed() || out->secret.Failed()) return -1;
    }
    return 1;
}
