// hv_canned_replies.cpp - predefined replies: the reads for the reply
// composer and the replies page, adding one at the end of the list within a
// per-scope limit, and the guarded change and move.  Adding, changing and
// moving hold the connection's sequence lock from the first read to the last
// write; the WHERE guards keep writers on other connections from being
// overwritten, and a guard that matched no row is reported as refused.  A
// connection without its sequence lock is refused rather than run unguarded.
#include <cstring>
#include <vector>

#include "db/hv_db_failure.h"
#include "db/hv_db_types.h"
#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "platform/hv_clock.h"
#include "store/hv_canned_replies.h"
#include "store/hv_store_statements.h"

namespace {

// Frees its rows when it goes out of scope, so the early returns in the methods below need no
// clean-up of their own.
struct ScopedReplies {
    CannedReplyRowList list;
    ~ScopedReplies() { FreeCannedReplyRowList(&list); }
};

// The suffix is appended directly to the generated SELECT, so it must begin with a space and bring
// its own semicolon. The parameters are bound in the order of its question marks; a negative
// result means the read failed.
int32_t SelectReplies(CDBU* connection, const char* suffix, ParamList* params, CannedReplyRowList* rows)
{
    ScopedTextBuffer sql;
    BuildRowSelectSql(TableDescOf<CannedReplyRow>(), sql.get());
    sql.text.AppendCStr(suffix);
    return SelectRowsWithRetry<CannedReplyRow>(connection, sql.get(), params, rows);
}

// The list takes signed 64-bit numbers, so the id is cast and ParamKindUInt64 records that it is
// unsigned.
void AppendUInt64(ParamList* params, uint64_t value)
{
    ParamListAppendNumber(params, ParamKindUInt64, static_cast<int64_t>(value));
}

// Compares bytes, so case and trailing spaces count. The length is checked first: stored "Hello!"
// (6) against "Hello" (5) differs without memcmp being run. The text must not be null.
bool SameText(const TextBuffer* stored, const char* text)
{
    size_t length = strlen(text);
    return static_cast<size_t>(stored->length) == length && memcmp(stored->CStr(), text, length) == 0;
}

// The guarded order write of a move: rows changed, or -1.
int WriteGuardedOrder(CDBU* connection, uint32_t crid, uint64_t sid, uint32_t deptid, int32_t order)
{
    ScopedParamList params;
    // The append order has to follow the question marks: the new order first, then the crid, sid
    // and deptid that guard the row.
    ParamListAppendNumber(params.get(), ParamKindInt32, order);
    AppendUInt64(params.get(), crid);
    AppendUInt64(params.get(), sid);
    AppendUInt64(params.get(), deptid);
    const char* sql = "UPDATE helvn_s_cannedreply SET displayorder = ? WHERE crid = ? AND sid = ? AND deptid = ? AND "
                      "isnotactive = 0;";
    // If another connection has given the reply a new owner or department, or retired it, the
    // WHERE matches nothing and the result is 0 rather than an error.
    return connection->Update(sql, 0, params.get(), nullptr);
}

// 1 when the stored reply is active and still has the expected owner,
// department and order (order < 0: not checked).
bool ReplyAsExpected(const CannedReplyRow* row, uint64_t sid, uint32_t deptid, int32_t order)
{
    // UpdateCannedReply passes -1 for the order because an edit does not depend on the position;
    // SwapCannedReplyOrder passes the orders its caller saw.
    return row->isnotactive == 0 && row->sid == sid && row->deptid == deptid &&
           (order < 0 || row->displayorder == order);
}

}  // namespace

int32_t CountCannedRepliesInScope(CDBU* connection, uint64_t sid, uint32_t deptid, uint32_t excludedCrid)
{
    ScopedParamList params;
    const char* suffix;
    if (sid != 0) {
        AppendUInt64(params.get(), sid);
        // An excludedCrid of 0 excludes nothing in practice, as 0 is treated as "no reply"
        // throughout; InsertCannedReply counts that way.
        suffix = " WHERE isnotactive = 0 AND sid = ? AND crid <> ?;";
    } else {
        AppendUInt64(params.get(), deptid);
        // The sid = 0 condition keeps personal replies filed under the same department out of the
        // shared count.
        suffix = " WHERE isnotactive = 0 AND sid = 0 AND deptid = ? AND crid <> ?;";
    }
    AppendUInt64(params.get(), excludedCrid);
    ScopedReplies rows;
    int32_t n = SelectReplies(connection, suffix, params.get(), &rows.list);
    // The matching rows are loaded and counted here. A failed read must stay -1: taken as 0 it
    // would look like an empty scope and let the limit be passed.
    return n < 0 ? -1 : rows.list.count;
}

void BuildHighestCannedReplyOrderSql(TextBuffer* out, int32_t backEnd)
{
    // Empties the buffer first, since what follows only appends.
    out->Free();
    // The number is the same as kCannedReplyOrderCeiling in the header, and the two have to change
    // together. It leaves room for the next step: the highest order that can be found is
    // 1999999999, and adding 10 still fits in 32 bits.
    const char* condition =
        " WHERE isnotactive = 0 AND displayorder < 2000000000 ORDER BY displayorder DESC, crid DESC";
    if (backEnd == DBBackEndMSSQL) {
        out->AppendCStr("SELECT TOP 1 ");
        // TOP has to stand before the columns, so the generated SELECT cannot be used here. This
        // handwritten column list is read into the same CannedReplyRow and must be kept in step
        // with its table description.
        out->AppendCStr("crid, adddate, isnotactive, displayorder, deptid, sid, crfolderid, title, body FROM "
                        "helvn_s_cannedreply");
        out->AppendCStr(condition);
        out->AppendCStr(";");
        return;
    }
    BuildRowSelectSql(TableDescOf<CannedReplyRow>(), out);
    out->AppendCStr(condition);
    out->AppendCStr(" LIMIT 1;");
}

int32_t ReadHighestCannedReplyOrder(CDBU* connection, int32_t* order)
{
    if (!connection) return -1;
    ScopedTextBuffer sql;
    BuildHighestCannedReplyOrderSql(sql.get(), connection->GetBackEndType());
    ScopedReplies rows;
    if (SelectRowsWithRetry<CannedReplyRow>(connection, sql.get(), nullptr, &rows.list) < 0) return -1;
    // With no row found, *order is left untouched, so a caller that goes on after 0 must have set
    // its own default.
    if (!rows.list.first) return 0;
    if (order) *order = rows.list.first->displayorder;
    return 1;
}

// Fills out with the agent's own and the shared replies, for the given department and for deptid
// 0. The return value is the number of replies, and a failed read gives 0 just as an empty list
// does.
int32_t SupportStore::ListCannedRepliesForAgent(uint32_t deptid, uint64_t sid, CannedReplyRowList* out)
{
    if (!out) return 0;
    FreeCannedReplyRowList(out);
    ScopedParamList params;
    AppendUInt64(params.get(), sid);
    AppendUInt64(params.get(), deptid);
    ScopedReplies rows;
    if (SelectReplies(connection,
                      " WHERE isnotactive = 0 AND (sid = 0 OR sid = ?) AND (deptid = 0 OR deptid = ?) ORDER BY "
                      "displayorder ASC, crid ASC;",
                      params.get(), &rows.list) < 0)
        return 0;
    for (CannedReplyRowNode* row = rows.list.first; row; row = row->next) {
        // Applies the scope rule of the WHERE once more to each row. For sid 7 and deptid 3, a row
        // with sid 0 and deptid 3 is copied, while one with sid 7 and deptid 5 is skipped.
        if (row->isnotactive != 0 || (row->sid != 0 && row->sid != sid) || (row->deptid != 0 && row->deptid != deptid))
            continue;
        CannedReplyRowNode* copy = AppendCannedReplyRow(out);
        if (copy) CopyCannedReplyRow(copy, row);
    }
    return out->count;
}

int32_t SupportStore::ListActiveCannedReplies(CannedReplyRowList* out)
{
    if (!out) return -1;
    FreeCannedReplyRowList(out);
    // Sorting by crid after displayorder gives replies with equal orders a fixed sequence.
    // SwapCannedReplyOrder depends on this sort, both to find equal neighbours and to renumber.
    int32_t n = SelectReplies(connection, " WHERE isnotactive = 0 ORDER BY displayorder ASC, crid ASC;", nullptr, out);
    return n < 0 ? -1 : out->count;
}

// Retired replies are returned too, as the statement has no isnotactive condition; callers that
// need an active one test it with ReplyAsExpected. Out is written only when the result is 1.
int32_t SupportStore::ReadCannedReplyById(uint32_t crid, CannedReplyRow* out)
{
    if (crid == 0) return 0;
    ScopedParamList params;
    AppendUInt64(params.get(), crid);
    ScopedReplies rows;
    if (SelectReplies(connection, " WHERE crid = ?;", params.get(), &rows.list) < 0) return -1;
    if (!rows.list.first || rows.list.first->crid != crid) return 0;
    if (out) CopyCannedReplyRow(out, rows.list.first);
    return 1;
}

int32_t SupportStore::ListCannedReplyFolders(CannedReplyFolderRowList* out)
{
    if (!out) return -1;
    FreeCannedReplyFolderRowList(out);
    CannedReplyFolderRowList rows;
    InitRowList(&rows);
    ScopedTextBuffer sql;
    BuildRowSelectSql(TableDescOf<CannedReplyFolderRow>(), sql.get());
    sql.text.AppendCStr(" ORDER BY displayorder ASC, crfolderid ASC;");
    int32_t n = SelectRowsWithRetry<CannedReplyFolderRow>(connection, sql.get(), nullptr, &rows);
    if (n >= 0) {
        for (CannedReplyFolderRowNode* row = rows.first; row; row = row->next) {
            // Retired folders are dropped here because the statement reads them as well.
            if (row->isnotactive != 0) continue;
            CannedReplyFolderRowNode* copy = AppendCannedReplyFolderRow(out);
            if (copy) CopyCannedReplyFolderRow(copy, row);
        }
    }
    // This list has no scope guard, so it is freed by hand on the shared path for success and
    // failure.
    FreeCannedReplyFolderRowList(&rows);
    return n < 0 ? -1 : out->count;
}

// Returns the new crid, or 0 for any refusal or failure. *limitReached is what tells a full scope
// from the other reasons.
uint32_t SupportStore::InsertCannedReply(uint32_t deptid, uint64_t sid, const char* title, const char* body,
                                         int32_t scopeLimit, int32_t* limitReached)
{
    if (limitReached) *limitReached = 0;
    if (!title || !*title || !body || !*body || !connection) return 0;
    if (!connection->statementGroupLock) return 0;  // the read-check-write could interleave
    // Held until the method returns, so two additions on this connection cannot both read 40 as
    // the highest order and both take 50.
    SequenceLockGuard sequence(connection);
    if (scopeLimit > 0) {
        int32_t inScope = CountCannedRepliesInScope(connection, sid, deptid, 0);
        if (inScope < 0) return 0;
        // The count is taken before the insert, hence >=: with a limit of 5, four replies allow a
        // fifth and five refuse. A limit of 0 or less skips the check.
        if (inScope >= scopeLimit) {
            if (limitReached) *limitReached = 1;
            return 0;
        }
    }
    int32_t highest = 0;
    int32_t found = ReadHighestCannedReplyOrder(connection, &highest);
    if (found < 0) return 0;
    // Orders go up in steps of 10 from a minimum of 10: an empty list or a highest order of 3
    // gives 10, a highest of 40 gives 50.
    int32_t order = (found == 0 || highest < 10) ? 10 : highest + 10;

    // The eight values follow the column list of the INSERT. The two constant zeros are
    // isnotactive and crfolderid.
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindInt64, WallClockNow());
    ParamListAppendNumber(params.get(), ParamKindInt32, 0);
    ParamListAppendNumber(params.get(), ParamKindInt32, order);
    ParamListAppendNumber(params.get(), ParamKindUInt32, deptid);
    AppendUInt64(params.get(), sid);
    ParamListAppendNumber(params.get(), ParamKindUInt32, 0);
    ParamListAppendCStr(params.get(), title);
    ParamListAppendCStr(params.get(), body);
    int64_t newId = 0;
    int32_t failureClass = 0;
    if (InsertWithRetry(connection,
                        "INSERT INTO helvn_s_cannedreply (adddate, isnotactive, displayorder, deptid, sid, crfolderid, "
                        "title, body) VALUES (?, ?, ?, ?, ?, ?, ?, ?);",
                        0, params.get(), &newId, &failureClass, 0) < 0)
        return 0;
    // A crid has 32 bits. An id outside that range is reported as 0, because cutting it down could
    // name a different reply.
    if (newId <= 0 || static_cast<uint64_t>(newId) > 0xffffffffu) return 0;
    return static_cast<uint32_t>(newId);
}

// Result: 1 changed, 0 refused because the reply is no longer as expected or the input is
// unusable, 2 nothing to change, 3 the new scope is full, -1 failed.
int32_t SupportStore::UpdateCannedReply(uint32_t crid, uint64_t expectedSid, uint32_t expectedDeptid,
                                        const char* expectedTitle, const char* expectedBody, uint64_t newSid,
                                        uint32_t newDeptid, const char* newTitle, const char* newBody,
                                        int32_t scopeLimit)
{
    if (crid == 0 || !newTitle || !*newTitle || !newBody || !*newBody || !connection) return 0;
    if (!connection->statementGroupLock) return -1;
    SequenceLockGuard sequence(connection);
    CannedReplyRow stored;
    ClearCannedReplyRow(&stored);
    // Frees the strings of the stored row on each return below. The row was cleared before, so
    // this also holds when the read fills nothing.
    struct Release {
        CannedReplyRow* row;
        ~Release() { FreeCannedReplyRowStrings(row); }
    } release{&stored};
    int32_t found = ReadCannedReplyById(crid, &stored);
    if (found < 0) return -1;
    if (found == 0 || !ReplyAsExpected(&stored, expectedSid, expectedDeptid, -1)) return 0;
    // A null expected text means the caller does not want that text compared.
    if (expectedTitle && !SameText(&stored.title, expectedTitle)) return 0;
    if (expectedBody && !SameText(&stored.body, expectedBody)) return 0;
    bool scopeMoves = newSid != stored.sid || newDeptid != stored.deptid;
    if (!scopeMoves && SameText(&stored.title, newTitle) && SameText(&stored.body, newBody)) return 2;
    // The limit matters only when the reply changes scope, so editing inside a full scope stays
    // possible. The reply itself is left out of the count: an owner with 5 replies and a limit of
    // 5 who changes the department of one has 4 others, which passes.
    if (scopeMoves && scopeLimit > 0) {
        int32_t inScope = CountCannedRepliesInScope(connection, newSid, newDeptid, crid);
        if (inScope < 0) return -1;
        if (inScope >= scopeLimit) return 3;
    }
    // The new title, body, sid and deptid come first, then the crid and the expected sid and
    // deptid for the WHERE.
    ScopedParamList params;
    ParamListAppendCStr(params.get(), newTitle);
    ParamListAppendCStr(params.get(), newBody);
    AppendUInt64(params.get(), newSid);
    AppendUInt64(params.get(), newDeptid);
    AppendUInt64(params.get(), crid);
    AppendUInt64(params.get(), expectedSid);
    AppendUInt64(params.get(), expectedDeptid);
    int changed = connection->Update(
        "UPDATE helvn_s_cannedreply SET title = ?, body = ?, sid = ?, deptid = ? WHERE crid = ? AND sid = ? AND "
        "deptid = ? AND isnotactive = 0;",
        0, params.get(), nullptr);
    if (changed < 0) {
        LogDBFailure(connection, "update", changed);
        return -1;
    }
    // No row matched: another connection moved or retired the reply after
    // our read; the caller shows it as changed by someone else.
    return changed > 0 ? 1 : 0;
}

// Moves A ahead of B by exchanging their orders. Result: 1 swapped, 0 refused, 2 A already stands
// before B, -1 failed.
int32_t SupportStore::SwapCannedReplyOrder(uint32_t cridA, uint64_t sidA, uint32_t deptidA, int32_t orderA,
                                           uint32_t cridB, uint64_t sidB, uint32_t deptidB, int32_t orderB)
{
    if (cridA == 0 || cridB == 0 || cridA == cridB || !connection) return 0;
    if (!connection->statementGroupLock) return -1;
    SequenceLockGuard sequence(connection);
    CannedReplyRow a, b;
    ClearCannedReplyRow(&a);
    ClearCannedReplyRow(&b);
    int32_t readA = ReadCannedReplyById(cridA, &a);
    int32_t readB = readA < 0 ? -1 : ReadCannedReplyById(cridB, &b);
    // Evaluated before the strings are freed, but reported after the read failures below, so that
    // a failed read gives -1 and not "changed by someone else".
    bool expected = readA == 1 && readB == 1 && ReplyAsExpected(&a, sidA, deptidA, orderA) &&
                    ReplyAsExpected(&b, sidB, deptidB, orderB);
    FreeCannedReplyRowStrings(&a);
    FreeCannedReplyRowStrings(&b);
    if (readA < 0 || readB < 0) return -1;
    if (!expected) return 0;

    ScopedReplies active;
    if (ListActiveCannedReplies(&active.list) < 0) return -1;
    bool clash = false;
    // The list is sorted by order, so equal orders are neighbours and one pass finds them.
    // Exchanging two equal numbers would move nothing.
    for (CannedReplyRowNode* row = active.list.first; row && row->next; row = row->next)
        if (row->displayorder == row->next->displayorder) clash = true;
    if (clash) {
        // Keeps the renumbering within 32 bits: 100000000 replies in steps of 10 reach 1000000000.
        if (active.list.count > 100000000) return 0;
        int32_t next = 10;
        // Renumbers in the present sequence and writes only rows that differ. Replies 4, 9 and 12
        // with orders 10, 10 and 20 become 10, 20 and 30, and reply 4 needs no write.
        for (CannedReplyRowNode* row = active.list.first; row; row = row->next, next += 10) {
            if (row->displayorder != next) {
                ScopedParamList params;
                ParamListAppendNumber(params.get(), ParamKindInt32, next);
                AppendUInt64(params.get(), row->crid);
                int written = connection->Update("UPDATE helvn_s_cannedreply SET displayorder = ? WHERE crid = ?;", 0,
                                                 params.get(), nullptr);
                if (written < 0) {
                    LogDBFailure(connection, "update", written);
                    return -1;
                }
            }
            // The orders passed in no longer hold after the renumbering. If A is reply 9 and B
            // reply 4 in that example, they go on with 20 and 10.
            if (row->crid == cridA) orderA = next;
            if (row->crid == cridB) orderB = next;
        }
    }
    // A lower order stands earlier in the list, so with A at 10 and B at 20 there is nothing to
    // swap. Any renumbering done above remains.
    if (orderA < orderB) return 2;

    // A is written first and shares B's order until B is written, which is why the failure paths
    // below deal with A.
    int movedA = WriteGuardedOrder(connection, cridA, sidA, deptidA, orderB);
    if (movedA < 0) {
        LogDBFailure(connection, "update", movedA);
        return -1;
    }
    if (movedA == 0) return 0;  // A moved or retired meanwhile: B stays as it is
    int movedB = WriteGuardedOrder(connection, cridB, sidB, deptidB, orderA);
    if (movedB > 0) return 1;
    if (movedB < 0) LogDBFailure(connection, "update", movedB);
    // B was not moved: A takes its old order back so no two replies share one.
    int restored = WriteGuardedOrder(connection, cridA, sidA, deptidA, orderA);
    if (restored < 0) LogDBFailure(connection, "update", restored);
    // Tells a failed write of B (-1) from a B that no longer matched (0), whether or not A could
    // be put back.
    return movedB < 0 ? -1 : 0;
}
