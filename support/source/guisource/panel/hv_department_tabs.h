// hv_department_tabs.h - the six tabs of the Department options dialog and
// the shared pieces of their button columns.
#pragma once

#include <stdint.h>

#include "db/hv_param_list.h"

struct PanelModel;

void DrawDepartmentOptionsDialog(PanelModel* model);
void DrawDepartmentDetailsTab(PanelModel* model);
void DrawWebSupportFormTab(PanelModel* model);
void DrawEmailSupportTab(PanelModel* model);
void DrawEmailSendTab(PanelModel* model);
void DrawAutoReplyTab(PanelModel* model);
void DrawSLAAssignmentTab(PanelModel* model);

// The text of "Copied." is shown for this long after a Copy press.
#define HV_COPIED_NOTE_SECONDS 2.0

// Removes the node at index and closes the gap in the display order: the
// k-th follower whose order equals the removed one's plus k is lowered by 1.
// getOrder gives a node's order field. The new selection is returned.
template <class Node, class OrderOf>
int32_t DeleteOrderedNode(RowList<Node>* list, int32_t index, OrderOf orderOf, void (*remove)(RowList<Node>*, Node*))
{
    Node* node = RowListAt(list, index);
    if (!node) return index;
    const int32_t removed = *orderOf(node);
    int32_t k = 1;
    for (Node* n = node->next; n; n = n->next, k++)
        if (*orderOf(n) == removed + k) (*orderOf(n))--;
    remove(list, node);
    const int32_t count = RowListCount(list);
    if (count == 0) return -1;
    return index >= count ? count - 1 : index;
}

// Swaps the node at index with the one before it (orders and places).
template <class Node, class OrderOf> void MoveNodeUp(RowList<Node>* list, int32_t index, OrderOf orderOf)
{
    Node* node = RowListAt(list, index);
    if (!node || !node->previous) return;
    Node* before = node->previous;
    const int32_t order = *orderOf(node);
    *orderOf(node) = *orderOf(before);
    *orderOf(before) = order;
    // Unlink node and put it in front of before.
    RowListUnlink(list, node);
    node->next = before;
    node->previous = before->previous;
    if (before->previous)
        before->previous->next = node;
    else
        list->first = node;
    before->previous = node;
    list->count++;
    list->cachedCount = -1;
}
