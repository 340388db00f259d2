// hv_mssql_readers.cpp - the SQL Server row readers, expanded from the table
// description.  A 21-byte area on the stack serves every numeric column of a
// row; inside a select attempt the row and its texts take room in one block
// (db/hv_row_blocks.h), else the node and each non-empty text are allocated.
#include "db/mssql/hv_mssql_readers.h"

#include <sybdb.h>

#include <cstdlib>
#include <cstring>

#include "db/hv_row_blocks.h"
#include "db/mssql/hv_dblib_seam.h"

namespace {

// The C library parses of the four numeric kinds; the 32-bit ones behave as
// strtoul/strtol on a 32-bit long (a minus sign negates in 32 bits, values
// beyond the range give its limit).
void StoreNumber(void* field, FieldKind kind, const char* text)
{
    switch (kind) {
    case FieldKindU64: {
        uint64_t v = strtoull(text, nullptr, 10);
        memcpy(field, &v, sizeof v);
        break;
    }
    case FieldKindI64: {
        int64_t v = strtoll(text, nullptr, 10);
        memcpy(field, &v, sizeof v);
        break;
    }
    case FieldKindU32: {
        long long wide = strtoll(text, nullptr, 10);
        uint32_t v = wide > 4294967295LL || wide < -4294967295LL ? 4294967295u : static_cast<uint32_t>(wide);
        memcpy(field, &v, sizeof v);
        break;
    }
    case FieldKindI32: {
        long long wide = strtoll(text, nullptr, 10);
        int32_t v = wide > INT32_MAX ? INT32_MAX : (wide < INT32_MIN ? INT32_MIN : static_cast<int32_t>(wide));
        memcpy(field, &v, sizeof v);
        break;
    }
    default: break;
    }
}

}  // namespace

int32_t ReadRowByDesc_mssql(const TableDesc& table, void* list, void* rowSource, int32_t columnCount)
{
    if (columnCount != table.columnCount) return -1;
    DBPROCESS* dbproc = static_cast<DBPROCESS*>(rowSource);
    const DblibCalls* api = DblibApi();
    size_t room = 0;
    for (int32_t c = 0; c < columnCount; ++c)
        if (FieldKindOf(table.columns[c].type) == FieldKindText) room += RowTextRoom(api->dbdatlen(dbproc, c + 1));
    char* textRoom = nullptr;
    void* row = AppendRowForReader(table, list, room, &textRoom);
    char area[21];
    for (int32_t c = 0; c < columnCount; ++c) {
        DBINT n = api->dbdatlen(dbproc, c + 1);
        if (n <= 0) continue;  // NULL or empty: the field keeps its zero value
        const ColumnDesc& column = table.columns[c];
        void* field = FieldAt(row, column);
        FieldKind kind = FieldKindOf(column.type);
        if (kind == FieldKindText) {
            if (textRoom)
                BorrowRoomForText(static_cast<TextBuffer*>(field), &textRoom, api->dbdata(dbproc, c + 1), n);
            else
                static_cast<TextBuffer*>(field)->Assign(api->dbdata(dbproc, c + 1), n);
            continue;
        }
        DBINT r = api->dbconvert(dbproc, api->dbcoltype(dbproc, c + 1), api->dbdata(dbproc, c + 1), n, SYBCHAR,
                                 reinterpret_cast<BYTE*>(area), 20);
        if (r < 0) r = 0;
        area[r < 20 ? r : 20] = '\0';
        StoreNumber(field, kind, area);
    }
    return 0;
}

#define HV_TABLE(Row, table)                                                                                           \
    int Read##Row##_mssql(void* list, void* rowSource, int32_t, int32_t columnCount)                                   \
    {                                                                                                                  \
        return ReadRowByDesc_mssql(kHvTables[HvTable_##Row], list, rowSource, columnCount);                            \
    }
#include "db/hv_tables.def"

namespace {
const querypostrowcopyfunc kReaders[HvTableCount] = {
#define HV_TABLE(Row, table) &Read##Row##_mssql,
#include "db/hv_tables.def"
};
}  // namespace

querypostrowcopyfunc MSSQLRowReaderFor(int32_t tableId)
{
    if (tableId < 0 || tableId >= HvTableCount) return nullptr;
    return kReaders[tableId];
}
