// hv_config_rows.cpp - row equality by description, the temporary-id map and
// the DELETE key builders.
#include "store/hv_config_rows.h"

#include <cstring>

namespace {

template <class T> const T& FieldAt(const void* row, uint32_t offset)
{
    // T must have the width the column's type stands for, since nothing here checks the offset
    // against the row.
    return *reinterpret_cast<const T*>(static_cast<const char*>(row) + offset);
}

const char* TextOf(const TextBuffer& text)
{
    // Null storage or a length of zero or less becomes "", so strcmp never gets a null pointer.
    return (text.data && text.length > 0) ? text.data : "";
}

}  // namespace

int RowFieldsEqual(const TableDesc& table, const void* row, const void* other)
{
    if (!row || !other) return 0;
    for (int32_t i = 0; i < table.columnCount; i++) {
        const ColumnDesc& column = table.columns[i];
        bool equal = true;
        switch (column.type) {
        case ColumnTypeKey64:
        case ColumnTypeU64:
            equal = FieldAt<uint64_t>(row, column.offset) == FieldAt<uint64_t>(other, column.offset);
            break;
        case ColumnTypeI64:
            equal = FieldAt<int64_t>(row, column.offset) == FieldAt<int64_t>(other, column.offset);
            break;
        case ColumnTypeKey32:
        case ColumnTypeU32:
            equal = FieldAt<uint32_t>(row, column.offset) == FieldAt<uint32_t>(other, column.offset);
            break;
        case ColumnTypeI32:
            equal = FieldAt<int32_t>(row, column.offset) == FieldAt<int32_t>(other, column.offset);
            break;
        case ColumnTypeBlob: {
            const TextBuffer& a = FieldAt<TextBuffer>(row, column.offset);
            const TextBuffer& b = FieldAt<TextBuffer>(other, column.offset);
            // A missing or negative-length blob counts as length 0, which also keeps memcmp away
            // from null data.
            int32_t la = (a.data && a.length > 0) ? a.length : 0, lb = (b.data && b.length > 0) ? b.length : 0;
            // Bytes after a NUL count here, unlike in the text case below.
            equal = la == lb && (la == 0 || memcmp(a.data, b.data, (size_t)la) == 0);
            break;
        }
        // Any type without a case above is read as a TextBuffer, so a new numeric type needs its
        // own case.
        default:
            equal = strcmp(TextOf(FieldAt<TextBuffer>(row, column.offset)),
                           TextOf(FieldAt<TextBuffer>(other, column.offset))) == 0;
            break;
        }
        if (!equal) return 0;
    }
    return 1;
}

// The pointer outlives later insertions, as unordered_map does not move its elements, but not Init
// or Clear. Saving looks up a 64-bit reference of -1 as 4294967295, the same key a 32-bit one
// gives.
TempIdEntry* TempIdMap::FindOrAdd(uint32_t temporaryId, int create)
{
    auto found = entries_.find(temporaryId);
    if (found != entries_.end()) return &found->second;
    if (!create) return nullptr;
    return &entries_.emplace(temporaryId, TempIdEntry{temporaryId, 0}).first->second;
}

int BuildKeyParamU32(ParamList* params, uint32_t id)
{
    // ConfigurationSave reuses one list for all its statements; a leftover value would take the
    // place of this id.
    ParamListFree(params);
    return ParamListAppendNumber(params, ParamKindUInt32, (int64_t)id) ? 0 : -1;
}

int BuildKeyParamU64(ParamList* params, uint64_t id)
{
    ParamListFree(params);
    return ParamListAppendNumber(params, ParamKindUInt64, (int64_t)id) ? 0 : -1;
}
