// hv_requester_reply.cpp - a requester's reply: the message, its files, the
// reopening of a finished ticket (or the updater stamp), and its events.
//
// The reopen runs without the sequence lock (mail, portal and REST callers
// are on different connections) and relies on its guard on the old status
// alone; a lost connection is settled by reading the ticket again.
#include <cstdio>

#include "core/hv_log.h"
#include "db/hv_config_cache.h"
#include "db/hv_db_failure.h"
#include "db/hv_support_store.h"
#include "store/hv_attachment_store.h"
#include "store/hv_indexer_wake.h"
#include "store/hv_message_insert.h"
#include "store/hv_store_statements.h"
#include "store/hv_store_types.h"
#include "store/hv_ticket_event_codes.h"
#include "store/hv_ticket_updates.h"

namespace {

enum class ReopenResult {
    NotUpdated,
    Stamp,  // the status moved meanwhile: only the updater stamp
    Reopened,
};

bool IsFinishedStatus(int32_t code)
{
    return code == 600 || code == 700 || code == 800 || code == 850;
}

// The ticket's stored status, or 0 when it cannot be read.
uint32_t StoredStatus(SupportStore* store, uint64_t qid, bool* ok)
{
    QueryRow row;
    ClearQueryRow(&row);
    *ok = store->ReadTicketById(qid, &row) == 1;
    uint32_t status = row.statusid;
    FreeQueryRowStrings(&row);
    return status;
}

// After a read: the new status means the reopen took effect.
ReopenResult SettleByRead(SupportStore* store, uint64_t qid, uint32_t newStatus, ReopenResult otherwise)
{
    bool ok = false;
    uint32_t status = StoredStatus(store, qid, &ok);
    if (!ok) return ReopenResult::NotUpdated;
    return status == newStatus ? ReopenResult::Reopened : otherwise;
}

ReopenResult Reopen(SupportStore* store, uint64_t qid, uint32_t oldStatus, uint32_t newStatus, int64_t now,
                    uint64_t aid, const char* firstname, const char* lastname, const char* email)
{
    const char sql[] = "UPDATE helvn_s_query SET statusid = ?, reopencount = reopencount + 1, lastupdated = ?, "
                       "updatertype = ?, updaterid = ?, updaterfirstname = ?, updaterlastname = ?, updateremail = ? "
                       "WHERE qid = ? AND statusid = ?;";
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt32, newStatus);
    ParamListAppendNumber(params.get(), ParamKindInt64, now);
    ParamListAppendNumber(params.get(), ParamKindInt32, 1);
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(aid));
    ParamListAppendCStr(params.get(), firstname);
    ParamListAppendCStr(params.get(), lastname);
    ParamListAppendCStr(params.get(), email);
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(qid));
    ParamListAppendNumber(params.get(), ParamKindUInt32, oldStatus);
    CDBU* connection = store->connection;
    int32_t failureClass = 0, retried = 0;
    int changed = UpdateWithRetryCString(connection, sql, params.get(), 0, &failureClass, &retried);
    if (changed > 0) return ReopenResult::Reopened;
    if (changed == 0) return ReopenResult::Stamp;
    if (failureClass != DBFailureLost) return ReopenResult::NotUpdated;

    // Lost: never repeat the counter blindly; the stored status decides.
    bool ok = false;
    uint32_t status = StoredStatus(store, qid, &ok);
    if (!ok) return ReopenResult::NotUpdated;
    if (status == newStatus) return ReopenResult::Reopened;
    if (status != oldStatus) return SettleByRead(store, qid, newStatus, ReopenResult::Stamp);
    changed = UpdateWithRetryCString(connection, sql, params.get(), HV_DB_RETRY_NEVER, &failureClass, &retried);
    if (changed > 0) return ReopenResult::Reopened;
    if (changed == 0) return SettleByRead(store, qid, newStatus, ReopenResult::Stamp);
    if (failureClass != DBFailureLost) return ReopenResult::NotUpdated;
    status = StoredStatus(store, qid, &ok);
    if (!ok) return ReopenResult::NotUpdated;
    if (status == newStatus) return ReopenResult::Reopened;
    return status == oldStatus ? ReopenResult::NotUpdated : ReopenResult::Stamp;
}

}  // namespace

int StampTicketUpdater(CDBU* connection, int64_t time, uint64_t aid, const char* firstname, const char* lastname,
                       const char* email, uint64_t qid)
{
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindInt64, time);
    ParamListAppendNumber(params.get(), ParamKindInt32, UpdaterRequester);
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(aid));
    ParamListAppendCStr(params.get(), firstname);
    ParamListAppendCStr(params.get(), lastname);
    ParamListAppendCStr(params.get(), email);
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(qid));
    int32_t failureClass = 0, retried = 0;
    return UpdateWithRetryCString(connection,
                                  "UPDATE helvn_s_query SET lastupdated = ?, updatertype = ?, updaterid = ?, "
                                  "updaterfirstname = ?, updaterlastname = ?, updateremail = ? WHERE qid = ?;",
                                  params.get(), HV_DB_RETRY_AFTER_LOST, &failureClass, &retried);
}

uint64_t StoreRequesterReply(SupportStore* store, QueryRow* ticket, uint64_t aid, const char* firstname,
                             const char* lastname, const char* email, const TextBuffer* content,
                             const TextBuffer* plaintext, int32_t format, AttachmentPartList* parts, uint64_t* outMid,
                             ReplyOutcome* outcome, RequesterReplyResult* result)
{
    RequesterReplyResult unusedResult;
    if (!result) result = &unusedResult;
    *result = {};
    if (outMid) *outMid = 0;
    ReplyOutcome local = {};
    if (!outcome) outcome = &local;
    outcome->ticketupdated = outcome->statuschanged = outcome->reopened = 0;
    outcome->filesstored = outcome->eventrecorded = 0;
    outcome->filesgiven = parts ? parts->count : 0;
    outcome->reason = StoreFailureOther;
    if (!store || !ticket || !plaintext || plaintext->length <= 0 || !firstname || !lastname || !email || !content)
        return 0;

    const int64_t now = CurrentUnixTime();
    result->replytime = now;
    CDBU* connection = store->connection;
    MessageAuthor author;
    if (!author.Set(firstname, lastname, email)) return 0;
    MessageFields fields = {ticket->qid,
                            now,
                            100,
                            aid,
                            2,
                            0,
                            static_cast<uint32_t>(format),
                            nullptr,
                            content,
                            plaintext,
                            static_cast<uint32_t>(outcome->filesgiven)};
    int32_t reason = 0;
    uint64_t mid = InsertAuthoredMessage(connection, fields, author, &reason);
    if (mid == 0) {
        outcome->reason = reason == StoreFailureNone ? StoreFailureOther : reason;
        return 0;
    }

    if (parts) {
        uint64_t lastAttachId = 0;
        for (const AttachmentPartNode* part = parts->first; part; part = part->next) {
            uint64_t newId = 0;
            if (StoreAttachment(store, connection, mid, ticket->qid, now, part, &lastAttachId, &newId) == 1)
                outcome->filesstored++;
        }
    }
    if (outcome->requireallfiles && outcome->filesstored < outcome->filesgiven) {
        if (RemoveIncompleteMessage(connection, mid) == 0) {
            char line[220];
            snprintf(line, sizeof line,
                     "AUDIT ticket %llu: a requester reply could not be removed after an incomplete store - it may "
                     "show without some files",
                     static_cast<unsigned long long>(ticket->qid));
            WriteLogSinkLine(line);
        }
        outcome->reason = StoreFailureFilesMissing;
        return 0;
    }
    if (outMid) *outMid = mid;
    result->mid = mid;

    const uint32_t oldStatus = ticket->statusid;
    uint32_t newStatus = oldStatus;
    const StatusRow* status = store->FindStatusById(oldStatus);
    uint32_t reopenStatus = store->FindStatusIdByCode(900);
    if (status && IsFinishedStatus(status->code) && reopenStatus != 0) newStatus = reopenStatus;
    outcome->statuschanged = newStatus != oldStatus ? 1 : 0;

    ReopenResult change = ReopenResult::Stamp;
    if (outcome->statuschanged)
        change = Reopen(store, ticket->qid, oldStatus, newStatus, now, aid, author.firstname.CStr(),
                        author.lastname.CStr(), author.email.CStr());
    bool updated = change == ReopenResult::Reopened;
    if (change == ReopenResult::Stamp)
        updated = StampTicketUpdater(connection, now, aid, author.firstname.CStr(), author.lastname.CStr(),
                                     author.email.CStr(), ticket->qid) > 0;
    const bool reopened = change == ReopenResult::Reopened;
    if (reopened) {
        ticket->statusid = newStatus;
        ticket->reopencount++;
    }
    if (updated) {
        ticket->lastupdated = now;
        ticket->updatertype = UpdaterRequester;
        ticket->updaterid = aid;
    }
    result->ticketupdated = updated ? 1 : 0;
    result->reopened = reopened ? 1 : 0;
    outcome->ticketupdated = updated ? 1 : 0;
    outcome->reopened = updated && reopened ? 1 : 0;
    outcome->reason = StoreFailureNone;
    return mid;
}

uint64_t SupportStore::AddRequesterReply(QueryRow* ticket, uint64_t aid, const char* firstname, const char* lastname,
                                         const char* email, const TextBuffer* content, const TextBuffer* plaintext,
                                         int32_t format, AttachmentPartList* parts, uint64_t* outMid,
                                         ReplyOutcome* outcome)
{
    ReplyOutcome local = {};
    local.requireallfiles = outcome && outcome->requireallfiles ? 1 : 0;
    RequesterReplyResult result = {};
    uint64_t mid = StoreRequesterReply(this, ticket, aid, firstname, lastname, email, content, plaintext, format, parts,
                                       outMid, &local, &result);
    if (ticket && mid != 0) {
        local.eventrecorded = RecordTicketEvent(TicketEventRequesterReplied, ticket, result.replytime, 0, nullptr,
                                                nullptr, nullptr, firstname, lastname, email, 0) > 0
                                  ? 1
                                  : 0;
        if (result.ticketupdated && result.reopened)
            RecordTicketEvent(TicketEventStatusChanged, ticket, result.replytime, 0, nullptr, nullptr, nullptr,
                              firstname, lastname, email, 0);
    }
    if (mid != 0) WakeSearchIndexer(this);
    if (outcome) *outcome = local;
    return mid;
}
