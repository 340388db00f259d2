// hv_row_types.h - one row type per table of the support database, their
// nodes and lists, and the row, node and list operations every type shares.
//
// The row structs are expanded from hv_tables.def: the fields of DeptRow are
// the columns of helvn_s_dept in column order, with the field kind of each
// column type (uint64 / int64 / uint32 / int32 / TextBuffer).  A node is the row
// followed by its two links; a list is the RowList header of hv_param_list.h.
// For every row type R the same operations exist under their own names:
//   ClearR, CopyR, FreeRStrings, RNext, DeleteRNode, AppendR, RemoveRNode,
//   FreeRList, DestroyRList
// and TableDescOf<R>() gives its description (column names, types, offsets),
// which the row readers of every back end walk by position.
//
// Ownership: a list owns its nodes, a row owns the storage of its text fields.
// AppendR never returns null: running out of memory for a node is fatal (the
// failure is logged once and the process takes the crash path).  Rows read by a
// select sit in row blocks with their texts (hv_row_blocks.h); a node knows its
// block, so every operation here frees either kind of node.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "core/hv_text_buffer.h"
#include "db/hv_column_types.h"
#include "db/hv_param_list.h"
#include "db/hv_row_blocks.h"

// Field types of the column types.
typedef uint64_t HvField_key64;
typedef uint32_t HvField_key32;
typedef uint64_t HvField_u64;
typedef int64_t HvField_i64;
typedef uint32_t HvField_u32;
typedef int32_t HvField_i32;
typedef TextBuffer HvField_text;
typedef TextBuffer HvField_ascii;
typedef TextBuffer HvField_longtext;
typedef TextBuffer HvField_asciilong;
typedef TextBuffer HvField_blob;

// ---- row structs, nodes and list types ----
#define HV_TABLE(Row, table)                          struct Row {
#define HV_COL(name, type, length, modifier, upgrade) HvField_##type name;
#define HV_TABLE_END(Row)                                                                                              \
    }                                                                                                                  \
    ;                                                                                                                  \
    struct Row##Node : Row {                                                                                           \
        Row##Node* previous;                                                                                           \
        Row##Node* next;                                                                                               \
        RowBlock* rowBlock; /* the block holding the node, or null for a heap node */                                  \
    };                                                                                                                 \
    using Row##List = RowList<Row##Node>;
#include "db/hv_tables.def"

// ---- the description ----
enum HvTableId : int32_t {
#define HV_TABLE(Row, table) HvTable_##Row,
#include "db/hv_tables.def"
    HvTableCount
};

// The 67 tables in creation order, and the six secondary indexes.
extern const TableDesc kHvTables[HvTableCount];
extern const IndexDesc kHvIndexes[];
extern const int32_t kHvIndexCount;

// Null when the name is not one of the tables.
const TableDesc* FindTableDesc(const char* tableName);

template <class Row> struct RowTraits;
#define HV_TABLE(Row, table)                                                                                           \
    template <> struct RowTraits<Row> {                                                                                \
        static constexpr HvTableId id = HvTable_##Row;                                                                 \
        using Node = Row##Node;                                                                                        \
    };
#include "db/hv_tables.def"

template <class Row> inline const TableDesc& TableDescOf()
{
    return kHvTables[RowTraits<Row>::id];
}

// ---- field operations by description (any row type) ----
void ClearRowFields(const TableDesc& table, void* row);
void CopyRowFields(const TableDesc& table, void* destination, const void* source);
// Frees the storage of every text field in reverse field order; the fields
// keep their old words, so the row is cleared before any reuse.
void FreeRowFieldStrings(const TableDesc& table, void* row);

// Logs the failure once and takes the crash path; never returns.
[[noreturn]] void RowNodeAllocationFailed(const char* typeName, size_t bytes);

// ---- generic list operations ----
template <class Node> Node* AppendRowNode(RowList<Node>* list, const char* typeName)
{
    Node* node = static_cast<Node*>(calloc(1, sizeof(Node)));  // zero row, null links
    if (!node) RowNodeAllocationFailed(typeName, sizeof(Node));
    RowListLinkLast(list, node);
    return node;
}

// The block a node sits in; null for heap nodes and for node types that are
// never read from a select (they have no rowBlock).
template <class Node, class = void> struct NodeHasRowBlock : std::false_type {};
template <class Node>
struct NodeHasRowBlock<Node, std::void_t<decltype(std::declval<Node&>().rowBlock)>> : std::true_type {};

template <class Node> RowBlock* RowBlockOfNode(const Node* node)
{
    if constexpr (NodeHasRowBlock<Node>::value)
        return node->rowBlock;
    else
        return nullptr;
}

// The node operations by description: the table rows below and the records
// that are not table rows (further down) share them.
template <class Node> void DeleteNodeByDesc(const TableDesc& desc, Node* node)
{
    if (!node) return;
    FreeRowFieldStrings(desc, node);
    if (RowBlock* block = RowBlockOfNode(node))
        ReleaseRowBlock(block);
    else
        free(node);
}

template <class Node> int32_t RemoveNodeByDesc(const TableDesc& desc, RowList<Node>* list, Node* node)
{
    if (!node) return 1;
    RowListUnlink(list, node);
    DeleteNodeByDesc(desc, node);
    return 0;
}

template <class Node> int32_t FreeListByDesc(const TableDesc& desc, RowList<Node>* list)
{
    Node* node = list->first;
    while (node) {
        Node* next = node->next;
        DeleteNodeByDesc(desc, node);
        list->count--;
        node = next;
    }
    list->first = nullptr;
    list->last = nullptr;
    if (list->indexCache) RowListDropIndexCache(list);
    return 0;
}

template <class Row> void DeleteRowNode(typename RowTraits<Row>::Node* node)
{
    DeleteNodeByDesc(TableDescOf<Row>(), node);
}

template <class Row>
int32_t RemoveRowNode(RowList<typename RowTraits<Row>::Node>* list, typename RowTraits<Row>::Node* node)
{
    return RemoveNodeByDesc(TableDescOf<Row>(), list, node);
}

template <class Row> int32_t FreeRowList(RowList<typename RowTraits<Row>::Node>* list)
{
    return FreeListByDesc(TableDescOf<Row>(), list);
}

// Removes rows from the end until the list holds keep rows.
template <class Row> void TrimRowList(RowList<typename RowTraits<Row>::Node>* list, int32_t keep)
{
    while (list->count > keep && list->last) RemoveRowNode<Row>(list, list->last);
}

// Moves the first nodes of from, at most limit of them, to the end of to, in
// order; the rest stay in from. A read list handed on this way is not copied
// (a node keeps its row block, hv_row_blocks.h).
template <class Node> void MoveRowNodes(RowList<Node>* from, RowList<Node>* to, int32_t limit)
{
    for (int32_t moved = 0; moved < limit && from->first; moved++) {
        Node* node = from->first;
        RowListUnlink(from, node);
        RowListLinkLast(to, node);
    }
}

// The name some callers know RowListCount by (the count is the header's third word).
template <class Node> int32_t GetWordAt8(const RowList<Node>* list)
{
    return RowListCount(list);
}

// Appends a zero row to a list given as void* (the erased form in TableDesc).
template <class Row> void* AppendRowErased(void* list)
{
    using Node = typename RowTraits<Row>::Node;
    Row* row = AppendRowNode(static_cast<RowList<Node>*>(list), TableDescOf<Row>().rowTypeName);
    return row;
}

// Makes a zero node in a row block and links it last (the erased form in TableDesc).
template <class Row> void* PlaceRowErased(void* list, void* memory, RowBlock* block)
{
    using Node = typename RowTraits<Row>::Node;
    static_assert(std::is_trivially_copyable<Node>::value, "row nodes are plain records");
    Node* node = static_cast<Node*>(memory);
    memset(static_cast<void*>(node), 0, sizeof(Node));
    node->rowBlock = block;
    RowListLinkLast(static_cast<RowList<Node>*>(list), node);
    return static_cast<Row*>(node);
}

// ---- the named operations of every row type ----
#define HV_TABLE(Row, table)                                                                                           \
    inline Row* Clear##Row(Row* row)                                                                                   \
    {                                                                                                                  \
        ClearRowFields(TableDescOf<Row>(), row);                                                                       \
        return row;                                                                                                    \
    }                                                                                                                  \
    inline void Copy##Row(Row* destination, const Row* source)                                                         \
    {                                                                                                                  \
        if (destination && source) CopyRowFields(TableDescOf<Row>(), destination, source);                             \
    }                                                                                                                  \
    void Free##Row##Strings(Row* row);                                                                                 \
    inline Row##Node* Row##Next(const Row##Node* node)                                                                 \
    {                                                                                                                  \
        return node ? node->next : nullptr;                                                                            \
    }                                                                                                                  \
    inline void Delete##Row##Node(Row##Node* node)                                                                     \
    {                                                                                                                  \
        DeleteRowNode<Row>(node);                                                                                      \
    }                                                                                                                  \
    inline Row##Node* Append##Row(Row##List* list)                                                                     \
    {                                                                                                                  \
        return AppendRowNode(list, #Row);                                                                              \
    }                                                                                                                  \
    inline int32_t Remove##Row##Node(Row##List* list, Row##Node* node)                                                 \
    {                                                                                                                  \
        return RemoveRowNode<Row>(list, node);                                                                         \
    }                                                                                                                  \
    inline int32_t Free##Row##List(Row##List* list)                                                                    \
    {                                                                                                                  \
        return FreeRowList<Row>(list);                                                                                 \
    }                                                                                                                  \
    inline void Destroy##Row##List(Row##List* list)                                                                    \
    {                                                                                                                  \
        FreeRowList<Row>(list);                                                                                        \
    }
#include "db/hv_tables.def"

// ---- records that are not table rows but use the same list machinery ----

// One attachment or inline picture in memory.
struct AttachmentPart {
    TextBuffer filename;
    TextBuffer contenttype;  // MIME type
    TextBuffer content;      // raw bytes
    TextBuffer contentid;    // Content-ID the stored body refers to
    TextBuffer sha256;       // 64 lower-case hex characters, or empty
    uint64_t blobid;         // attachment of the same ticket holding the same bytes, or 0
    int32_t role;            // 0 an attachment or picture, 1 the source copy of a mail (attrole)
    TextBuffer srccid;       // Content-ID the part arrived with
    int32_t isinline;        // 1 when the part arrived marked inline
};
struct AttachmentPartNode : AttachmentPart {
    AttachmentPartNode* previous;
    AttachmentPartNode* next;
};
using AttachmentPartList = RowList<AttachmentPartNode>;

// A piece of text with a code and a flag (both 0 until the producer sets them).
struct TextItem {
    TextBuffer text;
    int32_t code;
    int32_t flag;
};
struct TextItemNode : TextItem {
    TextItemNode* previous;
    TextItemNode* next;
};
using TextItemList = RowList<TextItemNode>;

AttachmentPart* ClearAttachmentPart(AttachmentPart* part);
void CopyAttachmentPart(AttachmentPart* destination, const AttachmentPart* source);
void FreeAttachmentPartStrings(AttachmentPart* part);
AttachmentPartNode* AppendAttachmentPart(AttachmentPartList* list);
void DeleteAttachmentPartNode(AttachmentPartNode* node);
int32_t RemoveAttachmentPartNode(AttachmentPartList* list, AttachmentPartNode* node);
// Unlinks the part, frees it with its texts and marks the index cache stale; 0, or 1
// when part is null.
inline int32_t RemoveAttachmentPart(AttachmentPartList* list, AttachmentPartNode* part)
{
    return RemoveAttachmentPartNode(list, part);
}
int32_t FreeAttachmentPartList(AttachmentPartList* list);

TextItemNode* AppendTextItem(TextItemList* list);
int32_t RemoveTextItemNode(TextItemList* list, TextItemNode* node);
int32_t FreeTextItemList(TextItemList* list);

// TextBuffer::Assign of a NUL-terminated text (null reads as empty); the new length.
int32_t AssignCStringToBuffer(TextBuffer* buffer, const char* text);
