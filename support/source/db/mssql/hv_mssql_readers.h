// hv_mssql_readers.h - the row readers of the SQL Server back end.
//
// A reader is the row callback of CDBU::Select on a SQL Server connection: it
// appends one zero row to the list given as context and fills it from the
// current row of the DBPROCESS by position (column c fills field c).  Numbers
// come through their character form (dbconvert to SYBCHAR, at most 20
// characters) and the C library parse of the field's kind and width, so a
// negative BIGINT lands whole in an unsigned field; texts and byte columns are
// copied exactly as db-lib delivers them.  NULL or empty values leave the field
// zero.  A result with another column count adds nothing (-1).
//
// One description drives them all: each table of hv_tables.def gets a reader
// Read<RowType>_mssql that walks its TableDesc.
#pragma once

#include <cstdint>

#include "db/hv_column_types.h"
#include "db/hv_dbu.h"
#include "db/hv_row_types.h"

// The reader rule over one table description; rowSource is the DBPROCESS.
int32_t ReadRowByDesc_mssql(const TableDesc& table, void* list, void* rowSource, int32_t columnCount);

// Read<RowType>_mssql(list, dbproc, reserved, columnCount) for every table.
#define HV_TABLE(Row, table) int Read##Row##_mssql(void* list, void* rowSource, int32_t reserved, int32_t columnCount);
#include "db/hv_tables.def"

// The reader of a table by its id, or null for an id out of range.
querypostrowcopyfunc MSSQLRowReaderFor(int32_t tableId);

template <class Row> inline querypostrowcopyfunc MSSQLRowReader()
{
    return MSSQLRowReaderFor(RowTraits<Row>::id);
}
