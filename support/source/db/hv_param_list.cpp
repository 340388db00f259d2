// hv_param_list.cpp - ParamList operations over the shared RowList header.
//
// Nodes are calloc'ed so a fresh node is the zero node (kind 0, number 0, empty
// TextBuffer); a node's text is released with the node.
#include "db/hv_param_list.h"

#include <cstring>

// The node is linked before its kind and value are set, so the list owns it from the start and
// callers must not free it. Null means no list or no memory.
ParamNode* ParamListAppend(ParamList* list)
{
    if (!list) return nullptr;
    ParamNode* node = static_cast<ParamNode*>(calloc(1, sizeof(ParamNode)));
    if (!node) return nullptr;
    RowListLinkLast(list, node);
    return node;
}

// A null or empty source still yields a text node, which keeps one node per marker.
ParamNode* ParamListAppendText(ParamList* list, const TextBuffer* source)
{
    ParamNode* node = ParamListAppend(list);
    if (!node) return nullptr;
    node->kind = ParamKindText;
    if (source && source->data && source->length > 0) node->text.Assign(source->data, source->length);
    return node;
}

ParamNode* ParamListAppendCStr(ParamList* list, const char* text)
{
    // The cap keeps the length inside int32_t; a null text becomes an empty text parameter.
    return ParamListAppendBytes(list, ParamKindText, text, text ? static_cast<int32_t>(strnlen(text, 0x7ffffffe)) : 0);
}

ParamNode* ParamListAppendBytes(ParamList* list, int32_t kind, const void* bytes, int32_t length)
{
    ParamNode* node = ParamListAppend(list);
    if (!node) return nullptr;
    node->kind = kind;
    if (bytes && length > 0) node->text.Assign(bytes, length);
    return node;
}

// The number is stored as 64 bits whatever the kind; the node's text stays empty.
ParamNode* ParamListAppendNumber(ParamList* list, int32_t kind, int64_t number)
{
    ParamNode* node = ParamListAppend(list);
    if (!node) return nullptr;
    node->kind = kind;
    node->number = number;
    return node;
}

ParamNode* ParamListAt(ParamList* list, int32_t index)
{
    if (!list) return nullptr;
    return RowListAt(list, index);
}

// Empties the list but not the header itself, so it can be filled again; a null list counts as
// success.
int ParamListFree(ParamList* list)
{
    if (!list) return 0;
    ParamNode* node = list->first;
    while (node) {
        // The link must be read before the node is freed.
        ParamNode* next = node->next;
        node->text.Release();
        free(node);
        list->count--;
        node = next;
    }
    list->first = nullptr;
    list->last = nullptr;
    list->count = 0;
    RowListDropIndexCache(list);
    return 0;
}

// Run this before the first ParamListFree on the context's params, which would otherwise follow an
// unset first pointer.
void InitSelectContext(SelectContext* context)
{
    if (!context) return;
    context->statement.Init();
    InitRowList(&context->params);
    context->storedRowCheck = nullptr;
}
