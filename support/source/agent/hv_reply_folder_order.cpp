// hv_reply_folder_order.cpp - the predefined-reply folder tree and its order.
#include "agent/hv_reply_folder_order.h"

#include <new>

#include "agent/hv_predefined_rules.h"
#include "db/hv_row_types.h"
#include "db/hv_support_store.h"

namespace {

// Turns the stored predefined-reply folders into a flat depth-first list and sorts replies by
// their folder's place in it. BuildReplyFolderOrder drives the work: Insert takes each row in turn
// and parks it on the pending list while its parent is not placed, AdoptOrphans moves what is left
// to the top level, FlattenReplyFolders copies the order out and Destroy frees the nodes. Siblings
// are ordered by integer keys, and OrderKeyBetween makes room when two clash. The lists (root,
// children, pending) own the nodes; index and pendingByParent only point to them.
void FreeNodes(ReplyFolderList* list)
{
    for (ReplyFolderNode* node : *list) {
        FreeNodes(&node->children);
        delete node;
    }
    list->clear();
}

// Before the first node with a greater key, else at the end; the node's index.
int LinkByKey(ReplyFolderList* list, ReplyFolderNode* node)
{
    // Stepping past equal keys puts a new node behind those already there: key 20 into 10, 20, 30
    // lands at index 2.
    size_t at = 0;
    while (at < list->size() && (*list)[at]->orderKey <= node->orderKey) ++at;
    list->insert(list->begin() + (long)at, node);
    return (int)at;
}

}  // namespace

// With a gap of 2 or more the midpoint is taken and no other key changes: 15 between 10 and 20.
// Without one, the keys of the whole list are rewritten first, so a key read before the call may
// be stale after it; the order of the nodes stays as it was.
int32_t OrderKeyBetween(ReplyFolderList* list, int previous, int next)
{
    int64_t p = previous >= 0 ? (*list)[previous]->orderKey : 0;
    if (next < 0) return (int32_t)(p + 10);
    int64_t d = (int64_t)(*list)[next]->orderKey - p;
    if (d >= 2) return (int32_t)(p + d / 2);
    int64_t greatest = 0;
    bool equalNeighbours = false;
    for (size_t i = 0; i < list->size(); ++i) {
        if ((*list)[i]->orderKey > greatest) greatest = (*list)[i]->orderKey;
        if (i + 1 < list->size() && (*list)[i]->orderKey == (*list)[i + 1]->orderKey) equalNeighbours = true;
    }
    // Multiplying cannot part equal keys, and a key above 200000000 times 10 would come too near
    // or pass the 32-bit limit, so these cases are renumbered 10, 20, 30 and so on.
    if (equalNeighbours || d <= 0 || greatest > 200000000) {
        int32_t key = 10;
        for (ReplyFolderNode* node : *list) {
            node->orderKey = key;
            key += 10;
        }
    } else {
        // Neighbours 4 and 5 become 40 and 50, which gives 45 for the new key.
        for (ReplyFolderNode* node : *list) node->orderKey *= 10;
    }
    int64_t p2 = previous >= 0 ? (*list)[previous]->orderKey : 0;
    int64_t n2 = (*list)[next]->orderKey;
    return (int32_t)(p2 + (n2 - p2) / 2);
}

void ReplyFolderTree::Init()
{
    pendingByParent.clear();
    root.clear();
    pending.clear();
    index.clear();
}

// Walks down with a work list instead of recursion: each node placed here is queued so that its
// own waiting children follow. With append, children get fresh keys in arrival order; without it
// they are linked by the key they came with.
void ReplyFolderTree::PlacePendingChildren(ReplyFolderNode* placed, bool append)
{
    std::vector<ReplyFolderNode*> work{placed};
    bool moved = false;
    while (!work.empty()) {
        ReplyFolderNode* parent = work.back();
        work.pop_back();
        auto range = pendingByParent.equal_range(parent->crfolderid);
        std::vector<ReplyFolderNode*> kids;  // in arrival order
        // The pointers are copied out first because the erase below invalidates the range.
        for (auto it = range.first; it != range.second; ++it) kids.push_back(it->second);
        pendingByParent.erase(range.first, range.second);
        for (ReplyFolderNode* node : kids) {
            node->leftPending = true;
            moved = true;
            if (index.count(node->crfolderid)) continue;  // a second row of a placed id: dropped below
            ReplyFolderList* children = &parent->children;
            if (append) {
                node->orderKey = OrderKeyBetween(children, children->empty() ? -1 : (int)children->size() - 1, -1);
                children->push_back(node);
            } else {
                LinkByKey(children, node);
            }
            index[node->crfolderid] = node;
            work.push_back(node);
        }
    }
    if (!moved) return;
    ReplyFolderList still;
    for (ReplyFolderNode* node : pending) {
        // Each node marked leftPending has its id in index by now, pointing either to itself or to
        // the row that was placed first; in the second case this node hangs nowhere and is freed
        // here.
        if (!node->leftPending)
            still.push_back(node);
        else if (index[node->crfolderid] != node)
            delete node;
    }
    pending.swap(still);
}

// A row whose parent is unknown still yields a node, parked on pending. Two pending rows may share
// an id, and the one that loses is deleted by a later Insert or by AdoptOrphans, so use the
// returned pointer before the next call.
ReplyFolderNode* ReplyFolderTree::Insert(uint32_t parentId, uint32_t id, int32_t orderKey)
{
    if (id == 0 || id > 0x7fffffffu || index.count(id)) return nullptr;
    ReplyFolderList* list = nullptr;
    if (parentId == 0) {
        list = &root;
    } else {
        auto parent = index.find(parentId);
        if (parent != index.end()) list = &parent->second->children;
    }
    ReplyFolderNode* node = new ReplyFolderNode;
    node->crfolderid = id;
    node->parentId = parentId;
    node->orderKey = orderKey;
    if (!list) {
        pending.push_back(node);
        pendingByParent.emplace(parentId, node);
        return node;
    }
    int at = LinkByKey(list, node);
    int previous = at - 1, next = at + 1 < (int)list->size() ? at + 1 : -1;
    // LinkByKey puts the node after its equals, so a clash is a tie with the previous one. With
    // keys 5, 5, 9 the new middle node gets 5 + 4 / 2 = 7.
    if ((previous >= 0 && !(orderKey > (*list)[previous]->orderKey)) ||
        (next >= 0 && !(orderKey < (*list)[next]->orderKey)))
        node->orderKey = OrderKeyBetween(list, previous, next);
    index[id] = node;
    PlacePendingChildren(node, false);
    return node;
}

int32_t ReplyFolderTree::AdoptOrphans()
{
    int32_t placed = 0;
    while (!pending.empty()) {
        std::map<uint32_t, int> pendingIds;
        for (const ReplyFolderNode* other : pending) ++pendingIds[other->crfolderid];
        // Prefers the first node whose parent is not pending itself, so a missing parent's child
        // goes to the top with its subtree intact. If each one waits for another, as with 5 under
        // 9 and 9 under 5, index 0 breaks the cycle: 5 goes to the top and 9 below it.
        size_t pick = 0;
        for (size_t i = 0; i < pending.size(); ++i) {
            auto parent = pendingIds.find(pending[i]->parentId);
            bool parentPending =
                parent != pendingIds.end() && (parent->second > 1 || pending[i]->crfolderid != pending[i]->parentId);
            if (!parentPending) {
                pick = i;
                break;
            }
        }
        ReplyFolderNode* node = pending[pick];
        pending.erase(pending.begin() + (long)pick);
        // Must go before PlacePendingChildren runs, or a folder that names itself as parent would
        // be found as its own child and deleted while in the tree.
        for (auto it = pendingByParent.begin(); it != pendingByParent.end(); ++it)
            if (it->second == node) {
                pendingByParent.erase(it);
                break;
            }
        if (index.count(node->crfolderid)) {  // a second row of a placed id
            delete node;
            continue;
        }
        node->parentId = 0;
        node->orderKey = OrderKeyBetween(&root, root.empty() ? -1 : (int)root.size() - 1, -1);
        root.push_back(node);
        index[node->crfolderid] = node;
        size_t before = pending.size();
        PlacePendingChildren(node, true);
        placed += 1 + (int32_t)(before - pending.size());
    }
    return placed;
}

void ReplyFolderTree::Destroy()
{
    index.clear();
    pendingByParent.clear();
    FreeNodes(&root);
    for (ReplyFolderNode* node : pending) FreeNodes(&node->children);
    for (ReplyFolderNode* node : pending) delete node;
    pending.clear();
}

void FlattenReplyFolders(const ReplyFolderList& list, ReplyFolderOrder* out)
{
    for (const ReplyFolderNode* node : list) {
        out->push_back({node->crfolderid, node->name});
        FlattenReplyFolders(node->children, out);
    }
}

int32_t BuildReplyFolderOrder(SupportStore* store, ReplyFolderOrder* out)
{
    out->clear();
    CannedReplyFolderRowList rows;
    int32_t loaded = store->ListCannedReplyFolders(&rows);
    if (loaded < 0) {
        FreeCannedReplyFolderRowList(&rows);
        return loaded;
    }
    ReplyFolderTree tree;
    tree.Init();
    try {
        int32_t position = 1;
        // The row number serves as the key, so siblings keep the order in which the store listed
        // them.
        for (const CannedReplyFolderRowNode* f = rows.first; f; f = f->next, ++position) {
            ReplyFolderNode* node = tree.Insert(f->parentid, f->crfolderid, position);
            if (node) node->name = f->name.CStr() ? f->name.CStr() : "";
        }
        tree.AdoptOrphans();
        FlattenReplyFolders(tree.root, out);
    } catch (const std::bad_alloc&) {
        // A half-built order would place replies in the wrong folders.
        out->clear();
        loaded = -1;
    }
    // Runs after success and after a failed allocation alike; the names in out are copies and
    // outlive the nodes.
    tree.Destroy();
    FreeCannedReplyFolderRowList(&rows);
    return loaded;
}

int32_t ReplyFolderPosition(const ReplyFolderOrder& order, uint32_t crfolderid)
{
    if (crfolderid == 0) return 0;
    for (size_t i = 0; i < order.size(); ++i)
        if (order[i].crfolderid == crfolderid) return (int32_t)i + 1;
    return 0;
}

int32_t CollectRepliesOfClass(SupportStore* store, uint64_t agentId, const CannedReplyRowList* replies,
                              const ReplyFolderOrder& order, int cls, std::vector<ReplyClassEntry>* out)
{
    out->clear();
    try {
        for (const CannedReplyRowNode* r = replies->first; r; r = r->next)
            if (PredefinedReplyClassOf(store, agentId, r) == cls) {
                // The entry points into replies, which must outlive out. Replies with no known
                // folder have position 0 and come first; positions 2, 1, 2 end as 1, 2, 2 with the
                // two equal ones in list order.
                ReplyClassEntry e{r, ReplyFolderPosition(order, r->crfolderid)};
                size_t at = out->size();
                while (at > 0 && (*out)[at - 1].position > e.position) --at;
                out->insert(out->begin() + (long)at, e);
            }
    } catch (const std::bad_alloc&) {
        out->clear();
        return -1;
    }
    return (int32_t)out->size();
}
