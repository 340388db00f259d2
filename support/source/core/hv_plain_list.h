// hv_plain_list.h - the doubly linked list header shared by the chunk buffer's blocks
// and, in the same shape, by the database layer's parameter and row lists:
// first, last, count, a positional index cache built on demand, and the count that
// cache was built for (-1 = stale). PlainList::Clear releases the nodes of such a list.
#pragma once

#include <cstdint>
#include <cstdlib>

template <class Node> struct PlainListHeader {
    Node* first;          // oldest node, null when empty
    Node* last;           // newest node, null when empty
    int32_t count;        // number of linked nodes
    Node** indexCache;    // malloc'ed array of node pointers, or null
    int32_t cachedCount;  // count the cache was built for; -1 = stale
};

struct PlainList {
    // Frees (with free()) every node from first along its next links, lowering count
    // for each, sets first and last to null, and when an index cache is present frees
    // it, nulls it and sets the cached position to -1. Nodes must be malloc'ed and hold
    // nothing else that needs freeing. Works on any header with these five fields.
    template <class List> static int32_t Clear(List* list)
    {
        if (!list) return 0;
        auto* node = list->first;
        while (node) {
            auto* next = node->next;
            std::free(node);
            list->count--;
            node = next;
        }
        list->first = nullptr;
        list->last = nullptr;
        if (list->indexCache) {
            std::free(list->indexCache);
            list->indexCache = nullptr;
            list->cachedCount = -1;
        }
        return 0;
    }
};
