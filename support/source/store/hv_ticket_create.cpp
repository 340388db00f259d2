// hv_ticket_create.cpp - SupportStore::CreateTicket: requester, ticket, number,
// first message, custom-field values, files and the ticket-created event.
//
// No transaction spans the steps: a ticket that fails after its row exists is
// deleted again with every row of it, and only a numbered ticket with its
// first message is ever left in place.  A requester, once made, is kept.  A
// creation under way is marked, so that the start-up repair
// (hv_incomplete_writes.h) settles exactly what a crash cut short and nothing
// else: the ticket row has no number yet, and the number comes with the
// creating flag, which ends in one transaction with the created event and the
// deliveries it queues; the event's AUDIT ticket line follows its commit.  A
// finish that cannot begin its transaction writes nothing more: the flag
// stays, and the next start records the event.
#include "store/hv_ticket_create.h"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/hv_log.h"
#include "db/hv_config_cache.h"
#include "db/hv_db_failure.h"
#include "db/hv_param_builders.h"
#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "db/hv_write_transaction.h"
#include "platform/hv_kill_point.h"
#include "store/hv_attachment_store.h"
#include "store/hv_indexer_wake.h"
#include "store/hv_sla_policy.h"
#include "store/hv_store_statements.h"
#include "store/hv_store_types.h"
#include "store/hv_ticket_audit_line.h"
#include "store/hv_ticket_event_codes.h"
#include "store/hv_ticket_events.h"
#include "store/hv_ticket_tag.h"

namespace {

// Turns one request into a stored ticket, step by step, and takes the ticket away again when a
// step it cannot do without fails. CreateTicket finds or makes the requester while holding this
// mutex, inserts the ticket, numbers it, adds message, fields and files, and leaves the created
// event to FinishTicketCreation. Failures of contact rows, custom fields and optional files are
// merely counted in the StoreOutcome the caller gets back. The order matters: later rows need the
// ids of earlier ones, and the creating flag may end only after the files are settled.
std::recursive_mutex gRequesterLock;
// Running total of the time CreateTicket calls spent blocked on gRequesterLock. Relaxed access is
// enough because no other data is published through this counter.
std::atomic<uint64_t> gRequesterWaitNs{0};

// Frees the list on each return path of FindOrCreateRequester, so an id has to be copied out of
// the rows before the function ends.
struct ScopedAskers {
    AskerRowList list;
    ~ScopedAskers() { FreeAskerRowList(&list); }
};

// The id travels as a signed 64-bit value with the same bits, and the parameter kind marks it as
// unsigned, so ids above the signed range keep their value.
bool AppendId(ParamList* params, uint64_t id)
{
    return ParamListAppendNumber(params, ParamKindUInt64, static_cast<int64_t>(id)) != nullptr;
}

bool AppendText(ParamList* params, const TextBuffer* text)
{
    return ParamListAppendText(params, text) != nullptr;
}

// A view of text that reads as empty when it is missing; never freed.
TextBuffer ViewOrEmpty(const TextBuffer* text)
{
    TextBuffer view = {};
    // Copies the struct, not the bytes: the view is valid only while the request's own text lives.
    if (text) view = *text;
    return view;
}

// The texts of the request that CreateTicket keeps, cut and lower-cased.
struct CreateTexts {
    // Owner of the bytes that the requester, ticket, message and snapshot rows borrow, so it must
    // outlive them; CreateTicket declares it ahead of those rows.
    ScopedTextBuffer firstname, lastname, subject, email;
};

// Finds the requester by lower-case login e-mail or makes it with its contact
// rows.  The requester's id, or 0 with *reason.
uint64_t FindOrCreateRequester(CDBU* connection, const NewTicketRequest* request, CreateTexts* texts, int64_t now,
                               StoreOutcome* outcome)
{
    ScopedTextBuffer select;
    BuildRowSelectSql(TableDescOf<AskerRow>(), select.get());
    // Should several requesters share the address, the ascending order makes the one with the
    // lowest id win, so repeated requests settle on the same requester.
    select.text.AppendCStr(" WHERE loginemail = ? ORDER BY aid ASC;");
    ScopedParamList params;
    ScopedAskers found;
    if (select.text.Failed() || !AppendText(params.get(), texts->email.get())) {
        outcome->reason = StoreFailureOther;
        return 0;
    }
    // A failed read must not pass for "no such requester", or the code below would insert a second
    // one for an address that already exists.
    if (SelectRowsWithRetry<AskerRow>(connection, select.get(), params.get(), &found.list) < 0) {
        outcome->reason = StoreReasonOfFailureClass(ClassifyDBFailure(connection));
        return 0;
    }
    if (found.list.first) return found.list.first->aid;  // an existing requester is never changed

    AskerRow asker;
    ClearAskerRow(&asker);
    asker.adddate = now;
    asker.firstname = texts->firstname.text;  // borrowed: the row is not freed
    asker.lastname = texts->lastname.text;
    asker.loginemail = texts->email.text;
    ScopedParamList recheck;
    // The recheck text and its parameter pick out the row this insert would have made, so that an
    // insert whose answer was lost can be settled by reading. The address suffices as the key
    // because the lookup above has just found no row with it.
    AppendText(recheck.get(), texts->email.get());
    uint64_t aid = InsertRowWithRecheck<AskerRow>(connection, &asker, &BuildAskerRowInsertParams,
                                                  " WHERE loginemail = ? ORDER BY aid DESC;", recheck.get(),
                                                  &RecheckAskerRow, &outcome->reason);
    // The insert has already put its failure reason into the outcome, which CreateTicket passes to
    // its fail helper.
    if (aid == 0) return 0;

    // Contact rows: each failure only counts.
    TextBuffer emailAddress = ViewOrEmpty(request->loginemail);
    AskerEmailRow email;
    ClearAskerEmailRow(&email);
    email.aid = aid;
    email.adddate = now;
    email.isdefault = 1;
    // The contact row keeps the address as the request spelled it, whereas the requester's
    // loginemail holds the lower-cased form used for lookups.
    email.emailaddr = emailAddress;
    ScopedParamList emailRecheck;
    AppendId(emailRecheck.get(), aid);
    AppendText(emailRecheck.get(), &emailAddress);
    // Takes the reasons of failed contact inserts, so that they do not overwrite outcome->reason;
    // the requester exists by now and its id is returned regardless.
    int32_t ignored = 0;
    if (InsertRowWithRecheck<AskerEmailRow>(connection, &email, &BuildInsertParamsOf<AskerEmailRow>,
                                            " WHERE aid = ? AND emailaddr = ? ORDER BY aemid DESC;", emailRecheck.get(),
                                            &RecheckAskerEmailRow, &ignored) == 0)
        outcome->contactfailed++;

    // Phone and address are optional: a null or empty one is skipped and does not count as a
    // contact failure.
    if (request->phone && request->phone->length > 0) {
        AskerPhoneRow phone;
        ClearAskerPhoneRow(&phone);
        phone.aid = aid;
        phone.adddate = now;
        phone.isdefault = 1;
        phone.phonenum = *request->phone;
        ScopedParamList phoneRecheck;
        AppendId(phoneRecheck.get(), aid);
        AppendText(phoneRecheck.get(), request->phone);
        // The phone table has the e-mail table's layout: one check reads both.
        if (InsertRowWithRecheck<AskerPhoneRow>(connection, &phone, &BuildInsertParamsOf<AskerPhoneRow>,
                                                " WHERE aid = ? AND phonenum = ? ORDER BY aphid DESC;",
                                                phoneRecheck.get(), &RecheckAskerEmailRow, &ignored) == 0)
            outcome->contactfailed++;
    }
    if (request->address && request->address->length > 0) {
        AskerResidenceRow residence;
        ClearAskerResidenceRow(&residence);
        residence.aid = aid;
        residence.adddate = now;
        residence.fulladdr = *request->address;
        ScopedParamList residenceRecheck;
        AppendId(residenceRecheck.get(), aid);
        AppendText(residenceRecheck.get(), request->address);
        if (InsertRowWithRecheck<AskerResidenceRow>(connection, &residence, &BuildAskerResidenceRowInsertParams,
                                                    " WHERE aid = ? AND fulladdr = ? ORDER BY aresid DESC;",
                                                    residenceRecheck.get(), &RecheckAskerResidenceRow, &ignored) == 0)
            outcome->contactfailed++;
    }
    return aid;
}

// Removes a ticket whose creation failed; the AUDIT line when that fails too.
void DropIncompleteTicket(CDBU* connection, uint64_t qid)
{
    if (RemoveIncompleteTicket(connection, qid) == 0) AuditIncompleteTicket(qid);
}

}  // namespace

// Being recursive, the mutex lets a thread that already holds it call CreateTicket without
// blocking itself. Such a caller must have taken the connection's sequence lock first, to keep the
// order used there.
std::recursive_mutex& RequesterLock()
{
    return gRequesterLock;
}

uint64_t RequesterLockWaitNanoseconds()
{
    return gRequesterWaitNs.load(std::memory_order_relaxed);
}

// Deletes from the leaves up. The attachment blocks go first because they are found through the
// attachment rows, and the ticket row goes last, so after a failure midway it is still there and
// the call can be repeated with the same qid. Answers 1 when the deletes went through, 0 at the
// first that failed; a qid of 0 has nothing to remove and answers 1.
int32_t RemoveIncompleteTicket(CDBU* connection, uint64_t qid)
{
    if (qid == 0) return 1;
    static const char* const kDeletes[] = {
        "DELETE FROM helvn_s_attachmentblock WHERE attachid IN (SELECT attachid FROM helvn_s_attachment WHERE qid = "
        "?);",
        "DELETE FROM helvn_s_attachment WHERE qid = ?;",
        "DELETE FROM helvn_s_query_cfield WHERE queryid = ?;",
        "DELETE FROM helvn_s_message WHERE qid = ?;",
        "DELETE FROM helvn_s_query WHERE qid = ?;",
    };
    for (const char* sql : kDeletes) {
        ScopedParamList params;
        // Only a negative answer is a failure: a ticket without files or custom fields deletes 0
        // rows in those tables and the loop goes on.
        if (!AppendId(params.get(), qid) || DeleteWithRetry(connection, sql, params.get()) < 0) return 0;
    }
    return 1;
}

void AuditIncompleteTicket(uint64_t qid)
{
    char line[200];
    snprintf(line, sizeof line,
             "AUDIT ticket %llu could not be removed after an incomplete store - it may show without some files",
             static_cast<unsigned long long>(qid));
    WriteLogSinkLine(line);
}

// Ends a creation by recording the created event, if asked to, and clearing the creating flag, so
// that both take effect together. It opens its own transaction unless the connection is already in
// the caller's, in which case it neither commits nor rolls back. Answers 1 when finished, -1 when
// not. With recordEvent false only the flag is cleared and no audit line is written.
int32_t FinishTicketCreation(SupportStore* store, const QueryRow* snapshot, int64_t time, const char* firstname,
                             const char* lastname, const char* email, bool recordEvent)
{
    CDBU* connection = store->connection;
    WriteTransaction tx;
    // Only a transaction of this thread is the caller's; another request
    // thread's is waited for.
    const bool own = !connection->InTransaction();
    KillPoint("create-finish-begin");
    if (own && BeginWriteTransactionOrAgain(connection, &tx) != 0) return -1;
    const bool recorded =
        !recordEvent || RecordTicketEventAuditLater(store, TicketEventCreated, snapshot, time, 0, nullptr, nullptr,
                                                    nullptr, firstname, lastname, email, 0) > 0;
    // Kept apart from the recording so that, in a transaction opened here, the line is written
    // after the commit and does not report an event that was rolled back.
    auto writeLine = [&] {
        if (recordEvent && recorded)
            WriteTicketAuditLine(store, TicketEventCreated, snapshot, 0, "", "", "", firstname, lastname, email);
    };
    bool done = recorded;
    if (done) {
        ScopedParamList params;
        // The whole column is written from the snapshot, not from the stored row, so the snapshot
        // must carry the other flags the ticket should keep. CreateTicket passes the creating flag
        // alone, so 0 is stored.
        ParamListAppendNumber(params.get(), ParamKindUInt32, snapshot->qflags & ~kTicketFlagCreating);
        AppendId(params.get(), snapshot->qid);
        int32_t failureClass = 0, retried = 0;
        // An update that matches no row counts as not done too, so in an own transaction the event
        // is rolled back with it.
        done = UpdateWithRetryCString(connection, "UPDATE helvn_s_query SET qflags = ? WHERE qid = ?;", params.get(),
                                      HV_DB_RETRY_AFTER_LOST, &failureClass, &retried) > 0;
    }
    KillPoint("create-finish-held");
    // In the caller's transaction a flag that stays after its event is ended
    // at the next start, without a second event; the caller's commit decides.
    if (!own) {
        writeLine();
        // Without an event to record, the flag update is the whole task, so its result is the
        // answer.
        return (recordEvent ? recorded : done) ? 1 : -1;
    }
    if (done && CommitWriteTransaction(&tx) == 0) {
        writeLine();
        return 1;
    }
    RollbackWriteTransaction(&tx);
    // Only a commit lost with its connection leaves the result open. After a failed step or
    // another kind of commit failure the work is not stored, and -1 is the answer.
    if (!done || tx.commitFailureClass != DBFailureLost) return -1;
    // The commit's answer was lost, not necessarily the commit: the flag tells.
    QueryRow stored;
    ClearQueryRow(&stored);
    // Event and flag share one transaction, so a cleared flag proves that the event is stored as
    // well. A failed read counts as not finished.
    const bool finished =
        store->ReadTicketById(snapshot->qid, &stored) == 1 && (stored.qflags & kTicketFlagCreating) == 0;
    FreeQueryRowStrings(&stored);
    if (!finished) return -1;
    writeLine();
    return 1;
}

// Answers the new ticket's qid, or 0 with the reason in request->outcome. Once the message and the
// required files are stored the ticket stands: a created event that could not be recorded is
// reported through eventrecorded, and the qid is still returned.
uint64_t SupportStore::CreateTicket(const NewTicketRequest* request)
{
    if (!request) return 0;
    StoreOutcome outcome = {};
    if (request->outfirstmid) *request->outfirstmid = 0;
    // The caller's outcome struct is input as well as output: requireallfiles is read here, before
    // finish overwrites the whole struct.
    outcome.requireallfiles = request->outcome && request->outcome->requireallfiles ? 1 : 0;
    outcome.filesgiven = request->attachparts ? request->attachparts->count : 0;
    outcome.cfgiven = request->cfields ? request->cfields->count : 0;
    // Exits after the null check pass through here, so the caller's outcome is filled on failure
    // too. A failed creation reports askerid 0 even when the requester row was made and kept.
    auto finish = [&](uint64_t qid) {
        if (qid == 0) outcome.askerid = 0;
        if (request->outcome) *request->outcome = outcome;
        return qid;
    };
    // Ensures that an id of 0 does not come with StoreFailureNone: a step that failed without
    // naming a reason is reported as StoreFailureOther.
    auto fail = [&](int32_t reason) {
        outcome.reason = reason == StoreFailureNone ? StoreFailureOther : reason;
        return finish(0);
    };

    // These pointers are dereferenced further down without another check. Empty texts pass; the
    // remaining pointers of the request are optional and tested where they are used.
    if (!request->firstname || !request->lastname || !request->loginemail || !request->subject || !request->plaintext ||
        !request->outtag)
        return fail(StoreFailureOther);

    CreateTexts texts;
    // Overlong texts are shortened, not refused: a 700-byte first name keeps at most 624 bytes.
    // Only a failed copy ends the creation.
    if (CopyTextCut(texts.firstname.get(), request->firstname, kStoreNameLimit) < 0 ||
        CopyTextCut(texts.lastname.get(), request->lastname, kStoreNameLimit) < 0 ||
        CopyTextCut(texts.subject.get(), request->subject, kStoreSubjectLimit) < 0)
        return fail(StoreFailureOther);
    // Rich content is used for formats 2, 4 and 5 and only when there is some. Otherwise the plain
    // text fills both content columns of the message, for example for format 4 with empty rich
    // content.
    bool rich = (request->format == 2 || request->format == 4 || request->format == 5) && request->richcontent &&
                request->richcontent->length > 0;
    const TextBuffer* content = rich ? request->richcontent : request->plaintext;

    // One time for the whole creation: the rows made below share it, and the ticket's recheck
    // searches for exactly this value.
    int64_t now = CurrentUnixTime();
    CopyTextLowerAscii(texts.email.get(), request->loginemail);

    uint64_t aid = 0;
    {
        // The sequence lock before the requester lock: a caller that creates
        // inside its transaction holds the one and takes the other.
        SequenceLockGuard sequence(connection);
        // The lock spans lookup and insert: otherwise two threads with the same new address could
        // both find nothing and both insert a requester. It is released before the ticket is
        // inserted, so the slower steps do not hold up other creations.
        std::unique_lock<std::recursive_mutex> requesterGuard(RequesterLock(), std::try_to_lock);
        if (!requesterGuard.owns_lock()) {  // only a contended entry is timed
            auto began = std::chrono::steady_clock::now();
            requesterGuard.lock();
            gRequesterWaitNs.fetch_add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                 std::chrono::steady_clock::now() - began)
                                                                 .count()),
                                       std::memory_order_relaxed);
        }
        int32_t backEnd = connection ? connection->GetBackEndType() : 0;
        // The lower-casing above is checked only here, before its result is used: a partly copied
        // address could match or create the wrong requester.
        if (texts.email.text.Failed() || backEnd < DBBackEndSQLite || backEnd > DBBackEndMSSQL)
            return fail(StoreFailureOther);
        aid = FindOrCreateRequester(connection, request, &texts, now, &outcome);
        if (aid == 0) return fail(outcome.reason);
    }
    outcome.askerid = aid;

    QueryRow ticket;
    ClearQueryRow(&ticket);
    ticket.adddate = now;
    ticket.aid = aid;
    ticket.subject = texts.subject.text;  // borrowed: the row is not freed
    ticket.deptid = request->deptid;
    ticket.priorityid = request->priorityid;
    ticket.statusid = FindStatusIdByCode(100);
    ticket.slalotid =
        MatchSlaPolicy(this, request->deptid, request->channeltype, request->loginemail, request->cfields);
    ticket.lastupdated = now;
    ticket.updatertype = 1;
    ticket.updaterid = aid;
    ticket.updaterfirstname = texts.firstname.text;
    ticket.updaterlastname = texts.lastname.text;
    ticket.updateremail = ViewOrEmpty(request->loginemail);
    ticket.openchtype = request->channeltype;
    ScopedParamList ticketRecheck;
    // Requester and second alone could match another ticket of the same person. The empty qtag in
    // the clause narrows it to a ticket not yet numbered, so one completed earlier in the same
    // second is not mistaken for this one.
    AppendId(ticketRecheck.get(), aid);
    ParamListAppendNumber(ticketRecheck.get(), ParamKindInt64, now);
    int32_t reason = 0;
    uint64_t qid = InsertRowWithRecheck<QueryRow>(connection, &ticket, &BuildQueryRowInsertParams,
                                                  " WHERE aid = ? AND adddate = ? AND qtag = '' ORDER BY qid DESC;",
                                                  ticketRecheck.get(), &RecheckQueryRow, &reason);
    if (qid == 0) return fail(reason);
    KillPoint("create-ticket");

    char qidText[24];
    // The tag is made from the row's id, which is why the ticket is inserted first and numbered by
    // a second statement. Twenty digits and the terminator fit into the 24 bytes.
    snprintf(qidText, sizeof qidText, "%" PRIu64, qid);
    char tag[kTicketTagSize];
    MakeTicketTag(tag, qidText, now);
    {
        ScopedParamList params;
        ParamListAppendCStr(params.get(), tag);
        ParamListAppendNumber(params.get(), ParamKindUInt32, kTicketFlagCreating);
        AppendId(params.get(), qid);
        int32_t failureClass = 0, retried = 0;
        // Number and creating flag are set by one statement, so a crash cannot leave a numbered
        // ticket that looks finished.
        int changed = UpdateWithRetryCString(connection, "UPDATE helvn_s_query SET qtag = ?, qflags = ? WHERE qid = ?;",
                                             params.get(), HV_DB_RETRY_AFTER_LOST, &failureClass, &retried);
        // Zero changed rows means the ticket row was not found; there is no failure class to
        // translate then, so StoreFailureOther is given.
        if (changed <= 0) {
            DropIncompleteTicket(connection, qid);
            return fail(changed < 0 ? StoreReasonOfFailureClass(failureClass) : StoreFailureOther);
        }
    }
    KillPoint("create-number");

    MessageRow message;
    ClearMessageRow(&message);
    message.qid = qid;
    message.adddate = static_cast<uint64_t>(now);
    message.msgtype = 100;
    message.authorid = aid;
    message.firstname = texts.firstname.text;  // borrowed: the row is not freed
    message.lastname = texts.lastname.text;
    message.email = ViewOrEmpty(request->loginemail);
    message.chtype = static_cast<uint32_t>(request->channeltype);
    message.subject = texts.subject.text;
    message.format = static_cast<uint32_t>(request->format);
    message.content = *content;
    message.textcontent = *request->plaintext;
    // The message is inserted before its files, so this is the number of files given, not the
    // number stored.
    message.attachcount = static_cast<uint32_t>(outcome.filesgiven);
    ScopedParamList messageRecheck;
    // The qid alone identifies the message, because the ticket has just been made and has no
    // other.
    AppendId(messageRecheck.get(), qid);
    uint64_t mid = InsertRowWithRecheck<MessageRow>(connection, &message, &BuildMessageRowInsertParams,
                                                    " WHERE qid = ? ORDER BY mid DESC;", messageRecheck.get(),
                                                    &RecheckMessageRow, &reason);
    if (mid == 0) {
        DropIncompleteTicket(connection, qid);
        return fail(reason);
    }
    KillPoint("create-message");

    if (request->cfields) {
        for (const QueryCFieldRowNode* field = request->cfields->first; field; field = field->next) {
            QueryCFieldRow value;
            ClearQueryCFieldRow(&value);
            value.adddate = now;
            value.queryid = qid;
            value.name = field->name;  // borrowed
            value.value = field->value;
            value.displayorder = field->displayorder;
            ScopedParamList recheck;
            AppendId(recheck.get(), qid);
            AppendText(recheck.get(), &field->name);
            int32_t ignored = 0;
            // A field that cannot be stored is counted and the loop goes on; its reason is
            // discarded and the ticket stays.
            if (InsertRowWithRecheck<QueryCFieldRow>(connection, &value, &BuildInsertParamsOf<QueryCFieldRow>,
                                                     " WHERE queryid = ? AND name = ? ORDER BY cfieldvalueid DESC;",
                                                     recheck.get(), &RecheckQueryCFieldRow, &ignored) == 0)
                outcome.cffailed++;
        }
    }

    if (request->attachparts) {
        uint64_t lastAttachId = 0;
        for (const AttachmentPartNode* part = request->attachparts->first; part; part = part->next) {
            uint64_t newId = 0;
            if (StoreAttachment(this, connection, mid, qid, now, part, &lastAttachId, &newId) == 1)
                outcome.filesstored++;
        }
    }
    KillPoint("create-files");
    // Judged after each file has been tried. With 3 given and 2 stored, a request that requires
    // them all loses the whole ticket, message included; without that demand the ticket stays and
    // the caller sees 2 in filesstored.
    if (outcome.requireallfiles && outcome.filesstored < outcome.filesgiven) {
        DropIncompleteTicket(connection, qid);
        return fail(StoreFailureFilesMissing);
    }

    // Describes the ticket for the event and the audit line from values already at hand, without
    // reading the row back.
    QueryRow snapshot;
    ClearQueryRow(&snapshot);
    snapshot.qid = qid;
    AssignCStringToBuffer(&snapshot.qtag, tag);
    snapshot.aid = aid;
    snapshot.subject = texts.subject.text;  // borrowed: only the number is freed
    snapshot.deptid = request->deptid;
    snapshot.priorityid = request->priorityid;
    snapshot.statusid = ticket.statusid;
    snapshot.slalotid = ticket.slalotid;
    snapshot.openchtype = request->channeltype;
    ScopedTextBuffer email;
    email.text.Assign(request->loginemail->data, request->loginemail->length);
    // The number carried the creating flag: the event and the flag's end
    // commit together.
    snapshot.qflags = kTicketFlagCreating;
    outcome.eventrecorded = FinishTicketCreation(this, &snapshot, now, texts.firstname.CStr(), texts.lastname.CStr(),
                                                 email.CStr(), true) > 0
                                ? 1
                                : 0;
    if (!outcome.eventrecorded) {
        char line[220];
        snprintf(line, sizeof line,
                 "AUDIT ticket %llu: its created event was not kept - the database refused it; it is recorded at the "
                 "next start",
                 static_cast<unsigned long long>(qid));
        WriteLogSinkLine(line);
    }
    // Only the tag belongs to the snapshot. Freeing all its strings would also free the subject,
    // which texts still owns and releases itself.
    snapshot.qtag.Release();
    KillPoint("create-event");

    // Woken after the creation's last write, not after the message insert, when the ticket could
    // still have been removed.
    WakeSearchIndexer(this);
    // Set only on success, so a caller that finds a message id other than 0 here knows that its
    // ticket was kept.
    if (request->outfirstmid) *request->outfirstmid = mid;
    request->outtag->Assign(tag, 16);
    outcome.reason = StoreFailureNone;
    return finish(qid);
}
