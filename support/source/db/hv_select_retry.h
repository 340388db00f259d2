// hv_select_retry.h - every read of rows: a select attempt into a row list,
// the one retry rule around it, the stored-row checks, and whole-table reads.
//
// Attempt: remove the rows a failed earlier attempt appended (the list is
// trimmed back to keptCount), pick the reader of the back end, run
// CDBU::Select with the rows going into the attempt's row blocks
// (hv_row_blocks.h), log a failure as "select".
// Retry rule: a transient conflict is tried once more (after DBRetryJitterMs,
// except on SQLite; not while the thread's noRetry is set), a lost connection
// once at once, nothing else.  A select that fails for good leaves the list
// exactly as it was when the select began.
//
// Readers: RowReaders holds one reader per back end.  DefaultRowReaders<R>()
// gives the SQLite reader of R and, for MySQL/MariaDB and SQL Server, thunks
// that call the description-driven reader the back end registered with
// RegisterDescRowReader (none registered: the thunk appends nothing, -1).
#pragma once

#include <cstdint>

#include "db/hv_dbu.h"
#include "db/hv_row_types.h"
#include "db/hv_sqlite_readers.h"

struct RowReaders {
    querypostrowcopyfunc sqlite;
    querypostrowcopyfunc mysql;
    querypostrowcopyfunc mssql;
};

// A reader of any described row type for one back end: appends one row to list
// (the row type's RowList) through table.append and fills it by position.
typedef int (*DescRowReaderFunc)(const TableDesc* table, void* list, void* rowSource, int32_t columnCount);
// Back ends 2 and 3 register theirs (safe to call again; null unregisters).
void RegisterDescRowReader(int32_t backEnd, DescRowReaderFunc reader);
DescRowReaderFunc RegisteredDescRowReader(int32_t backEnd);

template <class Row, int BackEnd>
int ReadRowViaRegisteredReader(void* list, void* rowSource, int32_t reserved, int32_t columnCount)
{
    DescRowReaderFunc reader = RegisteredDescRowReader(BackEnd);
    if (!reader) return -1;
    return reader(&TableDescOf<Row>(), list, rowSource, columnCount);
}

template <class Row> RowReaders DefaultRowReaders();
#define HV_TABLE(Row, table)                                                                                           \
    template <> inline RowReaders DefaultRowReaders<Row>()                                                             \
    {                                                                                                                  \
        return {&Read##Row##_sqlite, &ReadRowViaRegisteredReader<Row, 2>, &ReadRowViaRegisteredReader<Row, 3>};        \
    }
#include "db/hv_tables.def"

// ---- the rule, written once over an erased attempt ----
struct SelectListOps {
    int32_t (*count)(void* list);
    void (*trim)(void* list, int32_t keep);  // remove rows from the end down to keep
    void* (*firstRow)(void* list);           // the first row, or null
};

int32_t SelectAttemptErased(const SelectListOps& ops, void* list, int32_t keptCount, int32_t backEndType,
                            CDBU* connection, const TextBuffer* statement, ParamList* params,
                            const RowReaders& readers);
int32_t SelectWithRetryErased(const SelectListOps& ops, CDBU* connection, const TextBuffer* statement,
                              ParamList* params, void* list, const RowReaders& readers);

template <class Row> const SelectListOps& SelectListOpsOf()
{
    using Node = typename RowTraits<Row>::Node;
    static const SelectListOps ops = {
        [](void* l) -> int32_t { return static_cast<RowList<Node>*>(l)->count; },
        [](void* l, int32_t keep) { TrimRowList<Row>(static_cast<RowList<Node>*>(l), keep); },
        [](void* l) -> void* {
            Node* n = static_cast<RowList<Node>*>(l)->first;
            return n ? static_cast<Row*>(n) : nullptr;
        },
    };
    return ops;
}

// One attempt of a select into a list of Row.
template <class Row>
int32_t SelectRowsAttempt(RowList<typename RowTraits<Row>::Node>* list, int32_t keptCount, int32_t backEndType,
                          CDBU* connection, const TextBuffer* statement, ParamList* params, const RowReaders& readers)
{
    return SelectAttemptErased(SelectListOpsOf<Row>(), list, keptCount, backEndType, connection, statement, params,
                               readers);
}

// The select with retry; rows read, or negative after the final failure (-1
// without a statement when an input is missing or the statement text failed).
template <class Row>
int32_t SelectRowsWithRetry(CDBU* connection, const TextBuffer* statement, ParamList* params,
                            RowList<typename RowTraits<Row>::Node>* list,
                            const RowReaders& readers = DefaultRowReaders<Row>())
{
    return SelectWithRetryErased(SelectListOpsOf<Row>(), connection, statement, params, list, readers);
}

// Named attempts: SelectDeptRowsAttempt, SelectQueryRowsAttempt, ...
#define HV_TABLE(Row, table)                                                                                           \
    inline int32_t Select##Row##sAttempt(Row##List* list, int32_t keptCount, int32_t backEndType, CDBU* connection,    \
                                         const TextBuffer* statement, ParamList* params, const RowReaders& readers)    \
    {                                                                                                                  \
        return SelectRowsAttempt<Row>(list, keptCount, backEndType, connection, statement, params, readers);           \
    }
#include "db/hv_tables.def"

// The four selects that carry the rule under their own names.
int32_t SelectQueryEventRows(CDBU* connection, const TextBuffer* statement, ParamList* params, QueryEventRowList* list);
int32_t SelectQueryRows(CDBU* connection, const TextBuffer* statement, ParamList* params, QueryRowList* list);
int32_t SelectSLAStateRows(CDBU* connection, const TextBuffer* statement, ParamList* params, SLAStateRowList* list);
int32_t SelectAIHookRows(CDBU* connection, const TextBuffer* statement, ParamList* params, AIHookRowList* list);

// ---- stored-row checks ----
// 1: a row was found and its id (first column, widened to 64 bits, not 0)
// written; 0: no row (id untouched) or the first id is 0 (0 written); -1: the
// select failed or was not sent.
int32_t RecheckRowErased(const TableDesc& table, const SelectListOps& ops, void (*freeList)(void* list),
                         void* privateList, CDBU* connection, TextBuffer* statement, ParamList* params,
                         const RowReaders& readers, uint64_t* id);

template <class Row> int32_t RecheckRow(CDBU* connection, TextBuffer* statement, ParamList* params, uint64_t* id)
{
    RowList<typename RowTraits<Row>::Node> list;
    return RecheckRowErased(
        TableDescOf<Row>(), SelectListOpsOf<Row>(),
        [](void* l) { FreeRowList<Row>(static_cast<RowList<typename RowTraits<Row>::Node>*>(l)); }, &list, connection,
        statement, params, DefaultRowReaders<Row>(), id);
}

// StoredRowCheckFunc of the row types whose inserts the stores protect.
int32_t RecheckQueryEventRow(CDBU*, TextBuffer*, ParamList*, uint64_t*);
int32_t RecheckAgentNotifyRow(CDBU*, TextBuffer*, ParamList*, uint64_t*);
int32_t RecheckWebhookDeliveryRow(CDBU*, TextBuffer*, ParamList*, uint64_t*);
int32_t RecheckAskerRow(CDBU*, TextBuffer*, ParamList*, uint64_t*);
int32_t RecheckAskerEmailRow(CDBU*, TextBuffer*, ParamList*, uint64_t*);  // also phone rows (one layout)
int32_t RecheckAskerResidenceRow(CDBU*, TextBuffer*, ParamList*, uint64_t*);
int32_t RecheckQueryRow(CDBU*, TextBuffer*, ParamList*, uint64_t*);
int32_t RecheckMessageRow(CDBU*, TextBuffer*, ParamList*, uint64_t*);
int32_t RecheckQueryCFieldRow(CDBU*, TextBuffer*, ParamList*, uint64_t*);
int32_t RecheckEmailMsgIdRow(CDBU*, TextBuffer*, ParamList*, uint64_t*);
int32_t RecheckHeldMailRow(CDBU*, TextBuffer*, ParamList*, uint64_t*);
int32_t RecheckKBArticleRow(CDBU*, TextBuffer*, ParamList*, uint64_t*);
int32_t RecheckKBCategoryRow(CDBU*, TextBuffer*, ParamList*, uint64_t*);
int32_t RecheckSocialThreadRow(CDBU*, TextBuffer*, ParamList*, uint64_t*);
int32_t RecheckSocialMsgIdRow(CDBU*, TextBuffer*, ParamList*, uint64_t*);
int32_t RecheckSocialPollStateRow(CDBU*, TextBuffer*, ParamList*, uint64_t*);
int32_t RecheckAgentPresenceRow(CDBU*, TextBuffer*, ParamList*, uint64_t*);
int32_t RecheckChatSessionRow(CDBU*, TextBuffer*, ParamList*, uint64_t*);
int32_t RecheckCSATInviteRow(CDBU*, TextBuffer*, ParamList*, uint64_t*);
int32_t RecheckSLAStateRow(CDBU*, TextBuffer*, ParamList*, uint64_t*);

// ---- whole-table reads ----
// selectText + suffix with no parameters, appended after the rows the list
// already holds; on a final failure the list is back to those rows.
int32_t SelectAllRowsErased(const SelectListOps& ops, CDBU* connection, const char* selectText, const char* suffix,
                            const RowReaders& readers, void* list);

template <class Row>
int32_t SelectAllRows(CDBU* connection, const char* selectText, const char* suffix, const RowReaders& readers,
                      RowList<typename RowTraits<Row>::Node>* list)
{
    return SelectAllRowsErased(SelectListOpsOf<Row>(), connection, selectText, suffix, readers, list);
}

// The same with the table's own "SELECT every column FROM table" and the default readers.
int32_t SelectAllRowsByDesc(const TableDesc& table, const SelectListOps& ops, CDBU* connection, const char* suffix,
                            const RowReaders& readers, void* list);
template <class Row>
int32_t SelectAllRows(CDBU* connection, const char* suffix, RowList<typename RowTraits<Row>::Node>* list)
{
    return SelectAllRowsByDesc(TableDescOf<Row>(), SelectListOpsOf<Row>(), connection, suffix, DefaultRowReaders<Row>(),
                               list);
}
