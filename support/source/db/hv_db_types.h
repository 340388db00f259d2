// hv_db_types.h - what CDBU and its back ends share below both: the database
// type numbers and the row callback of a select.
#pragma once

#include <cstdint>

// Value of the configuration key dbtype.
enum DBBackEnd : int32_t {
    DBBackEndSQLite = 1,
    DBBackEndMySQL = 2,
    DBBackEndMSSQL = 3,
};

// Row callback of a select: called once per result row with the caller's
// context, the back end's row source (SQLite: the sqlite3_stmt positioned on the
// row; MySQL: the MYSQL_BIND array; SQL Server: the DBPROCESS), 0, and the
// column count.  Its result is ignored.
typedef int (*querypostrowcopyfunc)(void* context, void* rowSource, int32_t reserved, int32_t columnCount);
