// hv_mail_records.cpp - the Message-ID register that threads mail into
// tickets, the copies of sent mail, the screening rules and the dropped-mail
// log with its AUDIT line.  These tables only grow.
#include <cstdio>
#include <cstring>

#include "core/hv_log.h"
#include "db/hv_db_failure.h"
#include "db/hv_param_builders.h"
#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "platform/hv_clock.h"
#include "store/hv_mail_records.h"
#include "store/hv_store_statements.h"

namespace {

// Writes and reads the mail-side rows of the ticket store through SupportStore's connection. The
// selects go through SelectTable, which joins a generated column list to a hand-written WHERE or
// ORDER BY tail, and the inserts bind their parameters in the order of the question marks. A
// writer returns the new row id, or 0 when nothing was stored. Message-IDs are checked against the
// same length limit when recorded and when looked up, so an id too long to store is not searched
// for either.
struct ScopedMsgIds {
    EmailMsgIdRowList list;
    ~ScopedMsgIds() { FreeEmailMsgIdRowList(&list); }
};

// The suffix is appended directly to the generated SELECT, so it has to begin with a space and
// bring its own semicolon. Its question marks are filled from params in order; a suffix without
// any passes nullptr. A negative result means the select failed.
template <class Row>
int32_t SelectTable(CDBU* connection, const char* suffix, ParamList* params,
                    RowList<typename RowTraits<Row>::Node>* rows)
{
    ScopedTextBuffer sql;
    BuildRowSelectSql(TableDescOf<Row>(), sql.get());
    sql.text.AppendCStr(suffix);
    return SelectRowsWithRetry<Row>(connection, sql.get(), params, rows);
}

// The list takes numbers as int64_t, so the cast only carries the bits and the kind marks them as
// unsigned: 18446744073709551615 travels as -1.
void AppendUInt64(ParamList* params, uint64_t value)
{
    ParamListAppendNumber(params, ParamKindUInt64, static_cast<int64_t>(value));
}

// Empties out first, so a failed read leaves it without old rules. The whole table is read and
// inactive rules are skipped here rather than in SQL, which lets both callers share one statement.
// Rules keep displayorder, with mrid settling ties.
int32_t ReadMailRules(CDBU* connection, int32_t activeOnly, MailRuleRowList* out)
{
    FreeMailRuleRowList(out);
    MailRuleRowList rows;
    InitRowList(&rows);
    int32_t n = SelectTable<MailRuleRow>(connection, " ORDER BY displayorder ASC, mrid ASC;", nullptr, &rows);
    if (n >= 0) {
        for (MailRuleRowNode* row = rows.first; row; row = row->next) {
            if (activeOnly && row->isnotactive != 0) continue;
            MailRuleRowNode* copy = AppendMailRuleRow(out);
            if (copy) CopyMailRuleRow(copy, row);
        }
    }
    FreeMailRuleRowList(&rows);
    return n < 0 ? -1 : out->count;
}

}  // namespace

// The id itself stays out of the line; only the ticket is named, and a lookup passes 0 because it
// has no ticket yet. The 1248 in the text is a literal and must be changed together with
// kMessageIdLimit.
void AuditOverlongMessageId(uint64_t qid)
{
    char line[160];
    snprintf(line, sizeof line,
             "AUDIT mail threading: a Message-ID longer than 1248 bytes was not recorded (ticket %llu)",
             static_cast<unsigned long long>(qid));
    WriteLogSinkLine(line);
}

// Expects UTF-8. Example: "abcd" followed by the bytes C3 A9 is 6 long; with limit 5 the byte at 5
// is a continuation, the byte at 4 is the lead C3, so 4 is returned and the character is dropped
// whole.
int32_t SentBodyKeptLength(const char* text, int32_t length, int32_t limit)
{
    if (length <= limit) return length;
    auto continuation = [&](int32_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
    if (!continuation(limit)) return limit;
    // A UTF-8 character has at most three continuation bytes, so its lead is no further back than
    // that. If an ASCII byte or no lead turns up, the text is not valid UTF-8 here and is cut at
    // the plain limit.
    for (int32_t back = 1; back <= 3 && limit - back >= 0; back++) {
        unsigned char c = static_cast<unsigned char>(text[limit - back]);
        if ((c & 0xC0) == 0xC0) return limit - back;  // the lead byte of the cut character
        if ((c & 0xC0) != 0x80) break;
    }
    return limit;
}

// A missing or empty id returns 0 silently, while one of 1249 bytes or more also leaves an AUDIT
// line. A copy that could not be made ends the call before the database is touched.
uint64_t SupportStore::RecordMessageId(uint64_t qid, uint64_t mid, int32_t direction, const char* msgid)
{
    if (!msgid || !*msgid) return 0;
    if (strlen(msgid) > static_cast<size_t>(kMessageIdLimit)) {
        AuditOverlongMessageId(qid);
        return 0;
    }
    EmailMsgIdRow row;
    ClearEmailMsgIdRow(&row);
    row.adddate = WallClockNow();
    row.qid = qid;
    row.mid = mid;
    row.direction = direction;
    AssignCStringToBuffer(&row.msgid, msgid);
    if (row.msgid.Failed()) {
        FreeEmailMsgIdRowStrings(&row);
        return 0;
    }
    // These values follow the question marks of the re-check's WHERE below: qid, direction, msgid.
    // They are taken from the row being inserted, so the re-check looks for that same record.
    ScopedParamList recheck;
    AppendUInt64(recheck.get(), qid);
    ParamListAppendNumber(recheck.get(), ParamKindInt32, direction);
    ParamListAppendText(recheck.get(), &row.msgid);
    int32_t reason = 0;
    uint64_t emid =
        InsertRowWithRecheck<EmailMsgIdRow>(connection, &row, &BuildInsertParamsOf<EmailMsgIdRow>,
                                            " WHERE qid = ? AND direction = ? AND msgid = ? ORDER BY emid DESC;",
                                            recheck.get(), &RecheckEmailMsgIdRow, &reason);
    FreeEmailMsgIdRowStrings(&row);
    return emid;
}

// Returns 1 with the ticket, 0 when there is none, -1 when the select failed. Only the newest
// record decides: if it carries qid 0 the answer is 0, even when an older one names a ticket.
int32_t SupportStore::FindMessageIdRows(const char* msgid, uint64_t* qid)
{
    if (qid) *qid = 0;
    if (!msgid || !*msgid) return 0;
    if (strlen(msgid) > static_cast<size_t>(kMessageIdLimit)) {
        AuditOverlongMessageId(0);
        return 0;
    }
    ScopedParamList params;
    ParamListAppendCStr(params.get(), msgid);
    ScopedMsgIds rows;
    if (SelectTable<EmailMsgIdRow>(connection, " WHERE msgid = ? ORDER BY emid DESC;", params.get(), &rows.list) < 0)
        return -1;
    if (!rows.list.first) return 0;
    if (qid) *qid = rows.list.first->qid;
    return rows.list.first->qid != 0 ? 1 : 0;
}

// Despite the name it yields a single id, the newest inbound one, and returns 1 for it. A failed
// select returns 0 just like a ticket without inbound mail, so callers can't tell the two apart.
int32_t SupportStore::ListTicketMessageIds(uint64_t qid, TextBuffer* out)
{
    if (!out) return 0;
    out->Free();
    ScopedParamList params;
    AppendUInt64(params.get(), qid);
    ScopedMsgIds rows;
    if (SelectTable<EmailMsgIdRow>(connection, " WHERE qid = ? ORDER BY emid DESC;", params.get(), &rows.list) < 0)
        return 0;
    for (EmailMsgIdRowNode* row = rows.list.first; row; row = row->next) {
        if (row->direction != MailDirectionInbound) continue;
        out->Assign(row->msgid.CStr(), row->msgid.length);
        if (out->Failed()) {
            out->Free();
            return 0;
        }
        return 1;
    }
    return 0;
}

uint64_t SupportStore::RecordSentMail(uint64_t qid, uint64_t mid, uint64_t emid, const TextBuffer* textbody,
                                      const TextBuffer* htmltext)
{
    if (qid == 0) return 0;
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindInt64, WallClockNow());
    AppendUInt64(params.get(), qid);
    AppendUInt64(params.get(), mid);
    AppendUInt64(params.get(), emid);
    // Adds textbody, then htmltext, matching the last two columns of the INSERT. A null body is
    // stored as empty text, but a failed buffer stops the whole record, so no row is written with
    // half its content.
    for (const TextBuffer* body : {textbody, htmltext}) {
        if (body && body->Failed()) return 0;
        const char* text = body ? body->CStr() : "";
        int32_t length = body ? body->length : 0;
        if (!ParamListAppendBytes(params.get(), ParamKindText, text,
                                  SentBodyKeptLength(text, length, kSentMailTextLimit)))
            return 0;
    }
    int64_t newId = 0;
    int32_t failureClass = 0;
    if (InsertWithRetry(connection,
                        "INSERT INTO helvn_s_emailsent (adddate, qid, mid, emid, textbody, htmltext) VALUES (?, ?, ?, "
                        "?, ?, ?);",
                        0, params.get(), &newId, &failureClass, 0) < 0)
        return 0;
    return newId > 0 ? static_cast<uint64_t>(newId) : 0;
}

int32_t SupportStore::LoadMailRules(MailRuleRowList* out)
{
    return out ? ReadMailRules(connection, 1, out) : -1;
}

// Includes inactive rules, unlike LoadMailRules. A null out gives 0 here but -1 there.
int32_t SupportStore::ListMailRules(MailRuleRowList* out)
{
    if (!out) return 0;
    int32_t n = ReadMailRules(connection, 0, out);
    if (n < 0) FreeMailRuleRowList(out);
    return n < 0 ? -1 : n;
}

// The row is written first, and the AUDIT line follows only once it has an id, so the log does not
// report a drop the table lacks. A failed log line does not change the returned id.
uint64_t SupportStore::RecordDroppedMail(const char* fromemail, const char* subject, const char* reason)
{
    if (!fromemail) fromemail = "";
    if (!subject) subject = "";
    if (!reason) reason = "";
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindInt64, WallClockNow());
    ParamListAppendCStr(params.get(), fromemail);
    ParamListAppendCStr(params.get(), subject);
    ParamListAppendCStr(params.get(), reason);
    int64_t newId = 0;
    int32_t failureClass = 0;
    if (InsertWithRetry(connection,
                        "INSERT INTO helvn_s_droppedmail (adddate, fromemail, subject, reason) VALUES (?, ?, ?, ?);", 0,
                        params.get(), &newId, &failureClass, 0) < 0 ||
        newId <= 0)
        return 0;
    ScopedTextBuffer line("AUDIT mail screening dropped a message from ");
    // Sender, reason and subject are text from the mail or the caller; replacing control
    // characters keeps a line break in them from splitting the log entry.
    AppendTextReplacingControls(line.get(), fromemail, 128);
    line.text.AppendCStr(" - reason: ");
    AppendTextReplacingControls(line.get(), reason, 80);
    line.text.AppendCStr("  \"");
    AppendTextReplacingControls(line.get(), subject, 120);
    line.text.AppendCStr("\"");
    if (!line.text.Failed()) WriteLogSinkLine(line.CStr());
    return static_cast<uint64_t>(newId);
}

int32_t SupportStore::ListDroppedMail(DroppedMailRowList* out)
{
    if (!out) return 0;
    FreeDroppedMailRowList(out);
    DroppedMailRowList rows;
    InitRowList(&rows);
    if (SelectTable<DroppedMailRow>(connection, " ORDER BY dmid DESC;", nullptr, &rows) < 0) {
        FreeDroppedMailRowList(&rows);
        return -1;
    }
    // The select has no limit of its own, so the cap is applied while copying: of 350 rows the 200
    // with the highest dmid are kept.
    for (DroppedMailRowNode* row = rows.first; row && out->count < kDroppedMailListed; row = row->next) {
        DroppedMailRowNode* copy = AppendDroppedMailRow(out);
        if (copy) CopyDroppedMailRow(copy, row);
    }
    FreeDroppedMailRowList(&rows);
    return out->count;
}
