// hv_mysql_readers.h - the row readers of the MySQL/MariaDB back end.
//
// A reader is the row callback of CDBU::Select on a MySQL/MariaDB connection: it
// appends one zero row to the list given as context and points the result
// binding of every non-NULL column at the matching field of that row, so that
// the back end's column fetch writes each value straight into the row. Fields
// are matched by position, never by name: column c of the result fills field c
// of the row type. A result with another column count adds nothing (-1).
//
// One description drives all of them: each table of hv_tables.def gets a reader
// Read<RowType>_mysql that walks its TableDesc (field kinds, offsets, blob or
// text). Row types of one layout (SolverEmailRow, AskerEmailRow, ...) each have
// their own, so every list is filled through its own append operation.
#pragma once

#include <cstdint>

#include "db/hv_column_types.h"
#include "db/hv_dbu.h"
#include "db/hv_row_types.h"

// The reader rule over one table description. rowSource is the MYSQL_BIND
// array of the current row; list is a row list of that table's row type.
int32_t ReadRowByDesc_mysql(const TableDesc& table, void* list, void* rowSource, int32_t columnCount);

// The same in the form the select layer registers per back end
// (RegisterDescRowReader); the back end registers it when its library starts.
int ReadRowByDescPtr_mysql(const TableDesc* table, void* list, void* rowSource, int32_t columnCount);

// Read<RowType>_mysql(list, bindings, reserved, columnCount) for every table.
#define HV_TABLE(Row, table) int Read##Row##_mysql(void* list, void* rowSource, int32_t reserved, int32_t columnCount);
#include "db/hv_tables.def"

// The reader of a table by its id, or null for an id out of range.
querypostrowcopyfunc MySQLRowReaderFor(int32_t tableId);

template <class Row> inline querypostrowcopyfunc MySQLRowReader()
{
    return MySQLRowReaderFor(RowTraits<Row>::id);
}
