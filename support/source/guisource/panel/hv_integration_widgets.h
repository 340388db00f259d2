// hv_integration_widgets.h - controls the Integrations tab's pages share: the
// footer of a list editor's window (Add/Update and Cancel, the refusal in
// red), the department combo, and the card and labelled-row widgets of the
// settings pages.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "db/hv_row_types.h"

struct PanelModel;

// Footer kinds: which editor Add/Update stores.
enum EditorFooterKind {
    kFooterMailRule = 0,
    kFooterAiConnection = 1,
    kFooterSocialChannel = 2,
    kFooterWebhook = 3,
    kFooterApiToken = 4,
    kFooterSocialRoute = 5,
};

// The bottom row of a list editor's window: the refused store's message in
// red (or, for the AI connection editor, the test row it passes, drawn in the
// width left of the buttons) and "Add###edsave" / "Update###edsave" and
// "Cancel##edcancel". Add/Update stores the editor of the kind and closes the
// window when it stored; Cancel wipes every editor's typed secrets and a
// shown token, and closes.
void DrawEditorFooter(PanelModel* model, int kind, int isNew,
                      void (*drawTestRow)(PanelModel* model, float width) = nullptr);

// A combo of "- Any / default -" and the active departments of the copy
// (plus the current one when it is inactive or gone); a choice sets *deptid.
void DrawDepartmentCombo(PanelModel* model, const char* id, float width, uint32_t* deptid);

// A framed card across the row with a title, a description and a button;
// 1 in the frame the button was pressed.
int DrawSettingsCard(const char* title, const char* description, const char* button);
// A label, a text input from 170 units over buffer (capacity bytes), and
// the hint under it.
void DrawLabelledTextRow(const char* label, const char* id, char* buffer, size_t capacity, const char* hint);

// ---- the list pages' button column ----
struct ListPageButtonIds {
    const char* newId;      // "New ...##scnew"
    const char* editId;     // "Edit ...##scedit"
    const char* enableId;   // "Enable##sctog"
    const char* disableId;  // "Disable##sctog"
    const char* deleteId;   // "Delete##scdel"
    const char* extraId;    // a further button under the column ("Routing##scroute"), or null
};
enum ListPageAction {
    kListNone = 0,
    kListNew,
    kListEdit,
    kListToggle,
    kListDelete,
    kListExtra
};
// The column of 63-unit buttons at x = 538 from top (window units), 2.5 text
// lines apart, the extra button last; Edit, the toggle and Delete are disabled
// without a selection. A button grows to hold its label, and the column moves
// left as far as its widest button needs to stay inside the content region.
// Returns the pressed button's action.
int DrawListPageButtons(const ListPageButtonIds& ids, float top, bool hasSelection, bool selectedInactive);
// The intro text, then the list view's top (window units).
float DrawListPageIntro(const char* text);
// The bottom row with its one 110-unit Close button; 1 when pressed.
int DrawListPageClose(const char* label);

// Toggle and Delete on the selected row of a list: toggling flips isnotactive;
// deleting removes the row and moves a selection past the end to the last
// row, or to -1. A selection that names no row does nothing.
template <class Node>
void ApplyListPageAction(int action, RowList<Node>* list, int32_t* selection, int32_t (*remove)(RowList<Node>*, Node*))
{
    Node* row = *selection >= 0 ? RowListAt(list, *selection) : nullptr;
    if (!row) return;
    if (action == kListToggle) row->isnotactive = row->isnotactive ? 0 : 1;
    if (action != kListDelete) return;
    remove(list, row);
    const int32_t count = RowListCount(list);
    if (*selection >= count) *selection = count - 1;
}

// An editor window's row: the label 16 units from the left, then the cursor
// at column (pixels from the window's left) with the next item width units wide.
void DrawEditorLabel(const char* label, float column, float width);
// The column 30 units right of the width of text.
float EditorColumnAfter(const char* text);
