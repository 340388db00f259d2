// hv_predefined_folders.cpp - the folder tree of predefined replies.
#include "agent/hv_predefined_folders.h"

#include <algorithm>

namespace {

// Builds a folder tree from rows that arrive in any order. The nodes list owns every folder, while
// top, children and held are plain pointers into it. A folder whose parent is not yet placed waits
// in held until FinishPredefinedFolderTree, so the order of calls is init, adds, finish, then
// free. Lookups scan all nodes.
PredefinedFolderNode* FindFolder(PredefinedFolderTree* tree, uint32_t folderId)
{
    for (auto& n : tree->nodes)
        if (n->folderId == folderId) return n.get();
    return nullptr;
}

void PlaceInOrder(std::vector<PredefinedFolderNode*>* level, PredefinedFolderNode* node)
{
    // Equal positions keep the order of insertion: adding 2 to 1, 2, 2 puts it last.
    auto at = std::upper_bound(
        level->begin(), level->end(), node,
        [](const PredefinedFolderNode* a, const PredefinedFolderNode* b) { return a->position < b->position; });
    level->insert(at, node);
    node->placed = true;
}

}  // namespace

void InitPredefinedFolderTree(PredefinedFolderTree* tree)
{
    // The pointer lists go first, since clearing nodes deletes what they point to.
    tree->top.clear();
    tree->held.clear();
    tree->nodes.clear();
}

PredefinedFolderNode* AddPredefinedFolder(PredefinedFolderTree* tree, uint32_t parentId, uint32_t folderId,
                                          int32_t position)
{
    // A null result means the folder was skipped, so callers must check it before naming the node.
    if (folderId == 0 || FindFolder(tree, folderId)) return nullptr;
    tree->nodes.emplace_back(new PredefinedFolderNode);
    PredefinedFolderNode* node = tree->nodes.back().get();
    node->folderId = folderId;
    node->parentId = parentId;
    node->position = position;
    PredefinedFolderNode* parent = parentId ? FindFolder(tree, parentId) : nullptr;
    if (parentId == 0)
        PlaceInOrder(&tree->top, node);
    else if (parent && parent->placed)
        PlaceInOrder(&parent->children, node);
    else
        tree->held.push_back(node);
    return node;
}

void FinishPredefinedFolderTree(PredefinedFolderTree* tree)
{
    // Each pass places folders whose parent is placed by now. With 5 under 4 under 3 held as 5, 4,
    // the first pass places 4 and the second 5. A pass that moves nothing ends the loop.
    for (bool moved = true; moved;) {
        moved = false;
        for (auto it = tree->held.begin(); it != tree->held.end();) {
            PredefinedFolderNode* parent = FindFolder(tree, (*it)->parentId);
            if (parent && parent->placed) {
                PlaceInOrder(&parent->children, *it);
                it = tree->held.erase(it);
                moved = true;
            } else {
                ++it;
            }
        }
    }
    // What is left names a parent that is not among the folders (or a loop of
    // folders naming each other): the top level, so no folder is lost.
    for (PredefinedFolderNode* node : tree->held) {
        // Descendants of an unplaced folder are still held as well, so they land beside it on the
        // top level, not under it.
        node->parentId = 0;
        PlaceInOrder(&tree->top, node);
    }
    tree->held.clear();
}

void FreePredefinedFolderTree(PredefinedFolderTree* tree)
{
    InitPredefinedFolderTree(tree);
}
