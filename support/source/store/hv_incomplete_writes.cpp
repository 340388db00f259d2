// hv_incomplete_writes.cpp - the start-up repair of interrupted ticket
// creations and file stores.
//
// A creation marks its ticket until it is finished: the row has no number at
// first, and the number comes with a creating flag that ends together with
// the created event (store/hv_ticket_create.h).  A marked ticket without its
// first message was never announced and goes; one with its message may have
// been seen and indexed, so it stays and is finished with its event.  Tickets
// without the mark are never touched, whatever they hold.  A file's row is
// written first, its blocks next, its digest last, so only a row without a
// digest can be short of blocks.  Each scan is one statement over its table
// (the block checks through their index); what it finds is rare.
#include "store/hv_incomplete_writes.h"

#include <cstdio>

#include "core/hv_log.h"
#include "db/hv_db_failure.h"
#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "store/hv_attachment_blocks.h"
#include "store/hv_attachment_store.h"
#include "store/hv_store_statements.h"
#include "store/hv_ticket_create.h"
#include "store/hv_ticket_event_codes.h"

namespace {

template <class Row> struct ScopedRows {
    RowList<typename RowTraits<Row>::Node> list;
    ~ScopedRows() { FreeRowList<Row>(&list); }
};

void Audit(const char* format, unsigned long long id)
{
    char line[240];
    snprintf(line, sizeof line, format, id);
    WriteLogSinkLine(line);
}

// What the repair could not read stays as it is until a start that can: one
// WARN line names it (format with one number, or none).
void WarnUnread(const char* format, unsigned long long id = 0)
{
    char what[160];
    snprintf(what, sizeof what, format, id);
    char line[240];
    snprintf(line, sizeof line, "The start-up repair could not read %s - it is tried again at the next start", what);
    LogAtLevel(kLogWarn, line);
}

// Whether the ticket's created event is stored: 1 yes, 0 no, -1 unknown.
int32_t HasCreatedEvent(CDBU* connection, uint64_t qid)
{
    ScopedTextBuffer sql;
    BuildRowSelectSql(TableDescOf<QueryEventRow>(), sql.get());
    sql.text.AppendCStr(" WHERE qid = ? AND eventcode = ?;");
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(qid));
    ParamListAppendNumber(params.get(), ParamKindInt32, TicketEventCreated);
    ScopedRows<QueryEventRow> events;
    if (sql.text.Failed()) return -1;
    int32_t n = SelectQueryEventRows(connection, sql.get(), params.get(), &events.list);
    return n < 0 ? -1 : (n > 0 ? 1 : 0);
}

// Finishes a creation whose first message is stored: its created event (when
// missing) at the ticket's own time, with the first message's author as
// actor, as the creation records it, and the end of its creating flag.
void FinishCreation(SupportStore* store, const QueryRow* ticket, const MessageRow* first, int32_t* settled,
                    int32_t* result)
{
    const unsigned long long qid = ticket->qid;
    const int32_t announced = HasCreatedEvent(store->connection, ticket->qid);
    if (announced < 0) {
        WarnUnread("the events of ticket %llu, whose creation did not finish", qid);
        *result = -1;
        return;
    }
    QueryRow snapshot;
    ClearQueryRow(&snapshot);
    CopyQueryRow(&snapshot, ticket);
    snapshot.escalationlevel = 0;  // the state a new ticket is announced with
    snapshot.sid = 0;
    snapshot.rating = 0;
    const bool done = FinishTicketCreation(store, &snapshot, ticket->adddate, first->firstname.CStr(),
                                           first->lastname.CStr(), first->email.CStr(), announced == 0) == 1;
    FreeQueryRowStrings(&snapshot);
    if (announced == 0)
        Audit(done ? "AUDIT ticket %llu: its creation stopped before its created event - the event was recorded at "
                     "start"
                   : "AUDIT ticket %llu: its creation stopped before its created event - the event could not be "
                     "recorded at start",
              qid);
    else
        Audit(done ? "AUDIT ticket %llu: its creation stopped after its created event - finished at start"
                   : "AUDIT ticket %llu: its creation stopped after its created event - it could not be finished at "
                     "start",
              qid);
    if (done)
        (*settled)++;
    else
        *result = -1;
}

// Tickets whose creation did not finish: without a number, or still flagged
// as being created.  Settled count, -1 when a read or a write failed.
int32_t SettleUnfinishedCreations(SupportStore* store)
{
    CDBU* connection = store->connection;
    ScopedTextBuffer sql;
    BuildRowSelectSql(TableDescOf<QueryRow>(), sql.get());
    char condition[96];
    snprintf(condition, sizeof condition, " WHERE qtag = '' OR (qflags & %u) <> 0 ORDER BY qid;",
             static_cast<unsigned>(kTicketFlagCreating));
    sql.text.AppendCStr(condition);
    ScopedParamList none;
    ScopedRows<QueryRow> tickets;
    if (sql.text.Failed() || SelectQueryRows(connection, sql.get(), none.get(), &tickets.list) < 0) {
        WarnUnread("the tickets whose creation did not finish");
        return -1;
    }

    int32_t settled = 0, result = 0;
    for (QueryRowNode* ticket = tickets.list.first; ticket; ticket = ticket->next) {
        const unsigned long long qid = ticket->qid;
        const bool numbered = ticket->qtag.length > 0;
        ScopedRows<MessageRow> messages;
        if (numbered) {
            ScopedTextBuffer messageSql;
            BuildRowSelectSql(TableDescOf<MessageRow>(), messageSql.get());
            messageSql.text.AppendCStr(" WHERE qid = ? ORDER BY mid ASC;");
            ScopedParamList qidParam;
            ParamListAppendNumber(qidParam.get(), ParamKindUInt64, static_cast<int64_t>(ticket->qid));
            if (messageSql.text.Failed() ||
                SelectRowsWithRetry<MessageRow>(connection, messageSql.get(), qidParam.get(), &messages.list) < 0) {
                WarnUnread("the messages of ticket %llu, whose creation did not finish", qid);
                result = -1;
                continue;
            }
            if (messages.list.first) {
                FinishCreation(store, ticket, messages.list.first, &settled, &result);
                continue;
            }
        }
        if (RemoveIncompleteTicket(connection, ticket->qid) == 1) {
            Audit(numbered ? "AUDIT ticket %llu: its creation stopped before its first message - removed at start"
                           : "AUDIT ticket %llu: its creation stopped before its number - removed at start",
                  qid);
            settled++;
        } else {
            Audit(numbered ? "AUDIT ticket %llu: its creation stopped before its first message - it could not be "
                             "removed at start"
                           : "AUDIT ticket %llu: its creation stopped before its number - it could not be removed at "
                             "start",
                  qid);
            result = -1;
        }
    }
    return result < 0 ? -1 : settled;
}

// One AUDIT line naming a removed part file (its name cut, controls blanked).
void AuditPartialFile(uint64_t attachid, const AttachmentRow* row, bool removed)
{
    ScopedTextBuffer name;
    AppendTextReplacingControls(name.get(), row->filename.CStr(), 200);
    char line[420];
    snprintf(line, sizeof line,
             removed ? "AUDIT ticket %llu: the file \"%s\" (attachment %llu, %llu bytes) was stored only in part - "
                       "removed at start"
                     : "AUDIT ticket %llu: the file \"%s\" (attachment %llu, %llu bytes) was stored only in part - "
                       "it could not be removed at start",
             static_cast<unsigned long long>(row->qid), name.CStr(), static_cast<unsigned long long>(attachid),
             static_cast<unsigned long long>(row->filesize));
    WriteLogSinkLine(line);
}

// Attachments without a digest whose blocks do not add up.  Each row of the
// check carries the attachment's id, its size, its block count, the summed
// block length and the highest sequence number (a row type of five 64-bit
// columns holds them).
int32_t RemovePartialFiles(SupportStore* store)
{
    CDBU* connection = store->connection;
    const bool mssql = connection->GetBackEndType() == DBBackEndMSSQL;
    ScopedTextBuffer sql;
    sql.text.AppendCStr("SELECT a.attachid, a.filesize, COUNT(b.attachblockid), COALESCE(SUM(");
    sql.text.AppendCStr(mssql ? "DATALENGTH" : "LENGTH");
    sql.text.AppendCStr("(b.attachblock)), 0), COALESCE(MAX(b.sequence), 0) FROM helvn_s_attachment a LEFT JOIN "
                        "helvn_s_attachmentblock b ON b.attachid = a.attachid WHERE (a.sha256 = '' OR a.sha256 IS "
                        "NULL) AND a.blobid = 0 AND a.filesize > 0 GROUP BY a.attachid, a.filesize ORDER BY "
                        "a.attachid;");
    ScopedParamList none;
    ScopedRows<QueryLinkTagRow> checks;
    if (sql.text.Failed() ||
        SelectRowsWithRetry<QueryLinkTagRow>(connection, sql.get(), none.get(), &checks.list) < 0) {
        WarnUnread("which stored files are short of their blocks");
        return -1;
    }
    int32_t settled = 0, result = 0;
    for (QueryLinkTagRowNode* check = checks.list.first; check; check = check->next) {
        const uint64_t attachid = check->qlinkid, size = static_cast<uint64_t>(check->adddate);
        const uint64_t blocks = check->linkid, length = check->qid, highest = check->sid;
        const uint64_t expected = static_cast<uint64_t>(AttachmentBlockCount(size));
        if (blocks == expected && length == static_cast<uint64_t>(AttachmentEncodedLength(size)) &&
            highest + 1 == expected)
            continue;  // whole; only its digest is missing
        AttachmentRow row;
        ClearAttachmentRow(&row);
        if (store->ReadAttachmentById(attachid, &row) < 0) {
            WarnUnread("attachment %llu, stored only in part", static_cast<unsigned long long>(attachid));
            result = -1;
            continue;
        }
        const bool removed = DeleteAttachmentWithBlocks(connection, attachid) == 1;
        AuditPartialFile(attachid, &row, removed);
        FreeAttachmentRowStrings(&row);
        settled += removed ? 1 : 0;
    }
    return result < 0 ? -1 : settled;
}

// Blocks whose attachment row is gone.
int32_t RemoveOrphanBlocks(SupportStore* store)
{
    CDBU* connection = store->connection;
    ScopedTextBuffer sql("SELECT DISTINCT attachid, attachid, 0, '' FROM helvn_s_attachmentblock WHERE NOT EXISTS "
                         "(SELECT 1 FROM helvn_s_attachment WHERE helvn_s_attachment.attachid = "
                         "helvn_s_attachmentblock.attachid);");
    ScopedParamList none;
    ScopedRows<AttachmentBlockRow> owners;
    if (sql.text.Failed() ||
        SelectRowsWithRetry<AttachmentBlockRow>(connection, sql.get(), none.get(), &owners.list) < 0) {
        WarnUnread("which file blocks are without their attachment row");
        return -1;
    }
    int32_t settled = 0, result = 0;
    for (AttachmentBlockRowNode* owner = owners.list.first; owner; owner = owner->next) {
        ScopedParamList params;
        ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(owner->attachid));
        int removed =
            DeleteWithRetry(connection, "DELETE FROM helvn_s_attachmentblock WHERE attachid = ?;", params.get());
        char line[220];
        if (removed >= 0)
            snprintf(line, sizeof line,
                     "AUDIT %d block(s) of attachment %llu were stored without their attachment row - removed at "
                     "start",
                     removed, static_cast<unsigned long long>(owner->attachid));
        else
            snprintf(line, sizeof line,
                     "AUDIT the blocks of attachment %llu were stored without their attachment row - they could not "
                     "be removed at start",
                     static_cast<unsigned long long>(owner->attachid));
        WriteLogSinkLine(line);
        if (removed >= 0)
            settled++;
        else
            result = -1;
    }
    return result < 0 ? -1 : settled;
}

}  // namespace

int32_t RepairIncompleteWrites(SupportStore* store)
{
    if (!store || !store->connection) return -1;
    // Tickets first: removing one takes its half files with it.
    int32_t steps[] = {SettleUnfinishedCreations(store), RemovePartialFiles(store), RemoveOrphanBlocks(store)};
    int32_t settled = 0;
    for (int32_t n : steps) {
        if (n < 0) return -1;
        settled += n;
    }
    return settled;
}
