// hv_column_types.cpp - how each column type is written in the three SQL
// dialects, and which field kind and ParamKind it maps to.
#include "db/hv_column_types.h"

#include <cstdio>

#include "core/hv_text_buffer.h"
#include "db/hv_param_list.h"

SqlDialect DialectOfBackEnd(int32_t backEnd)
{
    if (backEnd == 1) return SqlDialectSqlite;
    if (backEnd == 3) return SqlDialectMsSql;
    return SqlDialectMySql;
}

int32_t ParamKindOf(ColumnType type)
{
    switch (type) {
    case ColumnTypeKey64:
    case ColumnTypeU64: return ParamKindUInt64;
    case ColumnTypeI64: return ParamKindInt64;
    case ColumnTypeKey32:
    case ColumnTypeU32: return ParamKindUInt32;
    case ColumnTypeI32: return ParamKindInt32;
    case ColumnTypeBlob: return ParamKindBinary;
    default: return ParamKindText;
    }
}

namespace {

// Fixed type texts, indexed by ColumnType then dialect (SQLite, MySQL, SQL Server).
// Sized types carry a %d for n.
const char* const kTypeTexts[][3] = {
    {"INTEGER PRIMARY KEY AUTOINCREMENT", "BIGINT UNSIGNED NOT NULL PRIMARY KEY AUTO_INCREMENT",
     "BIGINT NOT NULL IDENTITY PRIMARY KEY"},
    {"INTEGER PRIMARY KEY AUTOINCREMENT", "INT UNSIGNED NOT NULL PRIMARY KEY AUTO_INCREMENT",
     "INT NOT NULL IDENTITY PRIMARY KEY"},
    {"INTEGER NOT NULL", "BIGINT UNSIGNED NOT NULL", "BIGINT NOT NULL"},
    {"INTEGER NOT NULL", "BIGINT SIGNED NOT NULL", "BIGINT NOT NULL"},
    {"INTEGER NOT NULL", "INT UNSIGNED NOT NULL", "INT NOT NULL"},
    {"INTEGER NOT NULL", "INT SIGNED NOT NULL", "INT NOT NULL"},
    {"TEXT NOT NULL", "VARCHAR (%d) NOT NULL", "NVARCHAR (%d) NOT NULL"},
    {"TEXT NOT NULL", "VARCHAR (%d) NOT NULL", "VARCHAR (%d) NOT NULL"},
    {"TEXT NOT NULL", "MEDIUMTEXT NOT NULL", "NVARCHAR(MAX) NOT NULL"},
    {"TEXT NOT NULL", "MEDIUMTEXT NOT NULL", "VARCHAR(MAX) NOT NULL"},
    {"BLOB NOT NULL", "MEDIUMBLOB NOT NULL", "VARBINARY(MAX) NOT NULL"},
};

int DialectSlot(SqlDialect d)
{
    return d == SqlDialectSqlite ? 0 : (d == SqlDialectMsSql ? 2 : 1);
}

}  // namespace

void AppendColumnTypeText(TextBuffer* out, const ColumnDesc& column, SqlDialect dialect)
{
    if (dialect == SqlDialectSqlite && column.modifier == ColumnModSqliteSigned) {
        out->AppendCStr("INTEGER SIGNED NOT NULL");
        return;
    }
    const char* text = kTypeTexts[column.type][DialectSlot(dialect)];
    if (column.type == ColumnTypeText || column.type == ColumnTypeAscii) {
        char sized[64];
        snprintf(sized, sizeof sized, text, static_cast<int>(column.length));
        out->AppendCStr(sized);
    } else {
        out->AppendCStr(text);
    }
}

const char* ColumnModifierText(ColumnModifier modifier)
{
    switch (modifier) {
    case ColumnModDefault0: return " DEFAULT 0";
    case ColumnModDefault1: return " DEFAULT 1";
    case ColumnModDefaultEmpty: return " DEFAULT ''";
    case ColumnModUnique: return " UNIQUE";
    default: return "";
    }
}
