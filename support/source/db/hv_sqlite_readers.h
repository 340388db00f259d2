// hv_sqlite_readers.h - the SQLite row readers: row callbacks of CDBU::Select
// that append one node per result row to a row list, filling the fields by
// column position from the table description (64-bit fields with
// sqlite3_column_int64, 32-bit with sqlite3_column_int, text fields with their
// bytes; the block column of helvn_s_attachmentblock as a blob).
//
// Every reader returns -1 and appends nothing when the column count is not the
// row type's field count, 0 after appending a row.  A NULL column reads as 0 or
// as an empty text.
#pragma once

#include <cstdint>

#include "db/hv_row_types.h"

// The reader of any described row type; list is that row type's RowList.
int ReadRowByDesc_sqlite(const TableDesc& table, void* list, void* statement, int32_t columnCount);

// One named reader per row type: ReadDeptRow_sqlite, ReadQueryRow_sqlite, ...
#define HV_TABLE(Row, table) int Read##Row##_sqlite(void* list, void* statement, int32_t reserved, int32_t columnCount);
#include "db/hv_tables.def"
