// hv_requester_reply.cpp - a requester's reply: the message, its files, the
// reopening of a finished ticket (or the updater stamp), and its events.
//
// The whole reply is one transaction: the message, its files, the ticket
// change and the events (with their webhook deliveries) commit together or
// not at all, so a crash never leaves a reply that no event announces or that
// did not reopen its ticket (the start-up repair could not finish one).  A
// caller that already holds a transaction on the connection (the mail
// intake, which commits the reply with its Message-ID) gets none of its own:
// its commit decides.  The connection's sequence lock is taken before the
// transaction, the order every holder of both keeps.  The reopen is decided
// from the ticket read inside the transaction (its row locked to the end),
// never from the caller's older copy, and carries a guard on the status read,
// so a status another connection set is never overwritten.
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/hv_log.h"
#include "db/hv_config_cache.h"
#include "db/hv_db_failure.h"
#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "db/hv_write_transaction.h"
#include "platform/hv_kill_point.h"
#include "store/hv_attachment_store.h"
#include "store/hv_indexer_wake.h"
#include "store/hv_message_insert.h"
#include "store/hv_store_statements.h"
#include "store/hv_store_types.h"
#include "store/hv_ticket_audit_line.h"
#include "store/hv_ticket_event_codes.h"
#include "store/hv_ticket_events.h"
#include "store/hv_ticket_updates.h"

namespace {

constexpr uint32_t kRequesterMessage = 100;

struct ScopedTicket {
    QueryRow row;
    ScopedTicket() { ClearQueryRow(&row); }
    ~ScopedTicket() { FreeQueryRowStrings(&row); }
};

enum class ReopenResult {
    NotUpdated,
    Stamp,  // the status moved meanwhile: only the updater stamp
    Reopened,
};

bool IsFinishedStatus(int32_t code)
{
    return code == 600 || code == 700 || code == 800 || code == 850;
}

// The guarded reopen, never repeated blindly.  It runs inside the reply's
// transaction, where a lost connection ends the whole reply and the commit
// settles it, so nothing here re-reads to learn a lost statement's fate.
ReopenResult Reopen(CDBU* connection, uint64_t qid, uint32_t oldStatus, uint32_t newStatus, int64_t now, uint64_t aid,
                    const char* firstname, const char* lastname, const char* email)
{
    const char sql[] = "UPDATE helvn_s_query SET statusid = ?, reopencount = reopencount + 1, lastupdated = ?, "
                       "updatertype = ?, updaterid = ?, updaterfirstname = ?, updaterlastname = ?, updateremail = ? "
                       "WHERE qid = ? AND statusid = ?;";
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt32, newStatus);
    ParamListAppendNumber(params.get(), ParamKindInt64, now);
    ParamListAppendNumber(params.get(), ParamKindInt32, UpdaterRequester);
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(aid));
    ParamListAppendCStr(params.get(), firstname);
    ParamListAppendCStr(params.get(), lastname);
    ParamListAppendCStr(params.get(), email);
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(qid));
    ParamListAppendNumber(params.get(), ParamKindUInt32, oldStatus);
    int32_t failureClass = 0, retried = 0;
    int changed = UpdateWithRetryCString(connection, sql, params.get(), 0, &failureClass, &retried);
    if (changed > 0) return ReopenResult::Reopened;
    return changed == 0 ? ReopenResult::Stamp : ReopenResult::NotUpdated;
}

// The ticket read inside the reply's transaction, its row locked until the
// end where a plain read inside a transaction would see an older snapshot
// and wait for no one (MariaDB, SQL Server); on SQLite the transaction's
// write lock already keeps every other writer out. 1 read, 0 not found, -1
// failed.
int32_t ReadTicketLocked(CDBU* connection, uint64_t qid, QueryRow* out)
{
    const int32_t backEnd = connection->GetBackEndType();
    ScopedTextBuffer sql;
    BuildRowSelectSql(TableDescOf<QueryRow>(), sql.get());
    sql.text.AppendCStr(backEnd == DBBackEndMySQL   ? " WHERE qid = ? FOR UPDATE;"
                        : backEnd == DBBackEndMSSQL ? " WITH (UPDLOCK, ROWLOCK) WHERE qid = ?;"
                                                    : " WHERE qid = ?;");
    if (sql.text.Failed()) return -1;
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(qid));
    QueryRowList rows = {};
    int32_t read = SelectQueryRows(connection, sql.get(), params.get(), &rows);
    const QueryRow* found = rows.first;
    if (read >= 0) read = found && found->qid == qid ? 1 : 0;
    if (read == 1) {
        CopyQueryRow(out, found);
        if (found->qtag.Failed() || found->subject.Failed() || out->qtag.Failed() || out->subject.Failed()) read = -1;
    }
    FreeQueryRowList(&rows);
    return read;
}

// Clears what a reply reports, keeping requireallfiles; a refusal until done.
void ResetReplyOutcome(ReplyOutcome* outcome, const AttachmentPartList* parts)
{
    outcome->ticketupdated = outcome->statuschanged = outcome->reopened = 0;
    outcome->filesstored = outcome->eventrecorded = 0;
    outcome->filesgiven = parts ? parts->count : 0;
    outcome->reason = StoreFailureOther;
}

bool ReplyInputMissing(const QueryRow* ticket, const char* firstname, const char* lastname, const char* email,
                       const TextBuffer* content, const TextBuffer* plaintext)
{
    return !ticket || !plaintext || plaintext->length <= 0 || !firstname || !lastname || !email || !content;
}

// What a reply stores, as its callers give it.
struct ReplyInput {
    uint64_t aid;
    const char* firstname;
    const char* lastname;
    const char* email;
    const TextBuffer* content;
    const TextBuffer* plaintext;
    int32_t format;
    AttachmentPartList* parts;
};

enum class RunResult {
    Kept,
    Refused,    // the input, or a required file: reason says which
    Failed,     // the database kept nothing of it
    Unsettled,  // the commit's answer was lost and the check failed
};

// The events a run recorded, whose AUDIT ticket lines wait until it is kept.
struct RecordedEvents {
    bool replied = false;
    bool reopened = false;
};

// Records one of the reply's events as the pipeline does, its line left for
// later; true when the event row was stored.
bool RecordEvent(SupportStore* store, int32_t code, const QueryRow* ticket, const ReplyInput& in, int64_t time)
{
    return RecordTicketEventAuditLater(store, code, ticket, time, 0, nullptr, nullptr, nullptr, in.firstname,
                                       in.lastname, in.email, 0) > 0;
}

void WriteEventLines(SupportStore* store, const RecordedEvents& events, const QueryRow* ticket, const ReplyInput& in)
{
    if (events.replied)
        WriteTicketAuditLine(store, TicketEventRequesterReplied, ticket, 0, "", "", "", in.firstname, in.lastname,
                             in.email);
    if (events.reopened)
        WriteTicketAuditLine(store, TicketEventStatusChanged, ticket, 0, "", "", "", in.firstname, in.lastname,
                             in.email);
}

// One run of the reply: in a transaction of its own, or in the caller's.
// *again: the class of the failure after which the whole may run once more
// (nothing of this run is stored), else 0.
RunResult RunReplyOnce(SupportStore* store, QueryRow* work, const ReplyInput& in, ReplyOutcome* outcome,
                       RecordedEvents* events, uint64_t* mid, int32_t* again)
{
    *mid = 0;
    *again = 0;
    *events = {};
    CDBU* connection = store->connection;
    // Only a transaction of this thread is the caller's; another request
    // thread's is waited for.
    KillPoint("requester-deciding");
    const bool own = !connection->InTransaction();
    KillPoint("requester-decided");
    SequenceLockGuard sequence(connection);
    WriteTransaction tx;
    if (own && BeginWriteTransaction(connection, &tx) != 0) {
        // Nothing ran: like a lost connection, the whole may run once more.
        const int32_t failureClass = ClassifyDBFailure(connection);
        outcome->reason = StoreReasonOfFailureClass(failureClass);
        *again = failureClass == DBFailureTransient ? DBFailureTransient : DBFailureLost;
        return RunResult::Failed;
    }
    RequesterReplyResult result = {};
    uint64_t stored = StoreRequesterReply(store, work, in.aid, in.firstname, in.lastname, in.email, in.content,
                                          in.plaintext, in.format, in.parts, nullptr, outcome, &result);
    if (stored != 0) {
        events->replied = RecordEvent(store, TicketEventRequesterReplied, work, in, result.replytime);
        outcome->eventrecorded = events->replied ? 1 : 0;
        events->reopened = result.ticketupdated && result.reopened &&
                           RecordEvent(store, TicketEventStatusChanged, work, in, result.replytime);
        KillPoint("requester-events");
    }
    if (!own) {
        *mid = stored;
        return stored != 0 ? RunResult::Kept : RunResult::Refused;
    }

    // A lost connection, a deadlock or a full SQLite file ended the
    // transaction inside: the database took the whole run back.
    const bool ended = connection->transactionLost != 0;
    if (stored == 0 || ended) {
        if (stored != 0) outcome->reason = StoreFailureOther;
        RollbackWriteTransaction(&tx);
        if (!ended) return RunResult::Refused;
        *again = outcome->reason == StoreFailureTransient ? DBFailureTransient : DBFailureLost;
        return RunResult::Failed;
    }
    if (CommitWriteTransaction(&tx) == 0) {
        KillPoint("requester-commit");
        *mid = stored;
        return RunResult::Kept;
    }
    if (tx.commitFailureClass != DBFailureLost) {
        outcome->reason = StoreReasonOfFailureClass(tx.commitFailureClass);
        *again = tx.commitFailureClass == DBFailureTransient ? DBFailureTransient : 0;
        return RunResult::Failed;
    }
    const int32_t found =
        FindCommittedMessage(connection, kRequesterMessage, work->qid, static_cast<uint64_t>(result.replytime), in.aid,
                             static_cast<uint32_t>(outcome->filesgiven), in.plaintext, mid);
    if (found == 1) {
        KillPoint("requester-commit");
        return RunResult::Kept;
    }
    if (found < 0) {
        outcome->reason = StoreFailureUnsettled;
        return RunResult::Unsettled;
    }
    outcome->reason = StoreFailureLost;
    *again = DBFailureLost;  // not stored: it may run again
    return RunResult::Failed;
}

void AuditReplyNotKept(uint64_t qid, RunResult why)
{
    char line[200];
    snprintf(line, sizeof line,
             why == RunResult::Unsettled
                 ? "AUDIT ticket %llu: a requester reply may have been stored - the commit's answer was lost and the "
                   "check failed"
                 : "AUDIT ticket %llu: a requester reply was not stored - the database refused it and nothing of it "
                   "was kept",
             static_cast<unsigned long long>(qid));
    WriteLogSinkLine(line);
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
    ResetReplyOutcome(outcome, parts);
    if (!store || ReplyInputMissing(ticket, firstname, lastname, email, content, plaintext)) return 0;

    const int64_t now = CurrentUnixTime();
    result->replytime = now;
    CDBU* connection = store->connection;
    MessageAuthor author;
    if (!author.Set(firstname, lastname, email)) return 0;
    MessageFields fields = {ticket->qid,
                            now,
                            kRequesterMessage,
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
    KillPoint("requester-message");

    if (parts) {
        uint64_t lastAttachId = 0;
        for (const AttachmentPartNode* part = parts->first; part; part = part->next) {
            uint64_t newId = 0;
            if (StoreAttachment(store, connection, mid, ticket->qid, now, part, &lastAttachId, &newId) == 1)
                outcome->filesstored++;
        }
    }
    KillPoint("requester-files");
    if (outcome->requireallfiles && outcome->filesstored < outcome->filesgiven) {
        // Inside a transaction the caller's rollback takes the message whatever
        // these deletes do.
        if (RemoveIncompleteMessage(connection, mid) == 0 && !connection->InTransaction()) {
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

    // The reopen and the events are decided from the ticket as it stands in
    // this transaction, not as the caller read it: an agent's close that
    // committed since then is reopened, and a twin reply's reopen is not
    // tried again. The row stays locked until the commit, so no change lands
    // between this read and the reply's own update.
    ScopedTicket current;
    const int32_t read = ReadTicketLocked(connection, ticket->qid, &current.row);
    if (read != 1) {
        // Not found or not read: the ticket is left as it is, and the caller
        // told that it was not updated.
        outcome->reason = StoreFailureNone;
        return mid;
    }
    CopyQueryRow(ticket, &current.row);
    const uint32_t oldStatus = ticket->statusid;
    uint32_t newStatus = oldStatus;
    const StatusRow* status = store->FindStatusById(oldStatus);
    uint32_t reopenStatus = store->FindStatusIdByCode(900);
    if (status && IsFinishedStatus(status->code) && reopenStatus != 0) newStatus = reopenStatus;
    outcome->statuschanged = newStatus != oldStatus ? 1 : 0;

    ReopenResult change = ReopenResult::Stamp;
    if (outcome->statuschanged)
        change = Reopen(connection, ticket->qid, oldStatus, newStatus, now, aid, author.firstname.CStr(),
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

uint64_t CommitRequesterReply(SupportStore* store, QueryRow* ticket, uint64_t aid, const char* firstname,
                              const char* lastname, const char* email, const TextBuffer* content,
                              const TextBuffer* plaintext, int32_t format, AttachmentPartList* parts, uint64_t* outMid,
                              ReplyOutcome* outcome)
{
    ReplyOutcome local = {};
    if (!outcome) outcome = &local;
    if (outMid) *outMid = 0;
    ResetReplyOutcome(outcome, parts);
    if (!store || !store->connection || ReplyInputMissing(ticket, firstname, lastname, email, content, plaintext))
        return 0;
    const ReplyInput in = {aid, firstname, lastname, email, content, plaintext, format, parts};
    CDBU* connection = store->connection;
    // A caller that must not repeat (it answers for its own retries) gets one run.
    const bool mayRunAgain = GetDBThreadState()->noRetry == 0;
    const bool own = !connection->InTransaction();

    // The caller's ticket row changes only once the reply is kept.
    ScopedTicket work;
    RecordedEvents events;
    uint64_t mid = 0;
    int32_t again = 0, firstFailure = 0;
    RunResult run = RunResult::Failed;
    for (int attempt = 0; attempt < 2; attempt++) {
        CopyQueryRow(&work.row, ticket);
        run = RunReplyOnce(store, &work.row, in, outcome, &events, &mid, &again);
        if (run != RunResult::Failed || again == 0 || !mayRunAgain || attempt == 1) break;
        firstFailure = again;
        // A lost connection runs again at once; a conflict after the jitter,
        // except on SQLite, whose busy timeout has already waited.
        if (again == DBFailureTransient && connection->GetBackEndType() != DBBackEndSQLite)
            std::this_thread::sleep_for(std::chrono::milliseconds(DBRetryJitterMs()));
    }
    if (run == RunResult::Refused) return 0;
    if (run != RunResult::Kept) {
        // Nothing of the run stands: only why it failed is told.
        const int32_t reason = outcome->reason;
        ResetReplyOutcome(outcome, parts);
        outcome->reason = reason;
        if (own) AuditReplyNotKept(ticket->qid, run);
        return 0;
    }
    if (firstFailure != 0) LogDBRetrySucceeded("insert", firstFailure);
    WriteEventLines(store, events, &work.row, in);
    CopyQueryRow(ticket, &work.row);
    if (outMid) *outMid = mid;
    WakeSearchIndexer(store);
    return mid;
}

uint64_t SupportStore::AddRequesterReply(QueryRow* ticket, uint64_t aid, const char* firstname, const char* lastname,
                                         const char* email, const TextBuffer* content, const TextBuffer* plaintext,
                                         int32_t format, AttachmentPartList* parts, uint64_t* outMid,
                                         ReplyOutcome* outcome)
{
    ReplyOutcome local = {};
    local.requireallfiles = outcome && outcome->requireallfiles ? 1 : 0;
    uint64_t mid = CommitRequesterReply(this, ticket, aid, firstname, lastname, email, content, plaintext, format,
                                        parts, outMid, &local);
    if (outcome) *outcome = local;
    return mid;
}
