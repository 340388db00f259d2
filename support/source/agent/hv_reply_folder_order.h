// hv_reply_folder_order.h - predefined-reply folders in tree order, built from
// rows whose parent links may point to a later row, to no folder, or round in
// a cycle. Built per page render; nothing is cached.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "db/hv_row_types.h"

class SupportStore;

struct ReplyFolderNode;
using ReplyFolderList = std::vector<ReplyFolderNode*>;

struct ReplyFolderNode {
    uint32_t crfolderid = 0;
    int32_t orderKey = 0;
    uint32_t parentId = 0;
    ReplyFolderList children;
    std::string name;
    bool leftPending = false;  // placed; dropped from the pending list at the end of the step
};

struct ReplyFolderTree {
    ReplyFolderList root;
    ReplyFolderList pending;                                    // parent not placed yet, in arrival order
    std::map<uint32_t, ReplyFolderNode*> index;                 // placed nodes only
    std::multimap<uint32_t, ReplyFolderNode*> pendingByParent;  // the pending list by parent id

    void Init();
    // The new node (the caller names it), or none for an id of 0, one above
    // the signed 32-bit range, or one already placed.
    ReplyFolderNode* Insert(uint32_t parentId, uint32_t id, int32_t orderKey);
    // Places the pending nodes at the top level, each followed by what hangs
    // below it; the number placed.
    int32_t AdoptOrphans();
    void Destroy();

private:
    // Places, below the node and recursively below each placed one, the pending
    // nodes that hang there.
    void PlacePendingChildren(ReplyFolderNode* placed, bool append);
};

struct ReplyFolderEntry {
    uint32_t crfolderid;
    std::string name;
};
using ReplyFolderOrder = std::vector<ReplyFolderEntry>;

// A key between list[previous] and list[next] (-1: none); renumbers or
// spreads the list's keys when there is no room between them.
int32_t OrderKeyBetween(ReplyFolderList* list, int previous, int next);
void FlattenReplyFolders(const ReplyFolderList& list, ReplyFolderOrder* out);
// The folders of the store in tree order; the load's result (negative: failed,
// the order stays empty).
int32_t BuildReplyFolderOrder(SupportStore* store, ReplyFolderOrder* out);
// 1-based position of the folder in the order, 0 for 0 or an unknown id.
int32_t ReplyFolderPosition(const ReplyFolderOrder& order, uint32_t crfolderid);

struct ReplyClassEntry {
    const CannedReplyRow* reply;
    int32_t position;  // ReplyFolderPosition of its folder
};
// The replies of the class (PredefinedReplyClassOf) in list order, stably
// sorted by folder position; the count, or -1 (and an empty list) when the
// working list could not be allocated.
int32_t CollectRepliesOfClass(SupportStore* store, uint64_t agentId, const CannedReplyRowList* replies,
                              const ReplyFolderOrder& order, int cls, std::vector<ReplyClassEntry>* out);
