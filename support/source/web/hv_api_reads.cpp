// hv_api_reads.cpp - the REST API's ticket list and event page reads.
//
// Events are paged by qeid alone: an event's adddate is the time of its change,
// stamped before long work (a reply with large files), so events commit out of
// adddate order. A cursor on (adddate, qeid) would skip for good an event that
// commits after a poll with an earlier time; qeid is assigned at commit.
#include "web/hv_api_reads.h"

#include <stdio.h>

#include "core/hv_text_buffer.h"
#include "db/hv_db_types.h"
#include "db/hv_param_list.h"
#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"

namespace {

// "SELECT TOP n " on SQL Server, "SELECT " elsewhere, then the table's columns.
template <class Row> void AppendSelectHead(TextBuffer* out, int32_t backEnd, int32_t rows)
{
    out->Free();
    TextBuffer select = {};
    BuildRowSelectSql(TableDescOf<Row>(), &select);
    const char* columns = select.CStr() + 7;  // after "SELECT "
    if (backEnd == DBBackEndMSSQL) {
        char head[40];
        int n = snprintf(head, sizeof head, "SELECT TOP %d ", (int)rows);
        out->Append(head, n);
    } else {
        out->AppendCStr("SELECT ");
    }
    out->AppendCStr(columns);
    select.Release();
}

void AppendTail(TextBuffer* out, int32_t backEnd, int32_t rows, const char* clause)
{
    out->AppendCStr(clause);
    if (backEnd != DBBackEndMSSQL) {
        char limit[32];
        int n = snprintf(limit, sizeof limit, " LIMIT %d", (int)rows);
        out->Append(limit, n);
    }
    out->AppendChar(';');
}

int32_t BackEndOf(SupportStore* store)
{
    return store->connection ? store->connection->GetBackEndType() : 0;
}

}  // namespace

void BuildApiTicketListSql(TextBuffer* out, int32_t backEnd, int32_t rows)
{
    AppendSelectHead<QueryRow>(out, backEnd, rows);
    AppendTail(out, backEnd, rows, " WHERE mergedto = 0 ORDER BY lastupdated DESC");
}

void BuildApiEventPageSql(TextBuffer* out, int32_t backEnd, int32_t rows, bool afterEvent)
{
    AppendSelectHead<QueryEventRow>(out, backEnd, rows);
    AppendTail(out, backEnd, rows,
               afterEvent ? " WHERE qeid > ? ORDER BY qeid ASC" : " WHERE adddate >= ? ORDER BY qeid ASC");
}

int32_t ReadApiTicketList(SupportStore* store, QueryRowList* out)
{
    FreeQueryRowList(out);
    TextBuffer sql = {};
    BuildApiTicketListSql(&sql, BackEndOf(store), kApiTicketListRows);
    int32_t n = sql.Failed() ? -1 : SelectQueryRows(store->connection, &sql, nullptr, out);
    sql.Release();
    if (n < 0) FreeQueryRowList(out);
    return n < 0 ? -1 : n;
}

int32_t ReadApiEventPage(SupportStore* store, int64_t since, uint64_t afterQeid, QueryEventRowList* out)
{
    FreeQueryEventRowList(out);
    TextBuffer sql = {};
    BuildApiEventPageSql(&sql, BackEndOf(store), kApiEventPageRows, afterQeid != 0);
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, afterQeid != 0 ? (int64_t)afterQeid : since);
    int32_t n = sql.Failed() ? -1 : SelectQueryEventRows(store->connection, &sql, params.get(), out);
    sql.Release();
    if (n < 0) FreeQueryEventRowList(out);
    return n < 0 ? -1 : n;
}
