// hv_param_list.h - bound statement values and the list header every row list shares.
//
// A statement's text holds one '?' marker per value; its ParamList holds the
// values in marker order, each tagged with a ParamKind.  The doubly linked
// header RowList<Node> (first, last, count, index cache, cached count) is the
// same for the ParamList and for every row list of the row types, so the link
// rules and the positional index cache below serve both.  A node type only needs
// `previous` and `next` pointers to its own type.
//
// Nodes and the index cache come from malloc/calloc (never throwing); a failed
// allocation is reported as a null node, never by exception.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "core/hv_text_buffer.h"

// Kind of one bound value; the back ends bind by it.
enum ParamKind : int32_t {
    ParamKindText = 1,    // UTF-8 bytes in text
    ParamKindBinary = 2,  // raw bytes in text
    ParamKindInt32 = 3,   // low 32 bits of number, signed
    ParamKindUInt32 = 4,  // low 32 bits of number, unsigned
    ParamKindInt64 = 5,   // number
    ParamKindUInt64 = 6,  // number, same bits
};

// One bound value.  The node owns the storage of its text.
struct ParamNode {
    int32_t kind;  // ParamKind; 0 right after ParamListAppend
    int64_t number;
    TextBuffer text;
    ParamNode* previous;
    ParamNode* next;
};

// List header shared by the ParamList and every row list.  The index cache is
// valid only while cachedCount equals count; every change of membership sets
// cachedCount to -1 and keeps the array for the next rebuild.
template <typename Node> struct RowList {
    Node* first = nullptr;
    Node* last = nullptr;
    int32_t count = 0;
    Node** indexCache = nullptr;
    int32_t cachedCount = -1;
};

using ParamList = RowList<ParamNode>;

// ---- generic header operations (used by the ParamList and the row lists) ----

// Empties the header without freeing anything; returns it.
template <typename Node> RowList<Node>* InitRowList(RowList<Node>* list)
{
    list->first = nullptr;
    list->last = nullptr;
    list->count = 0;
    list->indexCache = nullptr;
    list->cachedCount = -1;
    return list;
}

template <typename Node> Node* RowListFirst(const RowList<Node>* list)
{
    return list->first;
}

template <typename Node> int32_t RowListCount(const RowList<Node>* list)
{
    return list->count;
}

// Links a node (its links are overwritten) after the last one.
template <typename Node> void RowListLinkLast(RowList<Node>* list, Node* node)
{
    node->next = nullptr;
    node->previous = list->last;
    if (list->last)
        list->last->next = node;
    else
        list->first = node;
    list->last = node;
    list->count++;
    list->cachedCount = -1;
}

// Unlinks a node of this list (membership is not tested); the node is not freed.
template <typename Node> void RowListUnlink(RowList<Node>* list, Node* node)
{
    if (node->previous) node->previous->next = node->next;
    if (node->next) node->next->previous = node->previous;
    if (list->first == node) list->first = node->next;
    if (list->last == node) list->last = node->previous;
    node->previous = nullptr;
    node->next = nullptr;
    list->count--;
    list->cachedCount = -1;
}

// The node at a position, or null when the index is out of range or the cache
// cannot be built.  Rebuilds the cache once after each change of membership.
template <typename Node> Node* RowListAt(RowList<Node>* list, int32_t index)
{
    if (index < 0 || index >= list->count) return nullptr;
    if (list->cachedCount != list->count || !list->indexCache) {
        free(list->indexCache);
        list->indexCache = static_cast<Node**>(malloc(sizeof(Node*) * static_cast<size_t>(list->count)));
        list->cachedCount = -1;
        if (!list->indexCache) return nullptr;
        int32_t i = 0;
        for (Node* n = list->first; n && i < list->count; n = n->next) list->indexCache[i++] = n;
        if (i != list->count) return nullptr;  // header out of step with its links
        list->cachedCount = list->count;
    }
    return list->indexCache[index];
}

// Frees the index cache array and marks it stale.
template <typename Node> void RowListDropIndexCache(RowList<Node>* list)
{
    free(list->indexCache);
    list->indexCache = nullptr;
    list->cachedCount = -1;
}

// ---- ParamList ----

// Appends a zeroed node (kind 0, number 0, empty text); null when out of memory.
// The caller sets the kind at once.
ParamNode* ParamListAppend(ParamList* list);

// Appends a kind-1 node holding a copy of the source's bytes (a source without
// storage or with length 0 gives an empty text).  Null when out of memory.
ParamNode* ParamListAppendText(ParamList* list, const TextBuffer* source);

// Convenience forms used by the parameter builders.
// Kind-1 node from a NUL-terminated text (null reads as empty).
ParamNode* ParamListAppendCStr(ParamList* list, const char* text);
// Kind-1 or kind-2 node holding a copy of length bytes.
ParamNode* ParamListAppendBytes(ParamList* list, int32_t kind, const void* bytes, int32_t length);
// Kind 3 to 6 node holding a number.
ParamNode* ParamListAppendNumber(ParamList* list, int32_t kind, int64_t number);

// The node at a position, or null when index < 0 or index >= count.
ParamNode* ParamListAt(ParamList* list, int32_t index);

// Frees every node with its text and the index cache; the header is left as
// InitRowList makes it.  Returns 0.
int ParamListFree(ParamList* list);

// Owning wrapper for code paths that must free the list on every return.
struct ScopedParamList {
    ParamList list;
    ScopedParamList() { InitRowList(&list); }
    ~ScopedParamList() { ParamListFree(&list); }
    ScopedParamList(const ScopedParamList&) = delete;
    ScopedParamList& operator=(const ScopedParamList&) = delete;
    ParamList* get() { return &list; }
};

// ---- SelectContext ----

class CDBU;

// Stored-row check carried beside a select: 1 a row was found and its non-zero
// id written to *id; 0 no row (or id 0; *id = 0); -1 the select failed or was
// not sent.
typedef int32_t (*StoredRowCheckFunc)(CDBU* connection, TextBuffer* statement, ParamList* params, uint64_t* id);

struct SelectContext {
    TextBuffer statement;
    ParamList params;
    StoredRowCheckFunc storedRowCheck;
};

// Zeroes the statement text and the list header (cached count -1), no check.
void InitSelectContext(SelectContext* context);
