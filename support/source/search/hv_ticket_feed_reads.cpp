// hv_ticket_feed_reads.cpp - the feed's ticket-info and next-message reads,
// one attempt each through the back end's row reader.
#include "search/hv_ticket_feed_reads.h"

#include "db/hv_param_list.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "store/hv_store_statements.h"

namespace {

// Each read checks the connection and the back end, builds its statement, binds the one id as its
// only parameter, makes a single attempt and reduces the resulting row list to 1, 0 or -1.
// ReadTicketIndexInfo copies a ticket's tag, subject and department out of the row, and
// ReadNextMessageId takes the lowest message id above the one given. The early -1 exits come
// before the row list is set up, so past that point one path frees it.
const char kTicketColumns[] =
    "SELECT qid, qtag, adddate, aid, subject, deptid, priorityid, statusid, escalationlevel, slalotid, sid, prevsid, "
    "lastupdated, updatertype, updaterid, updaterfirstname, updaterlastname, updateremail, reopencount, rating, "
    "ratingtext, openchtype, openchid, qflags, mergedto FROM helvn_s_query";

// The texts are left empty so the message row keeps its layout without them.
const char kNextMessageColumns[] =
    "mid, qid, adddate, msgtype, authorid, '' AS firstname, '' AS lastname, '' AS email, chtype, chid, langid, '' AS "
    "subject, format, '' AS content, '' AS textcontent, attachcount, overflowmid FROM helvn_s_message WHERE mid > ? "
    "ORDER BY mid ASC";

// Tested before a statement is built, because BuildNextMessageIdSelect gives the LIMIT form to
// whatever is not SQL Server, an unknown back end included.
bool KnownBackEnd(int32_t backEnd)
{
    return backEnd == DBBackEndSQLite || backEnd == DBBackEndMySQL || backEnd == DBBackEndMSSQL;
}

}  // namespace

void BuildTicketIndexInfoSelect(TextBuffer* out)
{
    out->Assign("", 0);
    out->AppendCStr(kTicketColumns);
    out->AppendCStr(" WHERE qid = ?;");
}

void BuildNextMessageIdSelect(TextBuffer* out, int32_t backEnd)
{
    // Emptied first, so a buffer used before does not carry its old statement in front of this
    // one.
    out->Assign("", 0);
    // SQL Server has no LIMIT and wants TOP between SELECT and the columns, which is why the
    // shared column text starts after the word SELECT.
    if (backEnd == DBBackEndMSSQL) {
        out->AppendCStr("SELECT TOP 1 ");
        out->AppendCStr(kNextMessageColumns);
        out->AppendCStr(";");
    } else {
        out->AppendCStr("SELECT ");
        out->AppendCStr(kNextMessageColumns);
        out->AppendCStr(" LIMIT 1;");
    }
}

int ReadTicketIndexInfo(SupportStore* store, TicketIndexInfo* info, uint64_t qid)
{
    // Cleared before the first exit, so a caller that reuses one info never sees the previous
    // ticket's fields after a 0 or -1.
    info->qtag.clear();
    info->subject.clear();
    info->deptid = 0;
    CDBU* connection = store ? store->connection : nullptr;
    if (!connection || !KnownBackEnd(connection->GetBackEndType())) return -1;
    ScopedTextBuffer sql;
    BuildTicketIndexInfoSelect(sql.get());
    ScopedParamList params;
    if (sql.get()->Failed() || !ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(qid)))
        return -1;
    QueryRowList rows;
    InitRowList(&rows);
    int32_t n = SelectQueryRowsAttempt(&rows, 0, connection->GetBackEndType(), connection, sql.get(), params.get(),
                                       DefaultRowReaders<QueryRow>());
    int result;
    const QueryRowNode* row = rows.first;
    // The failed read is tested first: its list may be empty too and would otherwise pass for a
    // missing ticket.
    if (n < 0)
        result = -1;
    else if (!row || row->qid != qid)
        result = 0;
    else if (row->qtag.Failed() || row->subject.Failed())
        result = -1;
    else {
        // The strings take their own copies here, since the row's buffers go with FreeQueryRowList
        // below.
        if (row->qtag.length > 0) info->qtag.assign(row->qtag.CStr(), (size_t)row->qtag.length);
        if (row->subject.length > 0) info->subject.assign(row->subject.CStr(), (size_t)row->subject.length);
        info->deptid = row->deptid;
        result = 1;
    }
    FreeQueryRowList(&rows);
    return result;
}

int ReadNextMessageId(SupportStore* store, uint64_t* id, uint64_t mid)
{
    *id = 0;
    CDBU* connection = store ? store->connection : nullptr;
    if (!connection || !KnownBackEnd(connection->GetBackEndType())) return -1;
    ScopedTextBuffer sql;
    BuildNextMessageIdSelect(sql.get(), connection->GetBackEndType());
    ScopedParamList params;
    if (sql.get()->Failed() || !ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(mid)))
        return -1;
    MessageRowList rows;
    InitRowList(&rows);
    int32_t n = SelectMessageRowsAttempt(&rows, 0, connection->GetBackEndType(), connection, sql.get(), params.get(),
                                         DefaultRowReaders<MessageRow>());
    int result = 0;
    // Only an id above the given one counts as found, so a caller stepping from id to id moves
    // forward each time. After 41, with 42 to 44 absent and 45 present, the answer is 1 with id
    // 45; after the last message it is 0 with id 0.
    if (n < 0)
        result = -1;
    else if (rows.first && rows.first->mid > mid) {
        *id = rows.first->mid;
        result = 1;
    }
    FreeMessageRowList(&rows);
    return result;
}
