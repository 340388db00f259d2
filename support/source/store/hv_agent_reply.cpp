// hv_agent_reply.cpp - SupportStore::AddAgentReply: an agent's reply or
// internal note, its files, its effect on status and assignment, its events.
//
// The whole reply is one transaction: the message, its pictures, the ticket
// change and the events commit together or not at all, so a crash or a full
// disk never leaves a reply whose pictures answer 404 or that no event
// announces (the start-up repair could not finish one).  A reply that takes
// an unassigned ticket does so with a guard on the old agent, so another
// connection's assignment is never overwritten.  The connection's sequence
// lock is taken before the transaction, the order every holder of both keeps.
// Its events' AUDIT ticket lines are written once the reply is committed: a
// reply the database took back leaves none.
#include <cstdio>
#include <cstring>

#include "core/hv_log.h"
#include "db/hv_config_cache.h"
#include "db/hv_db_failure.h"
#include "db/hv_support_store.h"
#include "db/hv_write_transaction.h"
#include "platform/hv_kill_point.h"
#include "store/hv_indexer_wake.h"
#include "store/hv_message_insert.h"
#include "store/hv_store_statements.h"
#include "store/hv_store_types.h"
#include "store/hv_ticket_audit_line.h"
#include "store/hv_ticket_event_codes.h"
#include "store/hv_ticket_events.h"
#include "store/hv_ticket_updates.h"

namespace {

struct ScopedTicket {
    QueryRow row;
    ScopedTicket() { ClearQueryRow(&row); }
    ~ScopedTicket() { FreeQueryRowStrings(&row); }
};

struct ScopedAsker {
    AskerRow row;
    ScopedAsker() { ClearAskerRow(&row); }
    ~ScopedAsker() { FreeAskerRowStrings(&row); }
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

// The reply's ticket update; true when the ticket was updated.  It runs inside
// the reply's transaction, where a lost connection ends everything and the
// commit settles it, so nothing here re-reads to learn a lost statement's fate.
bool UpdateTicketForReply(CDBU* connection, const QueryRow* ticket, bool takes, uint32_t statusid, uint32_t newStatus,
                          uint64_t newSid, uint64_t newPrevSid, int64_t now, uint64_t sid, const char* firstname,
                          const char* lastname, const char* email)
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
    int32_t failureClass = 0, retried = 0;
    // The guarded form is never repeated blindly.
    return UpdateWithRetryCString(connection, sql.CStr(), params.get(), takes ? 0 : HV_DB_RETRY_AFTER_LOST,
                                  &failureClass, &retried) > 0;
}

// What the reply did besides its message, for the outputs and the events.
struct ReplyEffects {
    int32_t filesStored = 0;
    bool updated = false;
    bool takes = false;
    uint32_t statusRead = 0;
    uint32_t newStatus = 0;
    // The events stored, whose AUDIT ticket lines wait for the commit; the
    // requester's texts they name (empty when not read).
    int32_t events[3] = {};
    uint64_t eventAgents[3] = {};
    int32_t eventCount = 0;
    ScopedAsker asker;
};

// Records one of the reply's events, its line left until the reply is kept.
void RecordReplyEvent(SupportStore* store, ReplyEffects* effects, int32_t code, const QueryRow* ticket, int64_t now,
                      uint64_t sid, const char* first, const char* last, const char* mail, uint64_t actingSid)
{
    const AskerRow& asker = effects->asker.row;
    if (RecordTicketEventAuditLater(store, code, ticket, now, sid, first, last, mail, asker.firstname.CStr(),
                                    asker.lastname.CStr(), asker.loginemail.CStr(), actingSid) > 0 &&
        effects->eventCount < 3) {
        effects->events[effects->eventCount] = code;
        effects->eventAgents[effects->eventCount++] = sid;
    }
}

void WriteReplyEventLines(SupportStore* store, const ReplyEffects& effects, const QueryRow* ticket, const char* first,
                          const char* last, const char* mail)
{
    const AskerRow& asker = effects.asker.row;
    for (int32_t i = 0; i < effects.eventCount; i++)
        WriteTicketAuditLine(store, effects.events[i], ticket, effects.eventAgents[i], first, last, mail,
                             asker.firstname.CStr(), asker.lastname.CStr(), asker.loginemail.CStr());
}

// The reply's writes after its message: pictures, ticket, events.  As without
// a transaction, a picture, a ticket update or an event that the database
// refuses does not undo the message; the transaction only keeps a crash, or a
// failure after which the database itself rolled back, from leaving part of
// the reply.
void WriteReplyRest(SupportStore* store, QueryRow* ticket, uint64_t mid, uint64_t sid, const char* first,
                    const char* last, const char* mail, bool note, uint32_t statusid, AttachmentPartList* parts,
                    int64_t now, ReplyEffects* effects)
{
    CDBU* connection = store->connection;
    if (parts && parts->count > 0) {
        int32_t stored = store->StoreMessageAttachments(mid, ticket->qid, now, parts, nullptr);
        effects->filesStored = stored > 0 ? stored : 0;
    }
    KillPoint("reply-files");

    ScopedTicket current;
    const int32_t read = store->ReadTicketById(ticket->qid, &current.row);
    if (read == 1) CopyQueryRow(ticket, &current.row);
    effects->statusRead = ticket->statusid;
    effects->takes = !note && ticket->sid == 0;
    const uint64_t newSid = effects->takes ? sid : ticket->sid;
    const uint64_t newPrevSid = effects->takes ? 0 : ticket->prevsid;
    effects->newStatus = statusid != 0 ? statusid : ticket->statusid;
    if (read != 1) {
        effects->updated = false;
    } else if (!note) {
        effects->updated = UpdateTicketForReply(connection, ticket, effects->takes, statusid, effects->newStatus,
                                                newSid, newPrevSid, now, sid, first, last, mail);
        if (effects->updated) {
            ticket->sid = newSid;
            ticket->prevsid = newPrevSid;
            ticket->lastupdated = now;
            ticket->updatertype = UpdaterAgent;
            ticket->updaterid = sid;
            AssignCStringToBuffer(&ticket->updaterfirstname, first);
            AssignCStringToBuffer(&ticket->updaterlastname, last);
            AssignCStringToBuffer(&ticket->updateremail, mail);
        }
    } else if (effects->newStatus == ticket->statusid) {
        effects->updated = true;  // a note changes neither assignment nor stamp
    } else {
        ScopedParamList params;
        ParamListAppendNumber(params.get(), ParamKindUInt32, effects->newStatus);
        ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(ticket->qid));
        int32_t failureClass = 0, retried = 0;
        effects->updated = UpdateWithRetryCString(connection, "UPDATE helvn_s_query SET statusid = ? WHERE qid = ?;",
                                                  params.get(), HV_DB_RETRY_AFTER_LOST, &failureClass, &retried) > 0;
    }
    if (effects->updated) ticket->statusid = effects->newStatus;

    AskerRow* asker = &effects->asker.row;  // not read: the events carry empty requester texts
    if (store->ReadAskerById(asker, connection, ticket->aid) != 1) {
        FreeAskerRowStrings(asker);
        ClearAskerRow(asker);
    }
    RecordReplyEvent(store, effects, note ? TicketEventNoteAdded : TicketEventAgentReplied, ticket, now, sid, first,
                     last, mail, 0);
    if (effects->updated && effects->newStatus != effects->statusRead)
        RecordReplyEvent(store, effects, TicketEventStatusChanged, ticket, now, sid, first, last, mail, 0);
    if (effects->updated && effects->takes)  // he took it himself: no notification
        RecordReplyEvent(store, effects, TicketEventAssigned, ticket, now, sid, first, last, mail, sid);
}

void AuditReplyNotKept(uint64_t qid)
{
    char line[200];
    snprintf(line, sizeof line,
             "AUDIT ticket %llu: an agent reply was not stored - the database refused it and nothing of it was kept",
             static_cast<unsigned long long>(qid));
    WriteLogSinkLine(line);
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
    if (!author.Set(firstname, lastname, email) || !connection) return 0;
    const uint32_t msgtype = note ? 300u : 200u;
    const uint32_t attachcount = parts ? static_cast<uint32_t>(parts->count) : 0;
    MessageFields fields = {ticket->qid, now, msgtype, sid, 1, 0, 4, nullptr, content, plaintext, attachcount};
    const char* first = author.firstname.CStr();
    const char* last = author.lastname.CStr();
    const char* mail = author.email.CStr();

    // The caller's ticket row changes only once the reply is kept.
    ScopedTicket work;
    CopyQueryRow(&work.row, ticket);
    ReplyEffects effects;
    uint64_t mid = 0;
    {
        // Only a transaction of this thread is the caller's; another request
        // thread's is waited for.
        KillPoint("reply-deciding");
        const bool own = !connection->InTransaction();
        KillPoint("reply-decided");
        SequenceLockGuard sequence(connection);
        WriteTransaction tx;
        if (own && BeginWriteTransactionOrAgain(connection, &tx) != 0) {
            AuditReplyNotKept(ticket->qid);
            return 0;
        }
        mid = InsertAuthoredMessage(connection, fields, author, nullptr);
        if (mid == 0) {
            RollbackWriteTransaction(&tx);
            return 0;
        }
        KillPoint("reply-message");
        WriteReplyRest(this, &work.row, mid, sid, first, last, mail, note, statusid, parts, now, &effects);
        KillPoint("reply-events");
        if (own && CommitWriteTransaction(&tx) != 0) {
            // A commit whose answer was lost may have taken effect: the stored
            // message tells (its rows are then whole, committed with it).
            if (tx.commitFailureClass != DBFailureLost ||
                FindCommittedMessage(connection, static_cast<int32_t>(msgtype), ticket->qid, static_cast<uint64_t>(now),
                                     sid, attachcount, plaintext, &mid) != 1) {
                AuditReplyNotKept(ticket->qid);
                return 0;
            }
        }
        if (own) KillPoint("reply-commit");
    }
    WriteReplyEventLines(this, effects, &work.row, first, last, mail);
    CopyQueryRow(ticket, &work.row);
    if (filesStored) *filesStored = effects.filesStored;
    if (ticketUpdated) *ticketUpdated = effects.updated ? 1 : 0;
    WakeSearchIndexer(this);
    return mid;
}
