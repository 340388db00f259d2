// hv_id_list.h - IdList, the list of 64-bit attachment ids that rendered content refers to.
//
// Pages use it to leave pictures shown inline out of their attachment lists. The list
// owns its nodes; ids keep insertion order.
#pragma once

#include <cstdint>

struct IdListNode {
    IdListNode* next;
    IdListNode* prev;
    uint64_t id;
};

struct IdList {
    IdListNode* head;
    IdListNode* tail;
    int32_t count;
    IdListNode* cacheNode;  // index cache: a node and its position, -1 when invalid
    int32_t cachePos;

    IdList() : head(nullptr), tail(nullptr), count(0), cacheNode(nullptr), cachePos(-1) {}
    ~IdList() { Clear(); }
    IdList(const IdList&) = delete;
    IdList& operator=(const IdList&) = delete;

    // Links a zeroed node at the tail and returns it; null when out of memory.
    IdListNode* Append();
    // 1 when the id is in the list, else 0.
    int Contains(uint64_t id) const;
    // Frees every node; count 0 and the index cache reset.
    void Clear();
};
