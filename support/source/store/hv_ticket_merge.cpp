// hv_ticket_merge.cpp - folding a duplicate ticket into another (merge),
// opening a new ticket out of an existing one (split), and the reads of
// both relations for the ticket detail page.  A split's new ticket, its split
// record and its event are one transaction, as a merge's writes are.
//
// A merge never moves messages: the merged ticket only points at its target
// (mergedto), and tickets that pointed at the source are re-pointed, so no
// chain forms.  The merge holds the connection's sequence lock from its reads
// to its event; the department and mergedto checks guard against writers on
// other connections.  Its updates, note and event commit together
// (hv_ticket_change_commit.h): a merge cut short would leave the source
// merged without the target's subject, note and event, and could not be done
// again.
#include "db/hv_config_cache.h"
#include "db/hv_db_failure.h"
#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "platform/hv_kill_point.h"
#include "store/hv_creation_locks.h"
#include "store/hv_indexer_wake.h"
#include "store/hv_message_insert.h"
#include "store/hv_relation_reads.h"
#include "store/hv_store_statements.h"
#include "store/hv_store_types.h"
#include "store/hv_ticket_change_commit.h"
#include "store/hv_ticket_create.h"
#include "store/hv_ticket_event_codes.h"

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

int64_t Id(uint64_t id)
{
    return static_cast<int64_t>(id);
}

bool NonEmpty(const char* text)
{
    return text && *text;
}

// Answers of a merge attempt that rolled back because the subject change or
// the note was refused (not lost): the merge runs again without it.
constexpr int32_t kSubjectRefused = kTicketChangeSkipped;
constexpr int32_t kNoteRefused = kTicketChangeSkipped + 1;

// One update of the merge inside its transaction, run once (the transaction
// decides what runs again). Rows changed, or negative.
int UpdateTicketColumn(CDBU* connection, const char* sql, ParamList* params)
{
    int32_t failureClass = 0, retried = 0;
    return UpdateWithRetryCString(connection, sql, params, HV_DB_RETRY_NEVER, &failureClass, &retried);
}

// A statement refused for its values, not for the connection: without it the
// rest still stands.
bool RefusedForItsValues(int32_t failureClass)
{
    return failureClass == DBFailureOther || failureClass == DBFailureValueTooLong;
}

struct MergeAttempt {
    SupportStore* store;
    uint64_t sourceQid, targetQid;
    const char* newSubject;  // null: none, or dropped after a refusal
    const char* note;
    uint32_t seenSourceDeptid, seenTargetDeptid;
    uint64_t sid;
    const char *firstname, *lastname, *email;
    int64_t now;
    ScopedTicket source, target;
    bool noteStored = false;
    bool partlyDone = false;  // a subject or note that could not even be made ready

    // The reads, checks and writes; the event and commit are the caller's.
    int32_t Run();
};

int32_t MergeAttempt::Run()
{
    CDBU* connection = store->connection;
    noteStored = false;
    source.Reset();
    target.Reset();
    int32_t read = store->ReadTicketById(sourceQid, &source.row);
    if (read == 1) read = store->ReadTicketById(targetQid, &target.row);
    if (read != 1) return read < 0 ? kTicketChangeFailed : 0;
    if (source.row.mergedto != 0) return 2;
    if (target.row.mergedto != 0 || source.row.deptid != seenSourceDeptid || target.row.deptid != seenTargetDeptid)
        return 0;
    if (source.row.aid != target.row.aid) return 3;

    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, Id(targetQid));
    ParamListAppendNumber(params.get(), ParamKindUInt64, Id(sourceQid));
    int changed = UpdateTicketColumn(connection, "UPDATE helvn_s_query SET mergedto = ? WHERE qid = ?;", params.get());
    if (changed <= 0) return changed < 0 ? kTicketChangeFailed : 0;
    KillPoint("merge-source");
    // Earlier merges into the source follow it.
    if (UpdateTicketColumn(connection, "UPDATE helvn_s_query SET mergedto = ? WHERE mergedto = ?;", params.get()) < 0)
        return kTicketChangeFailed;
    KillPoint("merge-repoint");

    if (NonEmpty(newSubject)) {
        ScopedTextBuffer subject;
        ScopedParamList subjectParams;
        if (CopyCStringCut(subject.get(), newSubject, kStoreSubjectLimit) < 0) {
            partlyDone = true;
        } else {
            ParamListAppendText(subjectParams.get(), subject.get());
            ParamListAppendNumber(subjectParams.get(), ParamKindUInt64, Id(targetQid));
            if (UpdateTicketColumn(connection, "UPDATE helvn_s_query SET subject = ? WHERE qid = ?;",
                                   subjectParams.get()) < 0)
                return RefusedForItsValues(ClassifyDBFailure(connection)) ? kSubjectRefused : kTicketChangeFailed;
            target.row.subject.Free();
            target.row.subject.Append(subject.text.data, subject.text.length);
            KillPoint("merge-subject");
        }
    }

    if (NonEmpty(note)) {
        MessageAuthor author;
        ScopedTextBuffer text(note);
        if (!author.Set(firstname, lastname, email) || text.text.Failed()) {
            partlyDone = true;
        } else {
            MessageFields fields = {targetQid, now, 300, sid, 1, 0, 1, nullptr, text.get(), text.get(), 0};
            int32_t reason = 0;
            if (InsertAuthoredMessage(connection, fields, author, &reason) == 0)
                return reason == StoreFailureOther || reason == StoreFailureValueTooLong ? kNoteRefused
                                                                                         : kTicketChangeFailed;
            noteStored = true;
            KillPoint("merge-note");
        }
    }
    return kTicketChangeWritten;
}

}  // namespace

int32_t SupportStore::MergeTicket(uint64_t sourceQid, uint64_t targetQid, const char* newSubject, const char* note,
                                  uint32_t seenSourceDeptid, uint32_t seenTargetDeptid, uint64_t sid,
                                  const char* firstname, const char* lastname, const char* email, int32_t* partlyDone)
{
    if (partlyDone) *partlyDone = 0;
    if (sourceQid == 0 || targetQid == 0 || sourceQid == targetQid) return 0;
    // Without the sequence lock the checks below could interleave with another
    // request thread's merge on this connection.
    if (!connection || !connection->statementGroupLock) return 0;
    MergeAttempt merge{
        this,     sourceQid, targetQid,         newSubject, note, seenSourceDeptid, seenTargetDeptid, sid, firstname,
        lastname, email,     CurrentUnixTime(), {},         {}};
    // The event is recorded on the target, with the subject change applied.
    const TicketChangeEvent event = {TicketEventMergedIn, &merge.target.row, merge.now, sid,
                                     firstname,           lastname,          email,     0};
    const TicketChangeKillPoints points = {"merge-event", "merge-commit"};
    int32_t result = 0;
    {
        SequenceLockGuard sequence(connection);
        // A subject or note the database refuses does not keep the merge from
        // standing: it is done again without them, and the caller is told.
        for (int round = 0; round < 3; round++) {
            result = CommitTicketChange(this, event, points, [&merge] { return merge.Run(); });
            if (result == kSubjectRefused) {
                merge.newSubject = nullptr;
            } else if (result == kNoteRefused) {
                merge.note = nullptr;
            } else {
                break;
            }
            merge.partlyDone = true;
        }
    }
    if (result != 1) return result >= kTicketChangeSkipped ? kTicketChangeFailed : result;
    if (partlyDone && merge.partlyDone) *partlyDone = 1;
    if (merge.noteStored) WakeSearchIndexer(this);
    return 1;
}

uint64_t SupportStore::SplitTicket(uint64_t sourceQid, const char* subject, const char* content, uint32_t seenDeptid,
                                   uint64_t sid, const char* firstname, const char* lastname, const char* email,
                                   TextBuffer* outTag)
{
    if (outTag) outTag->Free();
    if (sourceQid == 0 || !NonEmpty(subject)) return 0;
    ScopedTicket source;
    if (FindTicketById(sourceQid, &source.row) != 1) return 0;
    if (source.row.mergedto != 0 || source.row.deptid != seenDeptid) return 0;
    AskerRow asker;
    ClearAskerRow(&asker);
    struct AskerGuard {
        AskerRow* row;
        ~AskerGuard() { FreeAskerRowStrings(row); }
    } askerGuard{&asker};
    if (ReadAskerById(&asker, nullptr, source.row.aid) != 1) return 0;

    ScopedTextBuffer text;
    if (NonEmpty(content)) {
        text.text.AppendCStr(content);
    } else {
        text.text.AppendCStr("Split from ticket ");
        text.text.Append(source.row.qtag.data, source.row.qtag.length);
        text.text.AppendCStr(": ");
        text.text.Append(source.row.subject.data, source.row.subject.length);
    }
    ScopedTextBuffer newSubject(subject), empty, tag;
    if (text.text.Failed() || newSubject.text.Failed()) return 0;

    NewTicketRequest request = {};
    request.deptid = source.row.deptid;
    request.priorityid = source.row.priorityid;
    request.firstname = &asker.firstname;
    request.lastname = &asker.lastname;
    request.loginemail = &asker.loginemail;
    request.phone = empty.get();
    request.address = empty.get();
    request.subject = newSubject.get();
    request.plaintext = text.get();
    request.outtag = tag.get();
    request.channeltype = 1;
    request.format = 1;
    request.richcontent = empty.get();

    // The new ticket, its split record and its event commit together: a
    // split-off ticket without its relation or its event could not be told
    // from any other ticket of the requester.
    ScopedTicket created;
    const TicketChangeEvent event = {
        TicketEventSplitOff, &created.row, CurrentUnixTime(), sid, firstname, lastname, email, 0};
    const TicketChangeKillPoints points = {"split-event", "split-commit"};
    auto attempt = [&]() -> int32_t {
        created.Reset();
        tag.text.Free();
        const uint64_t newQid = CreateTicket(&request);
        if (newQid == 0) return kTicketChangeFailed;
        ScopedParamList params;
        ParamListAppendNumber(params.get(), ParamKindInt64, event.time);
        ParamListAppendNumber(params.get(), ParamKindUInt64, Id(sourceQid));
        ParamListAppendText(params.get(), &source.row.qtag);
        ParamListAppendNumber(params.get(), ParamKindUInt64, Id(newQid));
        ParamListAppendNumber(params.get(), ParamKindUInt64, Id(sid));
        int64_t newId = 0;
        int32_t failureClass = 0;
        static const char kInsertSplit[] =
            "INSERT INTO helvn_s_query_splittag (adddate, splitid, splittag, qid, sid) VALUES (?, ?, ?, ?, ?);";
        if (InsertWithRetry(connection, kInsertSplit, -1, params.get(), &newId, &failureClass, 0) <= 0)
            return kTicketChangeFailed;
        KillPoint("split-record");
        return ReadTicketById(newQid, &created.row) == 1 ? kTicketChangeWritten : kTicketChangeFailed;
    };
    int32_t result = 0;
    {
        TicketCreationLocks locks(connection);
        result = CommitTicketChange(this, event, points, attempt);
    }
    if (result != 1) return 0;
    WakeSearchIndexer(this);
    if (outTag) outTag->Append(tag.text.data, tag.text.length);
    return created.row.qid;
}

int32_t SupportStore::ListSplitsFromTicket(uint64_t qid, QuerySplitTagRowList* out)
{
    return SelectRelationRows<QuerySplitTagRow>(connection, " WHERE splitid = ?;", qid, out);
}

int32_t SupportStore::ListSplitOrigin(uint64_t qid, QuerySplitTagRow* out)
{
    QuerySplitTagRowList rows;
    int32_t n = SelectRelationRows<QuerySplitTagRow>(connection, " WHERE qid = ?;", qid, &rows);
    if (n > 0 && out) CopyQuerySplitTagRow(out, rows.first);
    FreeQuerySplitTagRowList(&rows);
    return n > 0 ? 1 : 0;
}

int32_t SupportStore::ListMergedInto(uint64_t qid, QueryRowList* out)
{
    if (!out) return 0;
    FreeQueryRowList(out);
    QueryRowList rows;
    SelectRelationRows<QueryRow>(connection, " WHERE mergedto = ? ORDER BY qid DESC;", qid, &rows);
    int32_t kept = 0;
    while (QueryRowNode* node = rows.first) {
        RowListUnlink(&rows, node);
        if (kept < 10) {
            RowListLinkLast(out, node);
            kept++;
        } else {
            DeleteQueryRowNode(node);
        }
    }
    return kept;
}
