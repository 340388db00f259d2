// hv_schema_upgrade.h - helpers of the schema pass shared by the creation,
// upgrade and index steps (SupportStore::CreateSchema, RunSchemaUpgrades and
// CreateIndexes are declared with the store).
#pragma once

#include <cstdint>

#include "db/hv_column_types.h"
#include "db/hv_dbu.h"

// Runs the dialect's column test and, when the column is missing, the
// dialect's ALTER (";" appended).  0 found or added, 1 test or ALTER failed.
int AddColumnIfMissing(CDBU* connection, const char* table, const char* column, const char* sqliteSql,
                       const char* mysqlSql, const char* mssqlSql);
// The same with the three ALTER texts built from the description.
int AddDescribedColumnIfMissing(CDBU* connection, const TableDesc& table, const ColumnDesc& column);

// CDBU::CreateTableIfMissing with the table's CREATE text and existence query
// of the connection's dialect: 0 created, -1 present, 1 failed.
int CreateDescribedTableIfMissing(CDBU* connection, const TableDesc& table);

// The duplicate custom-field option clean-up statement of a dialect.
const char* DuplicateOptionCleanupSql(SqlDialect dialect);
