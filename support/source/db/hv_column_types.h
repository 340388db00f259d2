// hv_column_types.h - the column vocabulary of the support database and the
// description records that hv_tables.def expands into.
//
// A column has one of eleven column types; each is written once per SQL dialect
// (SQLite, MySQL/MariaDB, SQL Server), maps to one field kind of the row structs
// (U I u i T) and to one ParamKind when it is bound.  TableDesc / ColumnDesc are
// the machine-readable form of every table: the row readers of all back ends,
// the CREATE texts, the upgrades and the parameter builders walk them.
#pragma once

#include <cstddef>
#include <cstdint>

struct TextBuffer;
struct RowBlock;

enum ColumnType : uint8_t {
    ColumnTypeKey64 = 0,  // 64-bit key numbered by the database
    ColumnTypeKey32,      // 32-bit key numbered by the database
    ColumnTypeU64,
    ColumnTypeI64,
    ColumnTypeU32,
    ColumnTypeI32,
    ColumnTypeText,   // text(n): UTF-8, NVARCHAR on SQL Server
    ColumnTypeAscii,  // ascii(n): plain ASCII, VARCHAR on SQL Server
    ColumnTypeLongText,
    ColumnTypeAsciiLong,
    ColumnTypeBlob,
};

enum ColumnModifier : uint8_t {
    ColumnModNone = 0,
    ColumnModDefault0,
    ColumnModDefault1,
    ColumnModDefaultEmpty,  // DEFAULT ''
    ColumnModUnique,
    ColumnModSqliteSigned,  // INTEGER SIGNED NOT NULL on SQLite, plain elsewhere
};

// The dialect of a statement text: DBBackEnd 1 SQLite, 3 SQL Server, anything
// else MySQL/MariaDB.
enum SqlDialect : int32_t {
    SqlDialectSqlite = 1,
    SqlDialectMySql = 2,
    SqlDialectMsSql = 3,
};
SqlDialect DialectOfBackEnd(int32_t backEnd);

// Field kinds of the row structs, as letters: U uint64, I int64, u uint32,
// i int32, T TextBuffer.
enum FieldKind : char {
    FieldKindU64 = 'U',
    FieldKindI64 = 'I',
    FieldKindU32 = 'u',
    FieldKindI32 = 'i',
    FieldKindText = 'T',
};

struct ColumnDesc {
    const char* name;
    ColumnType type;
    ColumnModifier modifier;
    int32_t length;       // n of text(n) / ascii(n), else 0
    int32_t upgradeStep;  // the upgrade that adds it to older databases, or 0
    uint32_t offset;      // of the field in the row struct
};

// Erased list operations, so code that knows only the description (row readers
// of the server back ends, generic tools) can fill a list of any row type.
typedef void* (*RowAppendFunc)(void* list);  // appends a zero row, returns it
// Makes a zero node at memory (nodeSize bytes in a row block holding a reference
// for it), links it last and returns its row.
typedef void* (*RowPlaceFunc)(void* list, void* memory, RowBlock* block);

struct TableDesc {
    const char* name;         // helvn_s_...
    const char* rowTypeName;  // DeptRow, ...
    const ColumnDesc* columns;
    int32_t columnCount;
    uint32_t rowSize;
    RowAppendFunc append;  // list = the row type's RowList<...Node>*
    RowPlaceFunc place;    // null for records that are never read from a select
    uint32_t nodeSize;
};

struct IndexDesc {
    const char* name;  // helvn_ix_...
    const char* table;
    const char* columns;  // "qid, mid"
};

// Inline: the row readers ask it for every column of every row.
inline FieldKind FieldKindOf(ColumnType type)
{
    switch (type) {
    case ColumnTypeKey64:
    case ColumnTypeU64: return FieldKindU64;
    case ColumnTypeI64: return FieldKindI64;
    case ColumnTypeKey32:
    case ColumnTypeU32: return FieldKindU32;
    case ColumnTypeI32: return FieldKindI32;
    default: return FieldKindText;
    }
}
// ParamKind a builder binds the column with (blob binds as bytes).
int32_t ParamKindOf(ColumnType type);
inline bool IsTextColumn(ColumnType t)
{
    return t >= ColumnTypeText;
}
inline bool IsKeyColumn(ColumnType t)
{
    return t == ColumnTypeKey64 || t == ColumnTypeKey32;
}

// Type text of a column in a dialect, modifiers not included
// ("INTEGER NOT NULL", "VARCHAR (624) NOT NULL", "NVARCHAR(MAX) NOT NULL", ...).
// Appends to out; the SQLite signed deviation is applied when modifier asks.
void AppendColumnTypeText(TextBuffer* out, const ColumnDesc& column, SqlDialect dialect);
// " DEFAULT 0", " DEFAULT 1", " DEFAULT ''", " UNIQUE" or nothing.
const char* ColumnModifierText(ColumnModifier modifier);

// Field access by description.
inline void* FieldAt(void* row, const ColumnDesc& c)
{
    return static_cast<char*>(row) + c.offset;
}
inline const void* FieldAt(const void* row, const ColumnDesc& c)
{
    return static_cast<const char*>(row) + c.offset;
}
