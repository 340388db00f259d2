// hv_sqlite_readers.cpp - the one SQLite reader, walked over each row type's
// column description, and the named readers expanded from hv_tables.def.
#include "db/hv_sqlite_readers.h"

#include <sqlite3.h>

#include <cstring>

int ReadRowByDesc_sqlite(const TableDesc& table, void* list, void* statement, int32_t columnCount)
{
    if (!list || !statement || columnCount != table.columnCount) return -1;
    sqlite3_stmt* st = static_cast<sqlite3_stmt*>(statement);
    void* row = table.append(list);
    for (int32_t i = 0; i < table.columnCount; i++) {
        const ColumnDesc& c = table.columns[i];
        void* field = FieldAt(row, c);
        switch (FieldKindOf(c.type)) {
        case FieldKindU64:
        case FieldKindI64: {
            int64_t v = sqlite3_column_int64(st, i);
            memcpy(field, &v, 8);  // the bits unchanged, whatever the field's signedness
            break;
        }
        case FieldKindU32:
        case FieldKindI32: {
            int32_t v = sqlite3_column_int(st, i);
            memcpy(field, &v, 4);
            break;
        }
        case FieldKindText: {
            // The pointer is taken before the length, as SQLite asks.
            const void* bytes = c.type == ColumnTypeBlob ? sqlite3_column_blob(st, i)
                                                         : static_cast<const void*>(sqlite3_column_text(st, i));
            int n = sqlite3_column_bytes(st, i);
            static_cast<TextBuffer*>(field)->Assign(bytes, bytes ? n : 0);
            break;
        }
        }
    }
    return 0;
}

#define HV_TABLE(Row, table)                                                                                           \
    int Read##Row##_sqlite(void* list, void* statement, int32_t reserved, int32_t columnCount)                         \
    {                                                                                                                  \
        return ReadRowByDesc_sqlite(TableDescOf<Row>(), list, statement, columnCount);                                 \
    }
#include "db/hv_tables.def"
