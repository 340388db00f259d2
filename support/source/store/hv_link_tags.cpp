// hv_link_tags.cpp - grouping tickets of any requesters under a free-text
// link tag, removing them again, and the reads of a ticket's tags and a tag's
// tickets.
//
// A tag is matched with only the ASCII letters A-Z folded; every other byte
// must be equal.  The statement folds with LOWER(), which on MariaDB folds
// every letter ("Été" would meet "été"), so the rows found are checked again
// here.  A tag exists while a ticket is under it.  A link (the tag, the
// members and their events) and an unlink (the member, the tag that goes with
// it and the event) each commit in one transaction, so a crash leaves no tag
// with one member and no member without its event.
#include <cstring>

#include "db/hv_config_cache.h"
#include "db/hv_db_failure.h"
#include "db/hv_db_types.h"
#include "db/hv_support_store.h"
#include "db/hv_write_transaction.h"
#include "platform/hv_kill_point.h"
#include "store/hv_relation_reads.h"
#include "store/hv_store_statements.h"
#include "store/hv_ticket_change_commit.h"
#include "store/hv_ticket_event_codes.h"
#include "store/hv_ticket_events.h"

namespace {

struct ScopedTicket {
    QueryRow row;
    ScopedTicket() { ClearQueryRow(&row); }
    ~ScopedTicket() { FreeQueryRowStrings(&row); }
    void Reset()
    {
        FreeQueryRowStrings(&row);
        ClearQueryRow(&row);
    }
};

// An attempt's answer when there is nothing to change: both tickets already
// under the tag, or the ticket not under it.
constexpr int32_t kNothingToDo = kTicketChangeSkipped;

int64_t Id(uint64_t id)
{
    return static_cast<int64_t>(id);
}

bool SameFolded(const TextBuffer* a, const TextBuffer* b)
{
    ScopedTextBuffer fa, fb;
    CopyTextLowerAscii(fa.get(), a);
    CopyTextLowerAscii(fb.get(), b);
    return !fa.text.Failed() && !fb.text.Failed() && fa.text.length == fb.text.length &&
           (fa.text.length == 0 || memcmp(fa.text.data, fb.text.data, fa.text.length) == 0);
}

// The linkid of the tag matching text: 1 found, 0 none, -1 the read failed.
int32_t FindLinkTag(CDBU* connection, int32_t backEnd, const TextBuffer* text, uint64_t* linkid)
{
    ScopedTextBuffer folded;
    CopyTextLowerAscii(folded.get(), text);
    if (folded.text.Failed()) return -1;
    ScopedTextBuffer sql("SELECT linkid, adddate, linktag, sid FROM helvn_s_linktag");
    sql.text.AppendCStr(backEnd == DBBackEndMySQL ? " WHERE LOWER(linktag) = LOWER(? COLLATE utf8mb4_bin);"
                                                  : " WHERE LOWER(linktag) = LOWER(?);");
    ScopedParamList params;
    ParamListAppendText(params.get(), folded.get());
    LinkTagRowList rows;
    int32_t n = SelectRowsWithRetry<LinkTagRow>(connection, sql.get(), params.get(), &rows);
    int32_t found = n < 0 ? -1 : 0;
    for (LinkTagRowNode* row = rows.first; row && found == 0; row = row->next) {
        if (SameFolded(&row->linktag, text)) {
            *linkid = row->linkid;
            found = 1;
        }
    }
    FreeLinkTagRowList(&rows);
    return found;
}

// Whether the ticket is under the tag: 1 yes, 0 no, -1 the read failed.
int32_t IsUnderTag(CDBU* connection, uint64_t linkid, uint64_t qid)
{
    ScopedTextBuffer sql("SELECT qlinkid, adddate, linkid, qid, sid FROM helvn_s_query_linktag WHERE linkid = ? AND "
                         "qid = ?;");
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, Id(linkid));
    ParamListAppendNumber(params.get(), ParamKindUInt64, Id(qid));
    QueryLinkTagRowList rows;
    int32_t n = SelectRowsWithRetry<QueryLinkTagRow>(connection, sql.get(), params.get(), &rows);
    FreeQueryLinkTagRowList(&rows);
    return n < 0 ? -1 : (n > 0 ? 1 : 0);
}

bool InsertTicketUnderTag(CDBU* connection, int64_t now, uint64_t linkid, uint64_t qid, uint64_t sid)
{
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindInt64, now);
    ParamListAppendNumber(params.get(), ParamKindUInt64, Id(linkid));
    ParamListAppendNumber(params.get(), ParamKindUInt64, Id(qid));
    ParamListAppendNumber(params.get(), ParamKindUInt64, Id(sid));
    int64_t newId = 0;
    int32_t failureClass = 0;
    return InsertWithRetry(connection,
                           "INSERT INTO helvn_s_query_linktag (adddate, linkid, qid, sid) VALUES (?, ?, ?, ?);", -1,
                           params.get(), &newId, &failureClass, 0) > 0;
}

// One DELETE inside the unlink's transaction, run once (the transaction
// decides what runs again: a repeat on a lost connection could only fail).
// Rows removed, or negative.
int DeleteOnce(CDBU* connection, const char* sql, ParamList* params)
{
    const int result = connection->Delete(sql, -1, params);
    if (result < 0) LogDBFailure(connection, "delete", result);
    return result;
}

}  // namespace

int32_t SupportStore::LinkTickets(uint64_t qidA, uint64_t qidB, const char* tag, uint32_t seenDeptidA,
                                  uint32_t seenDeptidB, uint64_t sid, const char* firstname, const char* lastname,
                                  const char* email)
{
    if (qidA == 0 || qidB == 0 || qidA == qidB || !tag || !*tag) return 0;
    if (!connection || !connection->statementGroupLock) return 0;
    ScopedTextBuffer text(tag);
    if (text.text.Failed()) return -1;
    SequenceLockGuard sequence(connection);
    const int64_t now = CurrentUnixTime();
    ScopedTicket a, b;
    // The tag, its members and their events commit together. The event of the
    // ticket added last is the change's own; one added before it is recorded
    // inside the attempt.
    TicketChangeEvent event = {TicketEventLinked, &b.row, now, sid, firstname, lastname, email, 0};
    const QueryRow* addedFirst = nullptr;
    auto attempt = [&]() -> int32_t {
        a.Reset();
        b.Reset();
        addedFirst = nullptr;
        int32_t read = ReadTicketById(qidA, &a.row);
        if (read == 1) read = ReadTicketById(qidB, &b.row);
        if (read != 1) return read == 0 ? 0 : kTicketChangeFailed;
        if (a.row.mergedto != 0 || b.row.mergedto != 0 || a.row.deptid != seenDeptidA || b.row.deptid != seenDeptidB)
            return 0;
        uint64_t linkid = 0;
        int32_t found = FindLinkTag(connection, backEndType, text.get(), &linkid);
        if (found < 0) return kTicketChangeFailed;
        if (found == 0) {
            ScopedParamList params;
            ParamListAppendNumber(params.get(), ParamKindInt64, now);
            ParamListAppendText(params.get(), text.get());  // kept as the agent typed it
            ParamListAppendNumber(params.get(), ParamKindUInt64, Id(sid));
            int64_t newId = 0;
            int32_t failureClass = 0;
            if (InsertWithRetry(connection, "INSERT INTO helvn_s_linktag (adddate, linktag, sid) VALUES (?, ?, ?);", -1,
                                params.get(), &newId, &failureClass, 0) <= 0 ||
                newId <= 0)
                return kTicketChangeFailed;
            linkid = static_cast<uint64_t>(newId);
            KillPoint("link-tag");
        }
        const QueryRow* added = nullptr;
        for (const QueryRow* ticket : {&a.row, &b.row}) {
            int32_t under = IsUnderTag(connection, linkid, ticket->qid);
            if (under < 0) return kTicketChangeFailed;
            if (under == 1) continue;
            if (!InsertTicketUnderTag(connection, now, linkid, ticket->qid, sid)) return kTicketChangeFailed;
            KillPoint("link-member");
            if (added) {
                if (RecordTicketEventInTransaction(this, TicketEventLinked, added, now, sid, firstname, lastname, email,
                                                   0) != 1)
                    return kTicketChangeFailed;
                addedFirst = added;
            }
            added = ticket;
        }
        if (!added) return kNothingToDo;
        event.ticket = added;
        return kTicketChangeWritten;
    };
    const TicketChangeKillPoints points = {"link-event", "link-commit"};
    const int32_t result = CommitTicketChange(this, event, points, attempt);
    if (result == kNothingToDo) return 2;
    if (result == 1 && addedFirst)
        WriteCommittedEventAuditLine(this, TicketEventLinked, addedFirst, sid, firstname, lastname, email);
    return result;
}

int32_t SupportStore::UnlinkTicket(uint64_t linkid, uint64_t qid, uint64_t sid, const char* firstname,
                                   const char* lastname, const char* email)
{
    if (linkid == 0 || qid == 0) return 0;
    if (!connection || !connection->statementGroupLock) return 0;
    SequenceLockGuard sequence(connection);
    // The member, the tag that goes with its last member and the event commit
    // together.
    auto removeMember = [&]() -> int32_t {
        ScopedParamList params;
        ParamListAppendNumber(params.get(), ParamKindUInt64, Id(linkid));
        ParamListAppendNumber(params.get(), ParamKindUInt64, Id(qid));
        const int removed =
            DeleteOnce(connection, "DELETE FROM helvn_s_query_linktag WHERE linkid = ? AND qid = ?;", params.get());
        if (removed < 0) return kTicketChangeFailed;
        if (removed == 0) return kNothingToDo;
        KillPoint("unlink-member");
        ScopedTextBuffer sql("SELECT qlinkid, adddate, linkid, qid, sid FROM helvn_s_query_linktag WHERE linkid = ?;");
        ScopedParamList tagParams;
        ParamListAppendNumber(tagParams.get(), ParamKindUInt64, Id(linkid));
        QueryLinkTagRowList left;
        const int32_t n = SelectRowsWithRetry<QueryLinkTagRow>(connection, sql.get(), tagParams.get(), &left);
        FreeQueryLinkTagRowList(&left);
        if (n < 0) return kTicketChangeFailed;
        if (n == 0 && DeleteOnce(connection, "DELETE FROM helvn_s_linktag WHERE linkid = ?;", tagParams.get()) < 0)
            return kTicketChangeFailed;
        return kTicketChangeWritten;
    };
    ScopedTicket ticket;
    const int32_t exists = FindTicketById(qid, &ticket.row);
    if (exists < 0) return -1;
    if (exists == 0) {
        // A ticket that is gone leaves its tags without an event.
        WriteTransaction tx;
        if (BeginWriteTransaction(connection, &tx) != 0) return -1;
        const int32_t answer = removeMember();
        if (answer == kTicketChangeWritten && CommitWriteTransaction(&tx) == 0) return 1;
        RollbackWriteTransaction(&tx);
        return answer == kNothingToDo ? 2 : -1;
    }
    const TicketChangeEvent event = {
        TicketEventUnlinked, &ticket.row, CurrentUnixTime(), sid, firstname, lastname, email, 0};
    const TicketChangeKillPoints points = {"unlink-event", "unlink-commit"};
    const int32_t result = CommitTicketChange(this, event, points, removeMember);
    return result == kNothingToDo ? 2 : result;
}

int32_t SupportStore::ListTicketLinkTags(uint64_t qid, LinkTagRowList* out)
{
    QueryLinkTagRowList members;
    SelectRelationRows<QueryLinkTagRow>(connection, " WHERE qid = ?;", qid, &members);
    if (out) FreeLinkTagRowList(out);
    int32_t n = 0;
    for (QueryLinkTagRowNode* member = members.first; member && out; member = member->next) {
        LinkTagRowList tags;
        if (SelectRelationRows<LinkTagRow>(connection, " WHERE linkid = ?;", member->linkid, &tags) > 0) {
            CopyLinkTagRow(AppendLinkTagRow(out), tags.first);
            n++;
        }
        FreeLinkTagRowList(&tags);
    }
    FreeQueryLinkTagRowList(&members);
    return n;
}

int32_t SupportStore::ListLinkTagMembers(uint64_t linkid, QueryLinkTagRowList* out)
{
    return SelectRelationRows<QueryLinkTagRow>(connection, " WHERE linkid = ?;", linkid, out);
}
