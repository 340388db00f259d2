// hv_ticket_reads.cpp - reads of tickets and messages for the pages, the
// portal, the REST API, the chat endpoints and the search indexer's feed.
// Every select runs with the select retry rule and leaves no rows behind in
// the caller's list when it fails.
#include <cstdio>
#include <cstring>

#include "core/hv_log.h"
#include "db/hv_config_cache.h"
#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "store/hv_message_text.h"
#include "store/hv_store_statements.h"

namespace {

// Frees whatever is still linked on every way out, early returns included; rows that AppendRows
// has moved away are no longer in the list.
struct ScopedTickets {
    QueryRowList list;
    ~ScopedTickets() { FreeQueryRowList(&list); }
};
struct ScopedMessages {
    MessageRowList list;
    ~ScopedMessages() { FreeMessageRowList(&list); }
};

// The suffix is appended as it stands, so it has to begin with a space, and it carries values only
// as ? placeholders.
template <class Row> void SelectOf(TextBuffer* sql, const char* suffix)
{
    BuildRowSelectSql(TableDescOf<Row>(), sql);
    sql->AppendCStr(suffix);
}

// A text buffer remembers a failed append instead of reporting it at once, so a row can arrive
// with a damaged text although the select succeeded.
bool TicketTextsIntact(const QueryRow* row)
{
    return !row->qtag.Failed() && !row->subject.Failed();
}

bool MessageTextsIntact(const MessageRow* row)
{
    return !row->firstname.Failed() && !row->lastname.Failed() && !row->email.Failed() && !row->subject.Failed() &&
           !row->textcontent.Failed();
}

// The ticket select with suffix and one bound value into rows; count or -1.
int32_t SelectTickets(CDBU* connection, const char* suffix, ParamList* params, QueryRowList* rows)
{
    ScopedTextBuffer sql;
    SelectOf<QueryRow>(sql.get(), suffix);
    return SelectQueryRows(connection, sql.get(), params, rows);
}

int32_t SelectMessages(CDBU* connection, const char* suffix, ParamList* params, MessageRowList* rows)
{
    ScopedTextBuffer sql;
    SelectOf<MessageRow>(sql.get(), suffix);
    return SelectRowsWithRetry<MessageRow>(connection, sql.get(), params, rows);
}

// Appends rather than replaces: a second call on the same list binds a second value, which
// ListTicketMessagesAfter uses.
ParamList* OneId(ScopedParamList* params, uint64_t id)
{
    ParamListAppendNumber(params->get(), ParamKindUInt64, static_cast<int64_t>(id));
    return params->get();
}

// Copies a found ticket into out; 1, or -1 when a text did not survive.
int32_t CopyFoundTicket(const QueryRow* found, QueryRow* out)
{
    // Checked before out is looked at, so a caller that only asks whether the ticket exists also
    // gets -1 for a damaged row.
    if (!TicketTextsIntact(found)) return -1;
    if (!out) return 1;
    CopyQueryRow(out, found);
    // The copy needs memory of its own and can fail where the source was intact. After -1 out may
    // be partly filled.
    return TicketTextsIntact(out) ? 1 : -1;
}

// Moves every row of from to the end of out.
template <class Node> void AppendRows(RowList<Node>* out, RowList<Node>* from)
{
    // Nodes are relinked, not copied, so nothing can fail half way. Unlinking moves first on,
    // which ends the loop, and a node must leave one list before it joins the other.
    while (Node* node = from->first) {
        RowListUnlink(from, node);
        RowListLinkLast(out, node);
    }
}

}  // namespace

// Keeps a failed read (-1) apart from a missing ticket (0); MergeAttempt::Run and
// ReadChangeableTicket turn only the former into kTicketChangeFailed.
int32_t SupportStore::ReadTicketById(uint64_t qid, QueryRow* out)
{
    if (qid == 0) return 0;
    ScopedParamList params;
    ScopedTickets rows;
    int32_t n = SelectTickets(connection, " WHERE qid = ?;", OneId(&params, qid), &rows.list);
    if (n < 0) return -1;
    if (!rows.list.first || rows.list.first->qid != qid) return 0;
    return CopyFoundTicket(rows.list.first, out);
}

// Folds a failed select into 0, the answer for a missing ticket. Use ReadTicketById where the
// difference matters.
int32_t SupportStore::FindTicketById(uint64_t qid, QueryRow* out)
{
    ScopedParamList params;
    ScopedTickets rows;
    if (SelectTickets(connection, " WHERE qid = ?;", OneId(&params, qid), &rows.list) <= 0 || !rows.list.first)
        return 0;
    if (out) CopyQueryRow(out, rows.list.first);
    return 1;
}

int32_t SupportStore::ReadTicketByTag(const char* qtag, QueryRow* out)
{
    if (!qtag || !*qtag) return 0;
    ScopedParamList params;
    ParamListAppendCStr(params.get(), qtag);  // bound unchanged: callers normalise first
    ScopedTickets rows;
    int32_t n = SelectTickets(connection, " WHERE qtag = ?;", params.get(), &rows.list);
    if (n < 0) return -1;
    if (!rows.list.first) return 0;
    if (rows.list.count > 1) {
        // Numbers are not unique by construction: a shared one finds nobody
        // rather than an arbitrary ticket.
        char line[200];
        // The tag comes from the caller at any length; cutting it to 20 bytes keeps the whole line
        // near 106 characters at most, well inside the buffer.
        snprintf(line, sizeof line,
                 "AUDIT ticket number %.20s is carried by %d tickets - it is not used to find either", qtag,
                 rows.list.count);
        WriteLogSinkLine(line);
        return 0;
    }
    return CopyFoundTicket(rows.list.first, out);
}

int32_t SupportStore::ListTicketsOfRequesterEmail(const char* email, QueryRowList* out)
{
    if (!out) return -1;
    // Emptied before the email is looked at, so a blank email also leaves no old rows behind.
    FreeQueryRowList(out);
    if (!email || !*email) return 0;
    // A borrowed view of the caller's string, without a copy; it must not be freed or written to.
    // The lowered text goes into a buffer of its own.
    TextBuffer view = {};
    view.data = const_cast<char*>(email);
    view.length = static_cast<int32_t>(strlen(email));
    ScopedTextBuffer lower;
    // Only ASCII letters change: ANN is bound as ann, while an accented capital stays as it is.
    // The query does not lower the stored loginemail.
    CopyTextLowerAscii(lower.get(), &view);
    if (lower.text.Failed()) return -1;
    ScopedParamList params;
    ParamListAppendText(params.get(), lower.get());
    int32_t n = SelectTickets(connection,
                              " WHERE aid IN (SELECT aid FROM helvn_s_asker WHERE loginemail = ?) ORDER BY "
                              "lastupdated DESC;",
                              params.get(), out);
    return n < 0 ? -1 : n;
}

int32_t SupportStore::ListUnmergedTickets(QueryRowList* out)
{
    if (!out) return -1;
    FreeQueryRowList(out);
    // Collected in a local list and handed over only after success, so out stays empty when the
    // select fails.
    ScopedTickets rows;
    int32_t n = SelectTickets(connection, " WHERE mergedto = 0 ORDER BY lastupdated DESC;", nullptr, &rows.list);
    if (n < 0) return -1;
    AppendRows(out, &rows.list);
    return out->count;
}

int32_t SupportStore::ListTicketMessages(uint64_t qid, MessageRowList* out)
{
    if (!out) return -1;
    FreeMessageRowList(out);
    ScopedParamList params;
    // mid settles messages of the same second in the order they were stored.
    int32_t n = SelectMessages(connection, " WHERE qid = ? ORDER BY adddate ASC, mid ASC;", OneId(&params, qid), out);
    return n < 0 ? -1 : n;
}

namespace {

// The message with this mid into rows: 1 found (rows->list.first), 0 none, -1 failed.
int32_t SelectMessageById(CDBU* connection, uint64_t mid, ScopedMessages* rows)
{
    if (mid == 0) return 0;
    ScopedParamList params;
    int32_t n = SelectMessages(connection, " WHERE mid = ?;", OneId(&params, mid), &rows->list);
    if (n < 0) return -1;
    // The row stays in the caller's list, so it outlives this call; callers must copy what they
    // need before that list goes.
    return rows->list.first && rows->list.first->mid == mid ? 1 : 0;
}

}  // namespace

// out is written only when the answer is 1; with a null out this is a plain existence check.
int32_t SupportStore::ReadMessageById(uint64_t mid, MessageRow* out)
{
    ScopedMessages rows;
    int32_t found = SelectMessageById(connection, mid, &rows);
    if (found == 1 && out) CopyMessageRow(out, rows.list.first);
    return found;
}

int32_t SupportStore::GetMessageTicketAndType(uint64_t mid, uint64_t* qid, int32_t* msgtype)
{
    // Cleared first, so a missing message or a failed read leaves zeros rather than the caller's
    // old values.
    if (qid) *qid = 0;
    if (msgtype) *msgtype = 0;
    ScopedMessages rows;
    int32_t found = SelectMessageById(connection, mid, &rows);
    if (found != 1) return found;
    if (qid) *qid = rows.list.first->qid;
    if (msgtype) *msgtype = static_cast<int32_t>(rows.list.first->msgtype);
    return 1;
}

int32_t SupportStore::ListTicketMessagesAfter(uint64_t qid, uint64_t afterMid, MessageRowList* out)
{
    if (!out) return 0;
    FreeMessageRowList(out);
    ScopedParamList params;
    // Bound in the order of the placeholders, qid before mid. With messages 38, 40 and 41 and
    // afterMid 40, only 41 is returned; the highest mid received serves as the next afterMid.
    OneId(&params, qid);
    OneId(&params, afterMid);
    int32_t n = SelectMessages(connection, " WHERE qid = ? AND mid > ? ORDER BY mid ASC;", params.get(), out);
    return n < 0 ? 0 : n;  // a failed poll reads as "nothing new"
}

int32_t SupportStore::ListMessagesAfterId(uint64_t afterMid, int32_t limit, MessageRowList* out)
{
    if (!out) return -1;
    FreeMessageRowList(out);
    if (limit < 1) return 0;
    ScopedTextBuffer sql;
    BuildMessageListSelect(sql.get(), connection ? connection->GetBackEndType() : 0, limit, kIndexerTextCap,
                           " WHERE mid > ? ORDER BY mid ASC");
    ScopedParamList params;
    int32_t n = SelectRowsWithRetry<MessageRow>(connection, sql.get(), OneId(&params, afterMid), out);
    if (n < 0) return -1;
    for (MessageRowNode* row = out->first; row; row = row->next) {
        // The order matters: intact texts first, then the cut to the cap. A text of exactly
        // kIndexerTextCap bytes may have been cut before it got here, in the middle of a
        // character, so its incomplete last character is dropped; a shorter one is left alone.
        bool ok = MessageTextsIntact(row) && CutTextAtCharBoundary(&row->textcontent, kIndexerTextCap) == 0 &&
                  (row->textcontent.length != kIndexerTextCap || DropIncompleteLastChar(&row->textcontent) == 0);
        if (!ok) {
            // One bad row gives up the whole batch. Were it merely skipped, a caller continuing
            // from the last mid would pass over it for good.
            FreeMessageRowList(out);
            return -1;
        }
    }
    return n;
}

int32_t SupportStore::GetNewestMessageId(uint64_t* mid)
{
    if (mid) *mid = 0;
    ScopedTextBuffer sql;
    // Descending order with a limit of one: of mids 7, 9 and 12 the answer is 12. Only the mid is
    // used, so the text cap is 0.
    BuildMessageListSelect(sql.get(), connection ? connection->GetBackEndType() : 0, 1, 0, " ORDER BY mid DESC");
    ScopedMessages rows;
    int32_t n = SelectRowsWithRetry<MessageRow>(connection, sql.get(), nullptr, &rows.list);
    if (n < 0) return -1;
    // No message at all is an answer, not a failure: 0, with *mid left at 0.
    if (!rows.list.first) return 0;
    if (mid) *mid = rows.list.first->mid;
    return 1;
}
