// hv_schema_sql.cpp - the schema's statement texts, assembled from the table
// description so that a column is written in one place only.
#include "db/hv_schema_sql.h"

#include <cstring>

namespace {

void Start(TextBuffer* out, const char* text)
{
    out->Assign(text, static_cast<int32_t>(strlen(text)));
}

void AppendSpaces(TextBuffer* out, int n)
{
    for (int i = 0; i < n; i++) out->AppendChar(' ');
}

}  // namespace

void BuildCreateTableSql(const TableDesc& table, SqlDialect dialect, TextBuffer* out)
{
    // The longest column name sets the padding, so that the types line up. With a longest name of
    // 12 characters, a 6-character name is followed by 1 + 12 - 6 = 7 spaces.
    int width = 0;
    for (int32_t i = 0; i < table.columnCount; i++) {
        int n = static_cast<int>(strlen(table.columns[i].name));
        if (n > width) width = n;
    }
    Start(out, "CREATE TABLE ");
    out->AppendCStr(table.name);
    out->AppendCStr(" (");
    for (int32_t i = 0; i < table.columnCount; i++) {
        const ColumnDesc& c = table.columns[i];
        if (i > 0) out->AppendChar(',');
        AppendSpaces(out, 3);
        out->AppendCStr(c.name);
        // At least one space always follows the name, and three stand before it. SQLite keeps this
        // text in sqlite_master, and BuildColumnTestSql finds a column there by the spaces around
        // its name.
        AppendSpaces(out, 1 + width - static_cast<int>(strlen(c.name)));
        AppendColumnTypeText(out, c, dialect);
        out->AppendCStr(ColumnModifierText(c.modifier));
    }
    out->AppendCStr(" ) ");
    // The binary collation makes MySQL compare text exactly, with upper and lower case distinct.
    if (dialect == SqlDialectMySql) out->AppendCStr(" DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin");
}

// Yields a query that returns a row if the table exists. The name is placed between the quotes as
// it is, so it must be a plain schema name without a quote in it.
void BuildTableExistsSql(const char* tableName, SqlDialect dialect, TextBuffer* out)
{
    switch (dialect) {
    case SqlDialectSqlite: Start(out, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = '"); break;
    case SqlDialectMsSql: Start(out, "SELECT * FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = '"); break;
    // INFORMATION_SCHEMA in MySQL covers every database on the server, so the search is limited to
    // the current one.
    default: Start(out, "SELECT * FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '");
    }
    out->AppendCStr(tableName);
    out->AppendChar('\'');
}

void BuildAddColumnSql(const TableDesc& table, const ColumnDesc& column, SqlDialect dialect, TextBuffer* out)
{
    Start(out, "ALTER TABLE ");
    out->AppendCStr(table.name);
    // SQL Server's syntax has no COLUMN keyword after ADD.
    out->AppendCStr(dialect == SqlDialectMsSql ? " ADD " : " ADD COLUMN ");
    out->AppendCStr(column.name);
    out->AppendChar(' ');
    AppendColumnTypeText(out, column, dialect);
    // NOT NULL needs a default for the rows already there; MySQL takes none on
    // its long text types, which then read as empty.
    bool longType =
        column.type == ColumnTypeLongText || column.type == ColumnTypeAsciiLong || column.type == ColumnTypeBlob;
    // These modifiers already carry a default in their text; adding another below would give the
    // column two.
    if (column.modifier == ColumnModDefault0 || column.modifier == ColumnModDefault1 ||
        column.modifier == ColumnModDefaultEmpty) {
        out->AppendCStr(ColumnModifierText(column.modifier));
    } else if (IsTextColumn(column.type)) {
        // For example, a long text column gets DEFAULT '' on SQLite and SQL Server and no default
        // on MySQL.
        if (!(longType && dialect == SqlDialectMySql)) out->AppendCStr(" DEFAULT ''");
    } else {
        out->AppendCStr(" DEFAULT 0");
    }
}

void BuildColumnTestSql(const char* tableName, const char* columnName, SqlDialect dialect, TextBuffer* out)
{
    switch (dialect) {
    case SqlDialectSqlite:
        Start(out, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='");
        out->AppendCStr(tableName);
        // SQLite is asked through the stored CREATE text. The spaces inside the pattern keep a
        // name from matching as part of a longer one, so both this file's CREATE and ALTER texts
        // must leave a space on each side of a column name.
        out->AppendCStr("' AND sql LIKE '% ");
        out->AppendCStr(columnName);
        out->AppendCStr(" %';");
        return;
    case SqlDialectMsSql: Start(out, "SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME='"); break;
    default: Start(out, "SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME='");
    }
    out->AppendCStr(tableName);
    out->AppendCStr("' AND COLUMN_NAME='");
    out->AppendCStr(columnName);
    out->AppendCStr("';");
}

// The statement has no IF NOT EXISTS, so it fails for an index that is already there;
// BuildIndexExistsSql gives the test to run beforehand.
void BuildCreateIndexSql(const IndexDesc& index, TextBuffer* out)
{
    Start(out, "CREATE INDEX ");
    out->AppendCStr(index.name);
    out->AppendCStr(" ON ");
    out->AppendCStr(index.table);
    out->AppendCStr(" (");
    out->AppendCStr(index.columns);
    out->AppendChar(')');
}

void BuildIndexExistsSql(const IndexDesc& index, SqlDialect dialect, TextBuffer* out)
{
    switch (dialect) {
    // Index names are unique within a SQLite database, so the name is enough. On SQL Server and
    // MySQL two tables may use the same index name, and the table is part of the test.
    case SqlDialectSqlite:
        Start(out, "SELECT name FROM sqlite_master WHERE type = 'index' AND name = '");
        out->AppendCStr(index.name);
        out->AppendChar('\'');
        return;
    case SqlDialectMsSql:
        Start(out, "SELECT * FROM sys.indexes WHERE name = '");
        out->AppendCStr(index.name);
        out->AppendCStr("' AND object_id = OBJECT_ID('");
        out->AppendCStr(index.table);
        out->AppendCStr("')");
        return;
    default:
        Start(out, "SELECT * FROM INFORMATION_SCHEMA.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '");
        out->AppendCStr(index.table);
        out->AppendCStr("' AND INDEX_NAME = '");
        out->AppendCStr(index.name);
        out->AppendChar('\'');
    }
}

void BuildRowInsertSql(const TableDesc& table, TextBuffer* out)
{
    Start(out, "INSERT INTO ");
    out->AppendCStr(table.name);
    out->AppendCStr(" (");
    int n = 0;
    for (int32_t i = 0; i < table.columnCount; i++) {
        // The key is left out so that the database assigns it.
        if (IsKeyColumn(table.columns[i].type)) continue;
        // Writes no comma before the first column and counts the columns on the way. With a key
        // and three others, n ends at 3 and the values become "?, ?, ?".
        if (n++) out->AppendCStr(", ");
        out->AppendCStr(table.columns[i].name);
    }
    out->AppendCStr(") VALUES (");
    for (int i = 0; i < n; i++) out->AppendCStr(i ? ", ?" : "?");
    out->AppendChar(')');
}

void BuildRowUpdateSql(const TableDesc& table, TextBuffer* out)
{
    Start(out, "UPDATE ");
    out->AppendCStr(table.name);
    out->AppendCStr(" SET ");
    int n = 0;
    // The first column of the description must be the key, since the WHERE clause is built on it.
    const char* key = table.columns[0].name;
    for (int32_t i = 0; i < table.columnCount; i++) {
        if (IsKeyColumn(table.columns[i].type)) continue;
        if (n++) out->AppendCStr(", ");
        out->AppendCStr(table.columns[i].name);
        out->AppendCStr(" = ?");
    }
    out->AppendCStr(" WHERE ");
    out->AppendCStr(key);
    // The key's placeholder is the last one, so its value must be bound after those of all the SET
    // columns.
    out->AppendCStr(" = ?");
}

// Names the columns, key included, in description order, so results can be read by position. No
// semicolon is added, which leaves room for an ORDER BY.
void BuildRowSelectSql(const TableDesc& table, TextBuffer* out)
{
    Start(out, "SELECT ");
    for (int32_t i = 0; i < table.columnCount; i++) {
        if (i) out->AppendCStr(", ");
        out->AppendCStr(table.columns[i].name);
    }
    out->AppendCStr(" FROM ");
    out->AppendCStr(table.name);
}
