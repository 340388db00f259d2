// hv_report_reads.cpp - the ticket and event reads of the reports: the same
// rows as the ordinary reads, with the name and subject texts selected as empty
// constants so that a report does not copy hundreds of thousands of texts it
// never shows, and only the events the reports count (rated, agent reply,
// status change, assignment, escalation).
#include <string.h>

#include "db/hv_param_builders.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"

namespace {

// "SELECT a, b, '' AS c, ... FROM table": every text column except keep (may be
// null) as an empty constant, so the row readers still find each column in place.
void BuildSlimSelect(const TableDesc& table, const char* keep, const char* suffix, TextBuffer* out)
{
    out->Free();
    out->AppendCStr("SELECT ");
    for (int32_t i = 0; i < table.columnCount; i++) {
        const ColumnDesc& c = table.columns[i];
        if (i) out->AppendCStr(", ");
        bool text = c.type == ColumnTypeText || c.type == ColumnTypeAscii || c.type == ColumnTypeLongText;
        if (text && !(keep && strcmp(keep, c.name) == 0)) out->AppendCStr("'' AS ");
        out->AppendCStr(c.name);
    }
    out->AppendCStr(" FROM ");
    out->AppendCStr(table.name);
    out->AppendCStr(suffix);
}

}  // namespace

int32_t SupportStore::ListUnmergedTicketsForReport(QueryRowList* out)
{
    if (!out) return -1;
    FreeQueryRowList(out);
    TextBuffer sql = {};
    BuildSlimSelect(TableDescOf<QueryRow>(), "qtag", " WHERE mergedto = 0 ORDER BY lastupdated DESC;", &sql);
    int32_t n = sql.Failed() ? -1 : SelectQueryRows(connection, &sql, nullptr, out);
    sql.Release();
    if (n < 0) FreeQueryRowList(out);
    return n < 0 ? -1 : out->count;
}

int32_t SupportStore::ListTicketEventsForReport(int64_t since, QueryEventRowList* out)
{
    if (!out) return -1;
    FreeQueryEventRowList(out);
    TextBuffer sql = {};
    BuildSlimSelect(TableDescOf<QueryEventRow>(), nullptr,
                    " WHERE adddate >= ? AND eventcode IN (280, 300, 400, 500, 650) ORDER BY adddate ASC, qeid ASC;",
                    &sql);
    ParamList params;
    InitRowList(&params);
    int32_t n = -1;
    if (!sql.Failed() && ParamListAppendNumber(&params, ParamKindUInt64, since))
        n = SelectQueryEventRows(connection, &sql, &params, out);
    ParamListFree(&params);
    sql.Release();
    if (n < 0) FreeQueryEventRowList(out);
    return n < 0 ? -1 : n;
}
