// hv_relation_reads.h - the list reads of ticket relations (link tags, split
// records, merged tickets): the table's select with a suffix binding one id,
// with the select retry rule.
#pragma once

#include <cstdint>

#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "store/hv_store_statements.h"

// Empties out, then reads the rows; the count, or 0 for id 0, a null list and
// a read that still fails (out then empty).
template <class Row>
int32_t SelectRelationRows(CDBU* connection, const char* suffix, uint64_t id,
                           RowList<typename RowTraits<Row>::Node>* out)
{
    if (!out) return 0;
    FreeRowList<Row>(out);
    if (id == 0) return 0;
    ScopedTextBuffer sql;
    BuildRowSelectSql(TableDescOf<Row>(), sql.get());
    sql.text.AppendCStr(suffix);
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(id));
    int32_t n = SelectRowsWithRetry<Row>(connection, sql.get(), params.get(), out);
    if (n < 0) FreeRowList<Row>(out);
    return n > 0 ? n : 0;
}
