// hv_sqlite_readers.cpp - the one SQLite reader, walked over each row type's
// column description, and the named readers expanded from hv_tables.def.
#include "db/hv_sqlite_readers.h"

#include <sqlite3.h>

#include <cstring>

#include "db/hv_row_blocks.h"

namespace {

// Columns a reader sizes on the stack; every table has fewer.
constexpr int32_t kMaxReadColumns = 64;

}  // namespace

int ReadRowByDesc_sqlite(const TableDesc& table, void* list, void* statement, int32_t columnCount)
{
    if (!list || !statement || columnCount != table.columnCount) return -1;
    sqlite3_stmt* st = static_cast<sqlite3_stmt*>(statement);
    // The texts first: their sizes decide the room the row takes in its block.
    // The pointer is taken before the length, as SQLite asks.
    const void* bytes[kMaxReadColumns];
    int lengths[kMaxReadColumns];
    size_t room = 0;
    const bool placed = table.columnCount <= kMaxReadColumns;
    for (int32_t i = 0; placed && i < table.columnCount; i++) {
        const ColumnDesc& c = table.columns[i];
        if (FieldKindOf(c.type) != FieldKindText) continue;
        bytes[i] = c.type == ColumnTypeBlob ? sqlite3_column_blob(st, i)
                                            : static_cast<const void*>(sqlite3_column_text(st, i));
        lengths[i] = bytes[i] ? sqlite3_column_bytes(st, i) : 0;
        room += RowTextRoom(lengths[i]);
    }
    char* textRoom = nullptr;
    void* row = placed ? AppendRowForReader(table, list, room, &textRoom) : table.append(list);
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
            TextBuffer* text = static_cast<TextBuffer*>(field);
            if (!placed) {
                const void* b = c.type == ColumnTypeBlob ? sqlite3_column_blob(st, i)
                                                         : static_cast<const void*>(sqlite3_column_text(st, i));
                int n = sqlite3_column_bytes(st, i);
                text->Assign(b, b ? n : 0);
            } else if (lengths[i] > 0) {
                if (textRoom)
                    BorrowRoomForText(text, &textRoom, bytes[i], lengths[i]);
                else
                    text->Assign(bytes[i], lengths[i]);
            }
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
