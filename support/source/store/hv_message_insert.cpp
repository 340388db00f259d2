// hv_message_insert.cpp - the shared message insert, and the chat turn's
// message and stamp (SupportStore::InsertTicketMessage, StampChatTurn).
#include "store/hv_message_insert.h"

#include <cstdio>

#include "core/hv_log.h"
#include "db/hv_db_failure.h"
#include "db/hv_param_builders.h"
#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "store/hv_store_statements.h"
#include "store/hv_store_types.h"
#include "store/hv_ticket_event_codes.h"

// Inserts ticket messages so that a lost connection neither loses nor doubles one, and stamps chat
// turns. InsertTicketMessage gathers author and fields, InsertAuthoredMessage lays them into a
// MessageRow, and InsertMessageRow runs the insert together with a re-check built from the same
// row. The re-check can also be run alone to settle a commit whose answer was lost. StampChatTurn
// is a separate call that updates the ticket and then records the matching event.
int32_t PrepareMessageRecheck(SelectContext* out, int32_t msgtype, uint64_t qid, uint64_t adddate, uint64_t authorid,
                              uint32_t attachcount, const TextBuffer* textcontent)
{
    FreeSelectContext(out);
    BuildRowSelectSql(TableDescOf<MessageRow>(), &out->statement);
    // The text too: an earlier message of the same author in the same second
    // must not pass for the one whose insert was lost.
    out->statement.AppendCStr(" WHERE qid = ? AND adddate = ? AND msgtype = ? AND authorid = ? AND attachcount = ? AND "
                              "textcontent = ? ORDER BY mid DESC;");
    // The order must match the first five question marks above; the text is bound last. A value
    // added to the WHERE needs its place here too.
    const uint64_t values[] = {qid, adddate, static_cast<uint64_t>(msgtype), authorid, attachcount};
    for (uint64_t v : values)
        if (!ParamListAppendNumber(&out->params, ParamKindUInt64, static_cast<int64_t>(v))) return -1;
    if (!textcontent || !ParamListAppendText(&out->params, textcontent)) return -1;
    if (out->statement.Failed()) return -1;
    // Set only after statement and parameters are complete, since the callers run the check
    // through this pointer.
    out->storedRowCheck = &RecheckMessageRow;
    return 0;
}

int32_t FindCommittedMessage(CDBU* connection, int32_t msgtype, uint64_t qid, uint64_t adddate, uint64_t authorid,
                             uint32_t attachcount, const TextBuffer* textcontent, uint64_t* mid)
{
    SelectContext recheck;
    InitSelectContext(&recheck);
    *mid = 0;
    // Starts as failed, so a re-check that could not be built reads as -1, "unknown", and not as
    // 0, "not stored", which might lead a caller to insert again.
    int32_t found = -1;
    if (PrepareMessageRecheck(&recheck, msgtype, qid, adddate, authorid, attachcount, textcontent) == 0)
        found = recheck.storedRowCheck(connection, &recheck.statement, &recheck.params, mid);
    FreeSelectContext(&recheck);
    if (found != 1) *mid = 0;
    return found;
}

// The re-check is prepared before the insert runs, from the same row values, so it is ready if the
// connection drops. A null row, or SQL or parameters that can't be built, gives StoreFailureOther
// without reaching the database.
uint64_t InsertMessageRow(CDBU* connection, const MessageRow* row, int32_t* reason)
{
    int32_t unused = 0;
    // Lets the code below write the reason without testing for null each time.
    if (!reason) reason = &unused;
    ScopedTextBuffer sql;
    BuildRowInsertSql(TableDescOf<MessageRow>(), sql.get());
    sql.text.AppendChar(';');
    ScopedParamList params;
    if (!row || sql.text.Failed() || BuildMessageRowInsertParams(params.get(), row) != 0) {
        *reason = StoreFailureOther;
        return 0;
    }
    SelectContext recheck;
    InitSelectContext(&recheck);
    // Without its re-check a lost insert stays unsettled rather than repeated blindly.
    if (PrepareMessageRecheck(&recheck, static_cast<int32_t>(row->msgtype), row->qid, row->adddate, row->authorid,
                              row->attachcount, &row->textcontent) != 0)
        recheck.storedRowCheck = nullptr;
    uint64_t mid = InsertWithRecheck(connection, sql.CStr(), params.get(), &recheck, reason);
    FreeSelectContext(&recheck);
    return mid;
}

// Must succeed before the author is used for an insert. The e-mail is emptied first, so calling
// Set again replaces the old address instead of extending it.
bool MessageAuthor::Set(const char* first, const char* last, const char* mail)
{
    email.text.Free();
    email.text.AppendCStr(mail ? mail : "");
    return CopyCStringCut(firstname.get(), first, kStoreNameLimit) >= 0 &&
           CopyCStringCut(lastname.get(), last, kStoreNameLimit) >= 0 && !email.text.Failed();
}

// The row borrows the buffers of author and fields, so both must stay alive until the insert
// returns, and freeing the row's strings here would release memory it does not own. content and
// textcontent are dereferenced unchecked and must not be null; a null subject leaves the cleared
// one in place.
uint64_t InsertAuthoredMessage(CDBU* connection, const MessageFields& fields, const MessageAuthor& author,
                               int32_t* reason)
{
    MessageRow row;
    ClearMessageRow(&row);
    row.qid = fields.qid;
    row.adddate = static_cast<uint64_t>(fields.adddate);
    row.msgtype = fields.msgtype;
    row.authorid = fields.authorid;
    row.firstname = author.firstname.text;  // borrowed: the row is not freed
    row.lastname = author.lastname.text;
    row.email = author.email.text;
    row.chtype = fields.chtype;
    row.chid = fields.chid;
    if (fields.subject) row.subject = *fields.subject;
    row.format = fields.format;
    row.content = *fields.content;
    row.textcontent = *fields.textcontent;
    row.attachcount = fields.attachcount;
    return InsertMessageRow(connection, &row, reason);
}

void AuditEventTicketUnreadable(int32_t code, uint64_t qid)
{
    char line[200];
    snprintf(line, sizeof line, "AUDIT ticket event %d for ticket %llu was not stored - the ticket could not be read",
             code, static_cast<unsigned long long>(qid));
    WriteLogSinkLine(line);
}

uint64_t SupportStore::InsertTicketMessage(uint64_t qid, int32_t msgtype, uint64_t authorid, const char* firstname,
                                           const char* lastname, const char* email, const TextBuffer* text,
                                           uint32_t chid, int32_t attachcount, int64_t adddate)
{
    if (qid == 0 || !text) return 0;
    MessageAuthor author;
    if (!author.Set(firstname, lastname, email)) return 0;
    // Filled by position, so the order must follow MessageFields: after authorid come chtype 3,
    // the chid, format 1 and no subject. The same buffer serves as content and textcontent.
    MessageFields fields = {qid,  adddate, static_cast<uint32_t>(msgtype),    authorid, 3, chid, 1, nullptr,
                            text, text,    static_cast<uint32_t>(attachcount)};
    return InsertAuthoredMessage(connection, fields, author, nullptr);
}

// msgtype 200 selects the agent side: updatertype 2, the agent event and the given authorid. Any
// other type gives updatertype 1, the requester event and author 0.
void SupportStore::StampChatTurn(uint64_t qid, int32_t msgtype, uint64_t authorid, int64_t time)
{
    if (qid == 0) return;
    {
        ScopedParamList params;
        ParamListAppendNumber(params.get(), ParamKindInt64, time);
        ParamListAppendNumber(params.get(), ParamKindInt32, msgtype == 200 ? 2 : 1);
        ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(qid));
        int32_t failureClass = 0, retried = 0;
        // Safe to repeat after a lost connection; a failure is only logged (by the layer).
        UpdateWithRetryCString(connection, "UPDATE helvn_s_query SET lastupdated = ?, updatertype = ? WHERE qid = ?;",
                               params.get(), HV_DB_RETRY_AFTER_LOST, &failureClass, &retried);
    }
    const int32_t code = msgtype == 200 ? TicketEventAgentReplied : TicketEventRequesterReplied;
    QueryRow ticket;
    ClearQueryRow(&ticket);
    // Read after the update, so the event gets the ticket with its new stamp when the update
    // succeeded. A failed update does not hold the event back. When no ticket is found (0),
    // neither an event nor an AUDIT line is written.
    int32_t read = ReadTicketById(qid, &ticket);
    if (read == 1)
        RecordTicketEvent(code, &ticket, time, msgtype == 200 ? authorid : 0, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, 0);
    else if (read < 0)
        AuditEventTicketUnreadable(code, qid);
    FreeQueryRowStrings(&ticket);
}
