// hv_id_list.cpp - IdList operations (see hv_id_list.h).
#include "mail/hv_id_list.h"

#include <cstdlib>

// A doubly linked list of ids is kept in insertion order and searched linearly. Append returns a
// node whose id is still 0, for the caller to fill in. Appending and clearing both reset the index
// cache.
IdListNode* IdList::Append()
{
    IdListNode* node = static_cast<IdListNode*>(calloc(1, sizeof(IdListNode)));
    if (!node) return nullptr;
    node->prev = tail;
    if (tail)
        tail->next = node;
    else
        head = node;
    tail = node;
    count++;
    cacheNode = nullptr;
    cachePos = -1;
    return node;
}

int IdList::Contains(uint64_t id) const
{
    for (const IdListNode* n = head; n; n = n->next)
        if (n->id == id) return 1;
    return 0;
}

void IdList::Clear()
{
    IdListNode* n = head;
    while (n) {
        // The link is read before free, because the node is gone afterwards.
        IdListNode* next = n->next;
        free(n);
        n = next;
    }
    head = tail = nullptr;
    count = 0;
    cacheNode = nullptr;
    cachePos = -1;
}
