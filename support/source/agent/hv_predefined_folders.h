// hv_predefined_folders.h - the predefined-reply folder tree the reply picker and
// the predefined-replies panel show: folders added in list order, each level
// kept in the order of the folders' positions, folders whose parent comes later
// held back until the tree is finished.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

struct PredefinedFolderNode {
    uint32_t folderId = 0;
    uint32_t parentId = 0;
    int32_t position = 0;
    bool placed = false;
    std::string name;
    std::vector<PredefinedFolderNode*> children;
};

struct PredefinedFolderTree {
    std::vector<PredefinedFolderNode*> top;
    std::vector<PredefinedFolderNode*> held;
    std::vector<std::unique_ptr<PredefinedFolderNode>> nodes;
};

// Empties the tree.
void InitPredefinedFolderTree(PredefinedFolderTree* tree);
// The folder's node (the caller names it), or none for an id of 0 or one
// already in the tree.
PredefinedFolderNode* AddPredefinedFolder(PredefinedFolderTree* tree, uint32_t parentId, uint32_t folderId,
                                          int32_t position);
// Places the held-back folders under their parents; one whose parent is not
// among the folders goes on the top level.
void FinishPredefinedFolderTree(PredefinedFolderTree* tree);
void FreePredefinedFolderTree(PredefinedFolderTree* tree);
