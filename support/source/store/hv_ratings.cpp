// hv_ratings.cpp - one-time rating invites and the requester's rating of a
// ticket.
//
// The invite and the rating are separate statements: the rating page uses the
// invite first and stores the rating after it.  An invite used whose rating
// then failed is given back (ReleaseRatingInvite) so that a passing failure
// does not cost the requester his rating; a rating that did land refuses the
// retry because the ticket is rated.
#include <cstdio>

#include "core/hv_log.h"
#include "db/hv_config_cache.h"
#include "db/hv_db_failure.h"
#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "store/hv_store_statements.h"
#include "store/hv_ticket_event_codes.h"

namespace {

// Takes and gives back the single use of a rating invite, and stores the rating on the ticket. An
// invite is used through a guarded update that lets one caller win; when the update's answer is
// lost, the row is read again to learn what happened. The rating path checks the ticket, updates
// it, settles a lost answer by reading back and then records the rated event. The two small
// structs free their rows on every return path.
struct ScopedInvites {
    CSATInviteRowList list;
    ~ScopedInvites() { FreeCSATInviteRowList(&list); }
};
struct ScopedTicket {
    QueryRow row;
    ScopedTicket() { ClearQueryRow(&row); }
    ~ScopedTicket() { FreeQueryRowStrings(&row); }
};

int32_t SelectInvites(CDBU* connection, const char* suffix, ParamList* params, CSATInviteRowList* rows)
{
    ScopedTextBuffer sql;
    BuildRowSelectSql(TableDescOf<CSATInviteRow>(), sql.get());
    sql.text.AppendCStr(suffix);
    return SelectRowsWithRetry<CSATInviteRow>(connection, sql.get(), params, rows);
}

// The isused = 0 guard decides a race: of two requests for one invite, the second changes no row
// and gets 0.
const char kUseSql[] = "UPDATE helvn_s_csatinvite SET isused = 1 WHERE inviteid = ? AND isused = 0;";

int RunUse(CDBU* connection, uint64_t inviteid, int32_t mode, int32_t* failureClass)
{
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(inviteid));
    int32_t retried = 0;
    return UpdateWithRetryCString(connection, kUseSql, params.get(), mode, failureClass, &retried);
}

}  // namespace

int32_t SupportStore::FindRatingInviteByToken(const char* token, CSATInviteRow* out)
{
    if (!token || !*token) return 0;
    ScopedParamList params;
    ParamListAppendCStr(params.get(), token);
    ScopedInvites rows;
    if (SelectInvites(connection, " WHERE ratetoken = ? ORDER BY inviteid DESC;", params.get(), &rows.list) <= 0 ||
        !rows.list.first)
        return 0;
    if (out) {
        // The strings out already holds are freed first, so it must come in cleared or filled
        // earlier, not as raw memory.
        FreeCSATInviteRowStrings(out);
        CopyCSATInviteRow(out, rows.list.first);
    }
    return 1;
}

int32_t SupportStore::ReadRatingInviteById(CDBU* db, uint64_t inviteid, int32_t* isused)
{
    if (!db) db = connection;
    if (inviteid == 0) return 0;
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(inviteid));
    ScopedInvites rows;
    int32_t n = SelectInvites(db, " WHERE inviteid = ?;", params.get(), &rows.list);
    if (n < 0) return -1;
    if (n == 0 || !rows.list.first) return 0;
    if (isused) *isused = rows.list.first->isused ? 1 : 0;
    return 1;
}

// Returns 1 when this call used the invite, 0 when it was used already or does not exist, -1 when
// the update failed, and -2 when it cannot be told whether the use was this call's own.
int32_t SupportStore::UseRatingInvite(uint64_t inviteid)
{
    if (inviteid == 0) return 0;
    int32_t failureClass = 0;
    int changed = RunUse(connection, inviteid, 0, &failureClass);
    if (changed >= 0) return changed > 0 ? 1 : 0;
    if (failureClass != DBFailureLost) return -1;
    // The statement may have run: the invite's flag tells.
    int32_t used = 0;
    int32_t read = ReadRatingInviteById(connection, inviteid, &used);
    if (read == 0) return 0;
    // A set flag does not say who set it, this call's lost update or another request, so the
    // answer is -2 and not success.
    if (read < 0 || used) return -2;
    // The flag still read 0, so one more run is due. It must not be repeated unseen: a second run
    // would meet the flag set by the first and report 0.
    changed = RunUse(connection, inviteid, HV_DB_RETRY_NEVER, &failureClass);
    if (changed >= 0) return changed > 0 ? 1 : 0;
    if (failureClass != DBFailureLost) return -1;
    read = ReadRatingInviteById(connection, inviteid, &used);
    if (read == 0) return 0;
    return read < 0 || used ? -2 : -1;
}

int32_t SupportStore::ReleaseRatingInvite(uint64_t inviteid)
{
    if (inviteid == 0) return 0;
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(inviteid));
    int32_t failureClass = 0, retried = 0;
    // Clearing the flag twice ends in the same state, so a repeat after a lost connection does no
    // harm here.
    int changed = UpdateWithRetryCString(connection,
                                         "UPDATE helvn_s_csatinvite SET isused = 0 WHERE inviteid = ? AND isused = 1;",
                                         params.get(), HV_DB_RETRY_AFTER_LOST, &failureClass, &retried);
    return changed < 0 ? -1 : changed > 0 ? 1 : 0;
}

int32_t SupportStore::StoreTicketRating(uint64_t qid, int32_t rating, const char* ratingText, int32_t* reason)
{
    int32_t unused = 0;
    if (!reason) reason = &unused;
    *reason = 0;
    if (qid == 0 || rating < 1 || rating > 10) return 0;
    SequenceLockGuard sequence(connection);
    ScopedTicket ticket;
    int32_t read = ReadTicketById(qid, &ticket.row);
    if (read < 0) {
        *reason = StoreFailureOther;
        return -1;
    }
    // These are refusals, not failures: the ticket is missing, already rated or merged into
    // another, and reason stays 0.
    if (read == 0 || ticket.row.rating != 0 || ticket.row.mergedto != 0) return 0;

    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindInt32, rating);
    ParamListAppendCStr(params.get(), ratingText ? ratingText : "");
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(qid));
    int32_t failureClass = 0, retried = 0;
    int changed =
        UpdateWithRetryCString(connection, "UPDATE helvn_s_query SET rating = ?, ratingtext = ? WHERE qid = ?;",
                               params.get(), HV_DB_RETRY_AFTER_LOST, &failureClass, &retried);
    if (changed == 0) return 0;
    if (changed < 0) {
        // Both classes count: a first run whose answer was lost may have stored the rating even if
        // the repeat failed for another reason.
        if (failureClass != DBFailureLost && retried != DBFailureLost) {
            *reason = failureClass;
            return -1;
        }
        // Whether the rating reached the database: read it back, so that its
        // event is recorded exactly once.
        ScopedTicket back;
        int32_t again = ReadTicketById(qid, &back.row);
        if (again < 0) {
            char line[200];
            snprintf(line, sizeof line,
                     "AUDIT ticket %llu: a requester rating may have been stored but its rating event was not "
                     "recorded - the ticket could not be read back",
                     static_cast<unsigned long long>(qid));
            WriteLogSinkLine(line);
            *reason = StoreFailureUnsettled;
            return -1;
        }
        if (again == 0) return 0;
        if (back.row.rating == 0) {
            *reason = failureClass;
            return -1;
        }
        // With 8 asked for, a stored 8 goes on to the event, while a stored 5 is another rating
        // that stands: 0 is returned and no event recorded.
        if (static_cast<int32_t>(back.row.rating) != rating) return 0;
    }
    // The row was read before the update, so the new values are set by hand for the event to carry
    // them.
    ticket.row.rating = static_cast<uint32_t>(rating);
    ticket.row.ratingtext.Free();
    ticket.row.ratingtext.AppendCStr(ratingText ? ratingText : "");
    RecordTicketEvent(TicketEventRated, &ticket.row, CurrentUnixTime(), 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, 0);
    return 1;
}
