// hv_agent_reply.cpp - SupportStore::AddAgentReply: an agent's reply or
// internal note, its files, its effect on status and assignment, its events.
//
// The message is stored first and stays stored whatever happens to the
// ticket update; a reply that takes an unassigned ticket does so with a
// guard on the old agent, so another connection's assignment is never
// overwritten.
#include <cstring>

#include "db/hv_config_cache.h"
#include "db/hv_db_failure.h"
#include "db/hv_support_store.h"
#include "store/hv_indexer_wake.h"
#include "store/hv_message_insert.h"
#include "store/hv_store_statements.h"
#include "store/hv_store_types.h"
#include "store/hv_ticket_event_codes.h"
#include "store/hv_ticket_updates.h"

namespace {

struct ScopedTicket {
    QueryRow row;
    ScopedTicket() { ClearQueryRow(&row); }
    ~ScopedTicket() { FreeQueryRowStrings(&row); }
};

// The replying agent's values after the status: sid, prevsid, stamp, qid.
void AppendReplyValues(ParamList* params, uint64_t newSid, uint64_t newPrevSid, int64_t now, uint64_t sid,
                       const char* firstname, const char* lastname, const char* email, uint64_t qid)
{
    ParamListAppendNumber(params, ParamKindUInt64, static_cast<int64_t>(newSid));
    ParamListAppendNumber(params, ParamKindUInt64, static_cast<int64_t>(newPrevSid));
    ParamListAppendNumber(params, ParamKindInt64, now);
    ParamListAppendNumber(params, ParamKindInt32, UpdaterAgent);
    ParamListAppendNumber(params, ParamKindUInt64, static_cast<int64_t>(sid));
    ParamListAppendCStr(params, firstname);
    ParamListAppendCStr(params, lastname);
    ParamListAppendCStr(params, email);
    ParamListAppendNumber(params, ParamKindUInt64, static_cast<int64_t>(qid));
}

// After a lost guarded update: 1 it took effect, 0 the ticket is still
// unassigned, -1 anything else (another agent, or the read failed).
int32_t ReplyTookEffect(SupportStore* store, uint64_t qid, uint64_t sid, int64_t now)
{
    ScopedTicket current;
    if (store->ReadTicketById(qid, &current.row) != 1) return -1;
    if (current.row.sid == sid && current.row.lastupdated == now && current.row.updaterid == sid) return 1;
    return current.row.sid == 0 ? 0 : -1;
}

// The reply's ticket update; true when the ticket was updated.
bool UpdateTicketForReply(SupportStore* store, const QueryRow* ticket, bool takes, uint32_t statusid,
                          uint32_t newStatus, uint64_t newSid, uint64_t newPrevSid, int64_t now, uint64_t sid,
                          const char* firstname, const char* lastname, const char* email)
{
    ScopedTextBuffer sql(statusid != 0 ? "UPDATE helvn_s_query SET statusid = ?, sid = ?, prevsid = ?, lastupdated = "
                                         "?, updatertype = ?, updaterid = ?, updaterfirstname = ?, updaterlastname = "
                                         "?, updateremail = ? WHERE qid = ?"
                                       : "UPDATE helvn_s_query SET sid = ?, prevsid = ?, lastupdated = ?, updatertype "
                                         "= ?, updaterid = ?, updaterfirstname = ?, updaterlastname = ?, "
                                         "updateremail = ? WHERE qid = ?");
    sql.text.AppendCStr(takes ? " AND sid = ?;" : ";");
    ScopedParamList params;
    if (statusid != 0) ParamListAppendNumber(params.get(), ParamKindUInt32, newStatus);
    AppendReplyValues(params.get(), newSid, newPrevSid, now, sid, firstname, lastname, email, ticket->qid);
    if (takes) ParamListAppendNumber(params.get(), ParamKindUInt64, 0);
    CDBU* connection = store->connection;
    int32_t failureClass = 0, retried = 0;
    if (!takes)
        return UpdateWithRetryCString(connection, sql.CStr(), params.get(), HV_DB_RETRY_AFTER_LOST, &failureClass,
                                      &retried) > 0;
    // The guarded form is never repeated blindly: after a lost connection the
    // stored ticket tells whether it took effect.
    int changed = UpdateWithRetryCString(connection, sql.CStr(), params.get(), 0, &failureClass, &retried);
    if (changed >= 0) return changed > 0;
    if (failureClass != DBFailureLost) return false;
    int32_t state = ReplyTookEffect(store, ticket->qid, sid, now);
    if (state != 0) return state == 1;
    changed = UpdateWithRetryCString(connection, sql.CStr(), params.get(), HV_DB_RETRY_NEVER, &failureClass, &retried);
    if (changed >= 0) return changed > 0;
    return failureClass == DBFailureLost && ReplyTookEffect(store, ticket->qid, sid, now) == 1;
}

}  // namespace

uint64_t SupportStore::AddAgentReply(QueryRow* ticket, uint64_t sid, const char* firstname, const char* lastname,
                                     const char* email, const TextBuffer* content, const TextBuffer* plaintext,
                                     int32_t isNote, uint32_t statusid, AttachmentPartList* parts, int32_t* filesStored,
                                     int32_t* ticketUpdated)
{
    if (filesStored) *filesStored = 0;
    if (ticketUpdated) *ticketUpdated = 0;
    if (!ticket || sid == 0 || !content || !plaintext || plaintext->length <= 0 || !firstname || !lastname || !email)
        return 0;
    const int64_t now = CurrentUnixTime();
    const bool note = isNote != 0;

    MessageAuthor author;
    if (!author.Set(firstname, lastname, email)) return 0;
    MessageFields fields = {ticket->qid,
                            now,
                            note ? 300u : 200u,
                            sid,
                            1,
                            0,
                            4,
                            nullptr,
                            content,
                            plaintext,
                            parts ? static_cast<uint32_t>(parts->count) : 0};
    uint64_t mid = InsertAuthoredMessage(connection, fields, author, nullptr);
    if (mid == 0) return 0;
    const char* first = author.firstname.CStr();
    const char* last = author.lastname.CStr();
    const char* mail = author.email.CStr();

    if (parts && parts->count > 0) {
        int32_t stored = StoreMessageAttachments(mid, ticket->qid, now, parts, nullptr);
        if (filesStored) *filesStored = stored > 0 ? stored : 0;
    }

    bool updated = false, takes = false;
    uint32_t statusRead = ticket->statusid, newStatus = ticket->statusid;
    {
        SequenceLockGuard sequence(connection);
        ScopedTicket current;
        const int32_t read = ReadTicketById(ticket->qid, &current.row);
        if (read == 1) CopyQueryRow(ticket, &current.row);
        statusRead = ticket->statusid;
        takes = !note && ticket->sid == 0;
        const uint64_t newSid = takes ? sid : ticket->sid;
        const uint64_t newPrevSid = takes ? 0 : ticket->prevsid;
        newStatus = statusid != 0 ? statusid : ticket->statusid;
        if (read != 1) {
            updated = false;
        } else if (!note) {
            updated = UpdateTicketForReply(this, ticket, takes, statusid, newStatus, newSid, newPrevSid, now, sid,
                                           first, last, mail);
            if (updated) {
                ticket->sid = newSid;
                ticket->prevsid = newPrevSid;
                ticket->lastupdated = now;
                ticket->updatertype = UpdaterAgent;
                ticket->updaterid = sid;
                AssignCStringToBuffer(&ticket->updaterfirstname, first);
                AssignCStringToBuffer(&ticket->updaterlastname, last);
                AssignCStringToBuffer(&ticket->updateremail, mail);
            }
        } else if (newStatus == ticket->statusid) {
            updated = true;  // a note changes neither assignment nor stamp
        } else {
            ScopedParamList params;
            ParamListAppendNumber(params.get(), ParamKindUInt32, newStatus);
            ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(ticket->qid));
            int32_t failureClass = 0, retried = 0;
            updated = UpdateWithRetryCString(connection, "UPDATE helvn_s_query SET statusid = ? WHERE qid = ?;",
                                             params.get(), HV_DB_RETRY_AFTER_LOST, &failureClass, &retried) > 0;
        }
    }
    if (ticketUpdated) *ticketUpdated = updated ? 1 : 0;
    if (updated) ticket->statusid = newStatus;

    AskerRow asker;
    ClearAskerRow(&asker);
    if (ReadAskerById(&asker, connection, ticket->aid) != 1) {
        FreeAskerRowStrings(&asker);
        ClearAskerRow(&asker);
    }
    const char* requesterFirst = asker.firstname.CStr();
    const char* requesterLast = asker.lastname.CStr();
    const char* requesterEmail = asker.loginemail.CStr();
    RecordTicketEvent(note ? TicketEventNoteAdded : TicketEventAgentReplied, ticket, now, sid, first, last, mail,
                      requesterFirst, requesterLast, requesterEmail, 0);
    if (updated && newStatus != statusRead)
        RecordTicketEvent(TicketEventStatusChanged, ticket, now, sid, first, last, mail, requesterFirst, requesterLast,
                          requesterEmail, 0);
    if (updated && takes)  // he took it himself: no notification
        RecordTicketEvent(TicketEventAssigned, ticket, now, sid, first, last, mail, requesterFirst, requesterLast,
                          requesterEmail, sid);
    FreeAskerRowStrings(&asker);
    WakeSearchIndexer(this);
    return mid;
}
