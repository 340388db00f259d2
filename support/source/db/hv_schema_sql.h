// hv_schema_sql.h - statement texts of the schema, built from the table
// description: CREATE TABLE and the existence query of each table in each
// dialect, the column upgrades (ALTER and column test), and the index
// statements.  The texts are the ones the schema pass, the upgrades and the
// control panel send; tests compare them with the expected dialect texts.
#pragma once

#include <cstdint>

#include "core/hv_text_buffer.h"
#include "db/hv_column_types.h"

// "CREATE TABLE name (   col  TYPE,   ... ) " - every column name has a space on
// each side (the SQLite column test relies on it); MySQL adds the charset
// options after the closing parenthesis.  Replaces out's content.
void BuildCreateTableSql(const TableDesc& table, SqlDialect dialect, TextBuffer* out);
// The dialect's existence query of a table (no ";").
void BuildTableExistsSql(const char* tableName, SqlDialect dialect, TextBuffer* out);

// The dialect's ALTER statement adding a column to an older table, with its
// upgrade default (DEFAULT '' on text columns, except the long texts on MySQL).
void BuildAddColumnSql(const TableDesc& table, const ColumnDesc& column, SqlDialect dialect, TextBuffer* out);
// The dialect's column test ("... AND sql LIKE '% col %';" on SQLite).
void BuildColumnTestSql(const char* tableName, const char* columnName, SqlDialect dialect, TextBuffer* out);

// "CREATE INDEX name ON table (columns)" (all dialects) and its existence query.
void BuildCreateIndexSql(const IndexDesc& index, TextBuffer* out);
void BuildIndexExistsSql(const IndexDesc& index, SqlDialect dialect, TextBuffer* out);

// "INSERT INTO t (every non-key column) VALUES (?, ...)" and
// "UPDATE t SET c = ?, ... WHERE key = ?" in column order;
// "SELECT every column FROM t" (no suffix).
void BuildRowInsertSql(const TableDesc& table, TextBuffer* out);
void BuildRowUpdateSql(const TableDesc& table, TextBuffer* out);
void BuildRowSelectSql(const TableDesc& table, TextBuffer* out);
