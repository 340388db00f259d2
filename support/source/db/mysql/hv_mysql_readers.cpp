// hv_mysql_readers.cpp - the MySQL/MariaDB row readers, expanded from the table
// description. Numbers are bound in their field's width and signedness and
// converted by the connector; texts get storage of exactly the value's length
// plus a NUL before the fetch copies them in: inside a select attempt room in the
// row's block (db/hv_row_blocks.h), else their own zeroed storage.
#include "db/mysql/hv_mysql_readers.h"

#include <mysql.h>

#include <climits>

#include "db/hv_row_blocks.h"

int32_t ReadRowByDesc_mysql(const TableDesc& table, void* list, void* rowSource, int32_t columnCount)
{
    if (columnCount != table.columnCount) return -1;
    MYSQL_BIND* binds = static_cast<MYSQL_BIND*>(rowSource);
    size_t room = 0;
    for (int32_t c = 0; c < columnCount; ++c) {
        const MYSQL_BIND& b = binds[c];
        if ((b.is_null && *b.is_null) || FieldKindOf(table.columns[c].type) != FieldKindText) continue;
        unsigned long n = b.length ? *b.length : 0;
        if (n < static_cast<unsigned long>(INT_MAX)) room += RowTextRoom(static_cast<int64_t>(n));
    }
    char* textRoom = nullptr;
    void* row = AppendRowForReader(table, list, room, &textRoom);
    for (int32_t c = 0; c < columnCount; ++c) {
        MYSQL_BIND& b = binds[c];
        if (b.is_null && *b.is_null) continue;  // the field keeps its zero value
        const ColumnDesc& column = table.columns[c];
        void* field = FieldAt(row, column);
        switch (FieldKindOf(column.type)) {
        case FieldKindU64:
        case FieldKindI64:
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.is_unsigned = FieldKindOf(column.type) == FieldKindU64;
            b.buffer = field;
            break;
        case FieldKindU32:
        case FieldKindI32:
            b.buffer_type = MYSQL_TYPE_LONG;
            b.is_unsigned = FieldKindOf(column.type) == FieldKindU32;
            b.buffer = field;
            break;
        case FieldKindText: {
            TextBuffer* text = static_cast<TextBuffer*>(field);
            b.buffer_type = column.type == ColumnTypeBlob ? MYSQL_TYPE_MEDIUM_BLOB : MYSQL_TYPE_VAR_STRING;
            b.is_unsigned = 1;
            unsigned long n = b.length ? *b.length : 0;
            if (textRoom && n > 0 && n < static_cast<unsigned long>(INT_MAX))
                BorrowRoomForText(text, &textRoom, nullptr, static_cast<int32_t>(n));
            else
                text->ResizeZeroed(n >= static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int32_t>(n));
            // No storage (empty value or failed allocation): nothing is written.
            b.buffer = text->data;
            b.buffer_length = text->data ? static_cast<unsigned long>(text->length) : 0;
            break;
        }
        }
    }
    return 0;
}

int ReadRowByDescPtr_mysql(const TableDesc* table, void* list, void* rowSource, int32_t columnCount)
{
    return table ? ReadRowByDesc_mysql(*table, list, rowSource, columnCount) : -1;
}

#define HV_TABLE(Row, table)                                                                                           \
    int Read##Row##_mysql(void* list, void* rowSource, int32_t, int32_t columnCount)                                   \
    {                                                                                                                  \
        return ReadRowByDesc_mysql(kHvTables[HvTable_##Row], list, rowSource, columnCount);                            \
    }
#include "db/hv_tables.def"

namespace {
const querypostrowcopyfunc kReaders[HvTableCount] = {
#define HV_TABLE(Row, table) &Read##Row##_mysql,
#include "db/hv_tables.def"
};
}  // namespace

querypostrowcopyfunc MySQLRowReaderFor(int32_t tableId)
{
    if (tableId < 0 || tableId >= HvTableCount) return nullptr;
    return kReaders[tableId];
}
