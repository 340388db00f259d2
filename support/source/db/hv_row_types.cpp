// hv_row_types.cpp - the description tables expanded from hv_tables.def and the
// field operations that serve every row type through them.
#include "db/hv_row_types.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "db/hv_db_failure.h"

#define HvType_key64     ColumnTypeKey64
#define HvType_key32     ColumnTypeKey32
#define HvType_u64       ColumnTypeU64
#define HvType_i64       ColumnTypeI64
#define HvType_u32       ColumnTypeU32
#define HvType_i32       ColumnTypeI32
#define HvType_text      ColumnTypeText
#define HvType_ascii     ColumnTypeAscii
#define HvType_longtext  ColumnTypeLongText
#define HvType_asciilong ColumnTypeAsciiLong
#define HvType_blob      ColumnTypeBlob
#define HvMod_NONE       ColumnModNone
#define HvMod_DEF0       ColumnModDefault0
#define HvMod_DEF1       ColumnModDefault1
#define HvMod_DEFSTR     ColumnModDefaultEmpty
#define HvMod_UNIQUE     ColumnModUnique
#define HvMod_SQLSIGNED  ColumnModSqliteSigned

// Column arrays, one per table.
#define HV_TABLE(Row, table)                                                                                           \
    namespace hvcols_##Row                                                                                             \
    {                                                                                                                  \
        using R = Row;                                                                                                 \
        const ColumnDesc columns[] = {
// R is the alias set by HV_TABLE, because a column entry is not told which row it belongs to. The
// offset comes from the struct that the same .def entry produced, so description and layout cannot
// drift apart.
#define HV_COL(name, type, length, modifier, upgrade)                                                                  \
    {#name, HvType_##type, HvMod_##modifier, length, upgrade, static_cast<uint32_t>(offsetof(R, name))},
// Closes the array and then its namespace; the namespace per row type lets every array be called
// columns.
#define HV_TABLE_END(Row)                                                                                              \
    }                                                                                                                  \
    ;                                                                                                                  \
    }
#include "db/hv_tables.def"

// The order must match HvTableId, since TableDescOf indexes this array by that enum; both come
// from the same .def expansion. The last entry is the size of the node, not of the row, because
// AppendRowForReader must reserve room for the links and rowBlock too.
const TableDesc kHvTables[HvTableCount] = {
#define HV_TABLE(Row, table)                                                                                           \
    {#table,                                                                                                           \
     #Row,                                                                                                             \
     hvcols_##Row::columns,                                                                                            \
     static_cast<int32_t>(sizeof(hvcols_##Row::columns) / sizeof(ColumnDesc)),                                         \
     sizeof(Row),                                                                                                      \
     &AppendRowErased<Row>,                                                                                            \
     &PlaceRowErased<Row>,                                                                                             \
     static_cast<uint32_t>(sizeof(Row##Node))},
#include "db/hv_tables.def"
};

const IndexDesc kHvIndexes[] = {
#define HV_INDEX(name, table, columns) {#name, #table, columns},
#include "db/hv_tables.def"
};
// Counted here because the header declares kHvIndexes without a bound, so sizeof cannot be applied
// to it elsewhere.
const int32_t kHvIndexCount = static_cast<int32_t>(sizeof(kHvIndexes) / sizeof(kHvIndexes[0]));

// Exact, case-sensitive match by linear scan. The result points into kHvTables, so it stays valid
// and must not be freed.
const TableDesc* FindTableDesc(const char* tableName)
{
    if (!tableName) return nullptr;
    // The loop variable has to be a reference: the address of a by-value copy would dangle after
    // the return.
    for (const TableDesc& t : kHvTables)
        if (strcmp(t.name, tableName) == 0) return &t;
    return nullptr;
}

namespace {

// Overwrites the field without releasing anything. A text that owns storage must be released
// first, or its pointer is lost.
void ClearField(void* field, FieldKind kind)
{
    switch (kind) {
    case FieldKindU64:
    case FieldKindI64: memset(field, 0, 8); break;
    case FieldKindU32:
    case FieldKindI32: memset(field, 0, 4); break;
    case FieldKindText: memset(field, 0, sizeof(TextBuffer)); break;
    }
}

// Numbers are copied by width, texts by content through Assign, which works on the destination as
// it stands. A text destination must therefore be a zeroed or valid TextBuffer, not raw memory.
void CopyField(void* dst, const void* src, FieldKind kind)
{
    switch (kind) {
    case FieldKindU64:
    case FieldKindI64: memcpy(dst, src, 8); break;
    case FieldKindU32:
    case FieldKindI32: memcpy(dst, src, 4); break;
    case FieldKindText: {
        const TextBuffer* s = static_cast<const TextBuffer*>(src);
        TextBuffer* d = static_cast<TextBuffer*>(dst);
        // Embedded NULs are copied; a source without storage empties the field.
        if (s->data && s->length > 0)
            d->Assign(s->data, s->length);
        else
            d->Assign(nullptr, 0);
        break;
    }
    }
}

}  // namespace

// Touches described columns only, so the links and rowBlock of a node survive and a node can be
// cleared while it is in a list.
void ClearRowFields(const TableDesc& table, void* row)
{
    if (!row) return;
    for (int32_t i = 0; i < table.columnCount; i++)
        ClearField(FieldAt(row, table.columns[i]), FieldKindOf(table.columns[i].type));
}

// Both rows must be of the type described by table, since the offsets are applied to each
// unchecked. Links and rowBlock are not columns, so copying into a linked node leaves it in its
// own list and block.
void CopyRowFields(const TableDesc& table, void* destination, const void* source)
{
    if (!destination || !source || destination == source) return;
    for (int32_t i = 0; i < table.columnCount; i++) {
        const ColumnDesc& c = table.columns[i];
        CopyField(FieldAt(destination, c), FieldAt(source, c), FieldKindOf(c.type));
    }
}

// DeleteNodeByDesc calls this before it gives up the node's memory, because the TextBuffer records
// lie inside the node itself.
void FreeRowFieldStrings(const TableDesc& table, void* row)
{
    if (!row) return;
    for (int32_t i = table.columnCount - 1; i >= 0; i--) {
        const ColumnDesc& c = table.columns[i];
        if (IsTextColumn(c.type)) static_cast<TextBuffer*>(FieldAt(row, c))->Release();
    }
}

void RowNodeAllocationFailed(const char* typeName, size_t bytes)
{
    // A stack buffer, as the heap has just failed; snprintf cuts a long type name to fit and still
    // terminates the line.
    char line[200];
    snprintf(line, sizeof line, "FATAL: out of memory for a %s list node (%zu bytes) - the service stops", typeName,
             bytes);
    WriteDBLogLine(line);
    // The log sink may not be set (tools, early start): keep a trace on stderr too.
    size_t n = strlen(line);
    // Plain write needs no stdio buffer. The empty branch merely consumes the results: nothing
    // more can be done if stderr is closed.
    if (write(STDERR_FILENO, line, n) < 0 || write(STDERR_FILENO, "\n", 1) < 0) {}
    // Must not return: AppendRowNode uses the node right after this call without a second test.
    abort();
}

#define HV_TABLE(Row, table)                                                                                           \
    void Free##Row##Strings(Row* row)                                                                                  \
    {                                                                                                                  \
        FreeRowFieldStrings(TableDescOf<Row>(), row);                                                                  \
    }
#include "db/hv_tables.def"

// ---- AttachmentPart and TextItem, described like table rows ----
namespace {

// Written by hand, so a new AttachmentPart member needs an entry here too; without one it would be
// skipped by clear and copy, and a text would also leak on free.
const ColumnDesc kAttachmentPartFields[] = {
    {"filename", ColumnTypeText, ColumnModNone, 0, 0, offsetof(AttachmentPart, filename)},
    {"contenttype", ColumnTypeText, ColumnModNone, 0, 0, offsetof(AttachmentPart, contenttype)},
    {"content", ColumnTypeBlob, ColumnModNone, 0, 0, offsetof(AttachmentPart, content)},
    {"contentid", ColumnTypeText, ColumnModNone, 0, 0, offsetof(AttachmentPart, contentid)},
    {"sha256", ColumnTypeAscii, ColumnModNone, 0, 0, offsetof(AttachmentPart, sha256)},
    {"blobid", ColumnTypeU64, ColumnModNone, 0, 0, offsetof(AttachmentPart, blobid)},
    {"role", ColumnTypeI32, ColumnModNone, 0, 0, offsetof(AttachmentPart, role)},
    {"srccid", ColumnTypeText, ColumnModNone, 0, 0, offsetof(AttachmentPart, srccid)},
    {"isinline", ColumnTypeI32, ColumnModNone, 0, 0, offsetof(AttachmentPart, isinline)},
};
// The 9 must equal the number of entries above. Append and place are null, so this description
// must not be given to AppendRowForReader, which would end up calling the null append.
const TableDesc kAttachmentPartDesc = {"",     "AttachmentPart", kAttachmentPartFields, 9, sizeof(AttachmentPart),
                                       nullptr, nullptr,          0};

// The type decides how many bytes are written: code described as a 64-bit column would make a
// clear or copy run on into flag.
const ColumnDesc kTextItemFields[] = {
    {"text", ColumnTypeText, ColumnModNone, 0, 0, offsetof(TextItem, text)},
    {"code", ColumnTypeI32, ColumnModNone, 0, 0, offsetof(TextItem, code)},
    {"flag", ColumnTypeI32, ColumnModNone, 0, 0, offsetof(TextItem, flag)},
};
const TableDesc kTextItemDesc = {"", "TextItem", kTextItemFields, 3, sizeof(TextItem), nullptr, nullptr, 0};

}  // namespace

AttachmentPart* ClearAttachmentPart(AttachmentPart* part)
{
    ClearRowFields(kAttachmentPartDesc, part);
    return part;
}
void CopyAttachmentPart(AttachmentPart* destination, const AttachmentPart* source)
{
    CopyRowFields(kAttachmentPartDesc, destination, source);
}
void FreeAttachmentPartStrings(AttachmentPart* part)
{
    FreeRowFieldStrings(kAttachmentPartDesc, part);
}
AttachmentPartNode* AppendAttachmentPart(AttachmentPartList* list)
{
    return AppendRowNode(list, "AttachmentPart");
}
// The node type has no rowBlock, so this ends in free(): the node must come from
// AppendAttachmentPart and be unlinked already, as its neighbours are not updated.
void DeleteAttachmentPartNode(AttachmentPartNode* node)
{
    DeleteNodeByDesc(kAttachmentPartDesc, node);
}
// The node must belong to this list; the count drops by one without a check.
int32_t RemoveAttachmentPartNode(AttachmentPartList* list, AttachmentPartNode* node)
{
    return RemoveNodeByDesc(kAttachmentPartDesc, list, node);
}
// Leaves an empty header that can be appended to again; pointers to its former nodes are dead.
int32_t FreeAttachmentPartList(AttachmentPartList* list)
{
    return FreeListByDesc(kAttachmentPartDesc, list);
}

TextItemNode* AppendTextItem(TextItemList* list)
{
    return AppendRowNode(list, "TextItem");
}
// Frees the node, so a loop that removes items must read next beforehand.
int32_t RemoveTextItemNode(TextItemList* list, TextItemNode* node)
{
    return RemoveNodeByDesc(kTextItemDesc, list, node);
}
int32_t FreeTextItemList(TextItemList* list)
{
    return FreeListByDesc(kTextItemDesc, list);
}

// The length excludes the NUL: "abc" is assigned with 3, null with 0. It is narrowed to int32_t,
// so the text must be shorter than 2 GiB.
int32_t AssignCStringToBuffer(TextBuffer* buffer, const char* text)
{
    return buffer->AssignGetLength(text ? text : "", text ? static_cast<int32_t>(strlen(text)) : 0);
}
