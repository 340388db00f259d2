// hv_select_retry.cpp - the select attempt, the retry rule, the stored-row
// checks and the whole-table reads, each written once over an erased list.
#include "db/hv_select_retry.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "db/hv_db_failure.h"
#include "db/hv_schema_sql.h"

namespace {

// Indexed directly by back end number, so slot 0 stays unused. Atomic because one thread may
// register a reader while another is loading it for a row.
std::atomic<DescRowReaderFunc> g_descReaders[4];

querypostrowcopyfunc ReaderFor(const RowReaders& readers, int32_t backEndType)
{
    if (backEndType == 1) return readers.sqlite;
    if (backEndType == 2) return readers.mysql;
    // Every number other than 1 and 2 ends here, so callers check ValidBackEnd first.
    return readers.mssql;
}

bool ValidBackEnd(int32_t t)
{
    return t >= 1 && t <= 3;
}

}  // namespace

void RegisterDescRowReader(int32_t backEnd, DescRowReaderFunc reader)
{
    // A number out of range is ignored without a report, and a null reader empties the slot.
    if (backEnd >= 1 && backEnd <= 3) g_descReaders[backEnd].store(reader);
}

DescRowReaderFunc RegisteredDescRowReader(int32_t backEnd)
{
    if (backEnd < 1 || backEnd > 3) return nullptr;
    return g_descReaders[backEnd].load();
}

// Does not check the back end or the list itself; SelectWithRetryErased does so before calling. It
// can be called repeatedly with the same keptCount, since each call starts by dropping what the
// last one appended.
int32_t SelectAttemptErased(const SelectListOps& ops, void* list, int32_t keptCount, int32_t backEndType,
                            CDBU* connection, const TextBuffer* statement, ParamList* params, const RowReaders& readers)
{
    ops.trim(list, keptCount);  // rows of an earlier failed attempt
    // A buffer that was never filled has null data and is sent as an empty text.
    const char* sql = statement->data ? statement->data : "";
    int32_t length = statement->data ? statement->length : 0;
    // The rows of this attempt share blocks (hv_row_blocks.h).
    RowBlockScope blocks;
    // The list travels as the callback's context, which is how the reader knows where to append
    // each row.
    int rc = connection->Select(sql, length, params, ReaderFor(readers, backEndType), list);
    // Logged per attempt, so a select that fails twice leaves two entries.
    if (rc < 0) LogDBFailure(connection, "select", rc);
    return rc;
}

int32_t SelectWithRetryErased(const SelectListOps& ops, CDBU* connection, const TextBuffer* statement,
                              ParamList* params, void* list, const RowReaders& readers)
{
    if (!connection || !statement || !list) return -1;
    int32_t backEndType = connection->GetBackEndType();
    if (!ValidBackEnd(backEndType) || statement->Failed()) return -1;
    // Without a reader the back end would count rows nobody keeps.
    if (!ReaderFor(readers, backEndType)) return -1;
    // Rows the caller already had are counted before anything is sent. With 5 rows held, an
    // attempt that appends 3 and then fails is trimmed back to 5, so the second attempt cannot
    // duplicate those 3.
    int32_t kept = ops.count(list);

    int32_t rc = SelectAttemptErased(ops, list, kept, backEndType, connection, statement, params, readers);
    // Zero rows is a success, not a reason to retry.
    if (rc >= 0) return rc;

    // Classified before the second attempt, whose own failure would replace the details. The class
    // is also needed for the log line after a successful retry.
    int32_t cls = ClassifyDBFailure(connection);
    bool retry = false;
    if (cls == DBFailureTransient) {
        // noRetry holds back only transient conflicts; a lost connection is still retried below.
        if (!GetDBThreadState()->noRetry) {
            // SQLite's busy timeout has already waited inside the statement.
            if (backEndType != 1) std::this_thread::sleep_for(std::chrono::milliseconds(DBRetryJitterMs()));
            retry = true;
        }
    } else if (cls == DBFailureLost) {
        retry = true;  // CDBU reopens the connection before the statement
    }
    // There is no loop: at most one more attempt is made, whatever class the second failure has.
    if (retry) {
        rc = SelectAttemptErased(ops, list, kept, backEndType, connection, statement, params, readers);
        if (rc >= 0) {
            LogDBRetrySucceeded("select", cls);
            return rc;
        }
    }
    // Reached only on final failure. It removes the rows of the last attempt, and rc is that
    // attempt's code.
    ops.trim(list, kept);
    return rc;
}

int32_t SelectQueryEventRows(CDBU* connection, const TextBuffer* statement, ParamList* params, QueryEventRowList* list)
{
    // The row type selects the list operations and, by default argument, the readers for the three
    // back ends.
    return SelectRowsWithRetry<QueryEventRow>(connection, statement, params, list);
}
int32_t SelectQueryRows(CDBU* connection, const TextBuffer* statement, ParamList* params, QueryRowList* list)
{
    return SelectRowsWithRetry<QueryRow>(connection, statement, params, list);
}
int32_t SelectSLAStateRows(CDBU* connection, const TextBuffer* statement, ParamList* params, SLAStateRowList* list)
{
    return SelectRowsWithRetry<SLAStateRow>(connection, statement, params, list);
}
int32_t SelectAIHookRows(CDBU* connection, const TextBuffer* statement, ParamList* params, AIHookRowList* list)
{
    return SelectRowsWithRetry<AIHookRow>(connection, statement, params, list);
}

int32_t RecheckRowErased(const TableDesc& table, const SelectListOps& ops, void (*freeList)(void* list),
                         void* privateList, CDBU* connection, TextBuffer* statement, ParamList* params,
                         const RowReaders& readers, uint64_t* id)
{
    if (!connection || !statement) return -1;
    // Returning without freeList is fine here, because no select has run and the list holds no
    // rows yet.
    if (!ValidBackEnd(connection->GetBackEndType()) || statement->Failed()) return -1;
    int32_t result;
    if (SelectWithRetryErased(ops, connection, statement, params, privateList, readers) < 0) {
        result = -1;
    } else if (void* row = ops.firstRow(privateList)) {
        // Relies on the id being the first described column of the table. Only the first row is
        // looked at, so the statement's order decides which one counts.
        const ColumnDesc& key = table.columns[0];
        uint64_t value = 0;
        // A 32-bit field is copied as 4 bytes; reading 8 would take in the neighbouring field.
        // Widening is unsigned, so a stored -1 becomes 4294967295.
        if (FieldKindOf(key.type) == FieldKindU32 || FieldKindOf(key.type) == FieldKindI32) {
            uint32_t v32;
            memcpy(&v32, FieldAt(row, key), 4);
            value = v32;
        } else {
            // Every other kind of key is read as 8 bytes, so the first column must be at least
            // that wide.
            memcpy(&value, FieldAt(row, key), 8);
        }
        if (id) *id = value;
        result = value != 0 ? 1 : 0;
    } else {
        result = 0;
    }
    // Freed only after the id has been copied out, since row points into this list.
    freeList(privateList);
    return result;
}

// Defines one plain function per row type, matching the declarations in the header. A new type
// needs a line in both places.
#define HV_RECHECK(Row)                                                                                                \
    int32_t Recheck##Row(CDBU* connection, TextBuffer* statement, ParamList* params, uint64_t* id)                     \
    {                                                                                                                  \
        return RecheckRow<Row>(connection, statement, params, id);                                                     \
    }
HV_RECHECK(QueryEventRow)
HV_RECHECK(AgentNotifyRow)
HV_RECHECK(WebhookDeliveryRow)
HV_RECHECK(AskerRow)
HV_RECHECK(AskerEmailRow)
HV_RECHECK(AskerResidenceRow)
HV_RECHECK(QueryRow)
HV_RECHECK(MessageRow)
HV_RECHECK(QueryCFieldRow)
HV_RECHECK(EmailMsgIdRow)
HV_RECHECK(HeldMailRow)
HV_RECHECK(KBArticleRow)
HV_RECHECK(KBCategoryRow)
HV_RECHECK(SocialThreadRow)
HV_RECHECK(SocialMsgIdRow)
HV_RECHECK(SocialPollStateRow)
HV_RECHECK(AgentPresenceRow)
HV_RECHECK(ChatSessionRow)
HV_RECHECK(CSATInviteRow)
HV_RECHECK(SLAStateRow)
#undef HV_RECHECK

int32_t SelectAllRowsErased(const SelectListOps& ops, CDBU* connection, const char* selectText, const char* suffix,
                            const RowReaders& readers, void* list)
{
    TextBuffer statement = {};
    statement.AppendCStr(selectText ? selectText : "");
    // The two parts are joined with nothing between them, so a suffix such as " ORDER BY id" must
    // bring its own leading space.
    statement.AppendCStr(suffix ? suffix : "");
    ScopedParamList params;
    // Stays -1 when a check below fails, so that case looks the same as a failed select.
    int32_t rc = -1;
    if (connection && list && ValidBackEnd(connection->GetBackEndType()) && !statement.Failed())
        rc = SelectWithRetryErased(ops, connection, &statement, params.get(), list, readers);
    statement.Release();
    return rc;
}

int32_t SelectAllRowsByDesc(const TableDesc& table, const SelectListOps& ops, CDBU* connection, const char* suffix,
                            const RowReaders& readers, void* list)
{
    TextBuffer select = {};
    BuildRowSelectSql(table, &select);
    // SelectAllRowsErased copies the text into its own buffer, and select is released only after
    // it has returned.
    int32_t rc = select.Failed() ? -1 : SelectAllRowsErased(ops, connection, select.CStr(), suffix, readers, list);
    select.Release();
    return rc;
}
