// hv_store_statements.cpp - insert with re-check, delete with retry, cut texts.
#include "store/hv_store_statements.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "core/hv_log.h"
#include "db/hv_config_cache.h"
#include "db/hv_db_failure.h"
#include "db/hv_schema_sql.h"
#include "store/hv_store_types.h"

namespace {

// Holds the store's write rules for a lost connection. An insert cannot simply be repeated, since
// the first may have taken effect, so InsertWithRecheck searches for the row before trying again.
// InsertRowWithRecheckErased builds both statements from a table description and passes them to
// it. A delete can be repeated directly. The cut functions shorten texts to a byte limit before
// they are stored.
const char kAlreadyStoredLine[] =
    "DB insert: the row was already stored before the connection was lost - not inserted again";

// An id no stored-row check writes: tells "no row" from "a row whose id reads 0".
constexpr uint64_t kNoRowWritten = UINT64_MAX;

}  // namespace

// Classes without a case of their own, new ones included, become StoreFailureOther.
int32_t StoreReasonOfFailureClass(int32_t failureClass)
{
    switch (failureClass) {
    case DBFailureLost: return StoreFailureLost;
    case DBFailureTransient: return StoreFailureTransient;
    case DBFailureValueTooLong: return StoreFailureValueTooLong;
    default: return StoreFailureOther;
    }
}

uint64_t InsertWithRecheck(CDBU* connection, const char* sql, ParamList* params, SelectContext* recheck,
                           int32_t* reason)
{
    int32_t unused = 0;
    // Points at a local when the caller wants no reason, so the writes below need no null test.
    if (!reason) reason = &unused;
    *reason = StoreFailureNone;
    if (!connection || !sql) {
        *reason = StoreFailureOther;
        return 0;
    }
    int32_t sqlLength = static_cast<int32_t>(strlen(sql));
    int64_t newId = 0;
    int32_t failureClass = 0;
    if (InsertWithRetry(connection, sql, sqlLength, params, &newId, &failureClass, 0) >= 0) {
        if (newId != 0) return static_cast<uint64_t>(newId);
        *reason = StoreFailureOther;
        return 0;
    }
    // Only a lost connection leaves the outcome open; for other classes the row counts as not
    // stored and no re-check is made.
    if (failureClass != DBFailureLost) {
        *reason = StoreReasonOfFailureClass(failureClass);
        return 0;
    }
    // Inside a transaction the lost connection took the row with it: the
    // caller rolls back, and a re-check could only fail.
    if (GetDBThreadState()->noRetry) {
        *reason = StoreFailureLost;
        return 0;
    }

    // The row may or may not be stored: only the re-check can tell.
    if (!recheck || !recheck->storedRowCheck || recheck->statement.Failed() || recheck->statement.length <= 0) {
        *reason = StoreFailureUnsettled;
        return 0;
    }
    uint64_t found = kNoRowWritten;
    int32_t check = recheck->storedRowCheck(connection, &recheck->statement, &recheck->params, &found);
    // With check 1 and found 42, the first insert took effect and 42 is the answer. Check 1 with
    // found 0 is a row without a usable id, which ends as unsettled below. Only check 0 with found
    // untouched proves there is no row and allows the second insert.
    if (check == 1 && found != 0 && found != kNoRowWritten) {
        if (AllowDBFailureLine()) WriteLogSinkLine(kAlreadyStoredLine);
        return found;
    }
    if (check != 0 || found != kNoRowWritten) {  // the check failed, or the row's id reads 0
        *reason = StoreFailureUnsettled;
        return 0;
    }
    newId = 0;
    // The final 1 turns off the transient retry. If the connection is lost again there is no
    // further re-check, and the reason is StoreFailureUnsettled.
    if (InsertWithRetry(connection, sql, sqlLength, params, &newId, &failureClass, 1) >= 0) {
        if (newId != 0) return static_cast<uint64_t>(newId);
        *reason = StoreFailureOther;
        return 0;
    }
    *reason = failureClass == DBFailureLost ? StoreFailureUnsettled : StoreReasonOfFailureClass(failureClass);
    return 0;
}

uint64_t InsertRowWithRecheckErased(CDBU* connection, const TableDesc& table, ParamList* insertParams,
                                    const char* recheckSuffix, ParamList* recheckParams, StoredRowCheckFunc check,
                                    int32_t* reason)
{
    ScopedTextBuffer sql;
    BuildRowInsertSql(table, sql.get());
    sql.text.AppendChar(';');
    SelectContext recheck;
    InitSelectContext(&recheck);
    // From here FreeSelectContext frees these parameters on both paths, so the caller must not.
    if (recheckParams) {
        recheck.params = *recheckParams;  // taken over: the caller's header is emptied
        InitRowList(recheckParams);
    }
    BuildRowSelectSql(table, &recheck.statement);
    // A failed re-check text does not stop the insert. InsertWithRecheck tests it only after a
    // lost connection and then reports StoreFailureUnsettled.
    recheck.statement.AppendCStr(recheckSuffix);
    recheck.storedRowCheck = check;
    uint64_t id = 0;
    if (sql.text.Failed()) {
        if (reason) *reason = StoreFailureOther;
    } else {
        id = InsertWithRecheck(connection, sql.CStr(), insertParams, &recheck, reason);
    }
    FreeSelectContext(&recheck);
    return id;
}

void FreeSelectContext(SelectContext* context)
{
    if (!context) return;
    context->statement.Release();
    ParamListFree(&context->params);
    // Set back to its initial state, so freeing the context again does no harm.
    InitSelectContext(context);
}

int DeleteWithRetry(CDBU* connection, const char* sql, ParamList* params)
{
    if (!connection || !sql) return -1;
    int result = connection->Delete(sql, -1, params);
    if (result >= 0) return result;
    LogDBFailure(connection, "delete", result);
    int32_t failureClass = ClassifyDBFailure(connection);
    bool retry = failureClass == DBFailureLost;
    // Under noRetry a transient failure goes back to the caller at once, without the pause.
    if (failureClass == DBFailureTransient && !GetDBThreadState()->noRetry) {
        // SQLite's busy timeout has already waited inside the statement.
        if (connection->GetBackEndType() != DBBackEndSQLite)
            std::this_thread::sleep_for(std::chrono::milliseconds(DBRetryJitterMs()));
        retry = true;
    }
    if (!retry) return result;
    // The count covers this attempt only. If the first one removed 5 rows before its answer was
    // lost, this one can return 0.
    result = connection->Delete(sql, -1, params);
    if (result >= 0) {
        LogDBRetrySucceeded("delete", failureClass);
        return result;
    }
    LogDBFailure(connection, "delete", result);
    return result;
}

int32_t CopyTextCut(TextBuffer* out, const TextBuffer* text, int32_t limit)
{
    // out is emptied before text is read, so the two must be different buffers. A null or empty
    // text leaves out empty and answers 0.
    out->Free();
    if (!text || text->length <= 0) return 0;
    out->Assign(text->data, text->length);
    // With limit 4, "abcé" is 5 bytes and its last character fills bytes 4 and 5, so out becomes
    // "abc" and the answer is 1.
    int32_t cut = out->Failed() ? -1 : TruncateTextAtUtf8Boundary(out, limit);
    if (cut < 0) {
        out->Release();
        out->Init();
    }
    return cut;
}

int32_t CopyCStringCut(TextBuffer* out, const char* text, int32_t limit)
{
    TextBuffer view = {};
    if (text) {
        // The view borrows the caller's text and is not released. CopyTextCut only reads it, which
        // is why dropping const is allowed here.
        view.data = const_cast<char*>(text);
        view.length = static_cast<int32_t>(strlen(text));
    }
    return CopyTextCut(out, &view, limit);
}
