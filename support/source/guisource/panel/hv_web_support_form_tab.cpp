// hv_web_support_form_tab.cpp - the department's Web Support Form tab: the
// form's optional fields, its custom fields with the Add Custom Field dialog,
// and the drop-down options with the Add Drop-Down Option dialog.
#include <imgui.h>
#include <stdio.h>

#include "guisource/hv_list_view.h"
#include "guisource/hv_themed_modal.h"
#include "guisource/hv_themed_widgets.h"
#include "guisource/panel/hv_department_tabs.h"
#include "guisource/panel/hv_dialog_draw.h"
#include "guisource/panelcore/hv_panel_model.h"

namespace {

// Draws the editor for a department's support request form with Dear ImGui, rebuilding the
// controls each frame from the department state in PanelModel. The tab writes the form flags
// directly, shows the custom field list and passes on to DrawCustomFieldControls, which reorders
// or deletes rows and opens the field dialog. That dialog works on a separate field editor, whose
// option list has its own button column and a nested option dialog. Selected row indexes kept in
// the model tie each list to its buttons. A dialog is filled by a Load call before it opens, and
// Add or Update ends it with a Store call.
const char* const kTypeNames[5] = {"Textbox", "Multiline Textbox", "Numberbox", "Checkbox", "Drop-down"};
// The position in this table is the layoutIndex of the field editor, so reordering the names
// changes what an index already held there means.
const char* const kLayoutNames[3] = {"Normal", "Normal (side by side)", "Wide"};

// Width 0 in size.y lets the button take its default height. A disabled button reports 0 whatever
// the widget returned, so callers can index rows inside the if without checking the selection
// again.
int Button(const char* label, float width, bool disabled, bool primary = false)
{
    PanelTheme* theme = GetPanelTheme();
    const ImVec2 size(width, 0);
    if (disabled) ImGui::BeginDisabled();
    int clicked = ThemedButton(label, &size, primary ? &theme->primaryButton : &theme->secondaryButton, theme);
    if (disabled) ImGui::EndDisabled();
    return disabled ? 0 : clicked;
}

// Bridges the model's int flags to the bool the widget needs. The flag is written back on each
// call, changed or not, so a value such as 5 becomes 1 as soon as it is drawn.
bool Checkbox(const char* label, int* flag)
{
    bool value = *flag != 0;
    const bool changed = ThemedCheckbox(label, &value) != 0;
    *flag = value ? 1 : 0;
    return changed;
}

// Supplies the list's text one cell at a time, with the PanelModel as context. Names are returned
// straight from the row and types from a constant table, so the out buffer stays unused.
const char* CustomFieldCell(int32_t row, int32_t column, char* out, void* context)
{
    PanelModel* model = static_cast<PanelModel*>(context);
    CFieldDefEntryNode* f = RowListAt(&model->department.fields, row);
    if (!f) return "";
    switch (column) {
    case -1: return "0;1";
    case 0: return f->name.CStr();
    case 1: return f->displayname.CStr();
    // The row's type counts from 1 while the table counts from 0: type 5 reads entry 4,
    // "Drop-down". A type outside 1 to 5 gives a blank cell instead of reading past the table.
    default: return f->type >= 1 && f->type <= 5 ? kTypeNames[f->type - 1] : "";
    }
}

const char* FieldOptionCell(int32_t row, int32_t column, char* out, void* context)
{
    PanelModel* model = static_cast<PanelModel*>(context);
    // The options belong to the field open in the editor, not to the row selected in the tab's
    // field list.
    CFieldSelOptDefRowNode* o = RowListAt(&model->department.field.entry.options, row);
    if (!o) return "";
    switch (column) {
    case -1: return "0;1";
    case 0: return o->optname.CStr();
    case 1: return o->optdisplayname.CStr();
    default: return o->isdefault ? "Yes" : "No";
    }
}

// Gives MoveNodeUp and DeleteOrderedNode the address of the column holding a field's position, so
// the same helpers serve fields and options.
int32_t* FieldOrder(CFieldDefEntryNode* n)
{
    return &n->displayorder;
}
int32_t* OptionOrder(CFieldSelOptDefRowNode* n)
{
    return &n->optdisplayorder;
}
void RemoveOption(CFieldSelOptDefRowList* list, CFieldSelOptDefRowNode* n)
{
    RemoveCFieldSelOptDefRowNode(list, n);
}

// Must be called at the same ImGui ID level as the OpenPopup calls with this title, which is why
// DrawFieldOptionControls calls it inside its own group. Inputs write to the option editor as the
// user types; Cancel closes without calling the store.
void DrawOptionDialog(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    FieldOptionEditor* o = &model->department.option;
    // EndPopup may be called only after a true result, so a closed dialog has to return here.
    if (!BeginThemedModal("Add Drop-Down Option", ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoResize,
                          nullptr, 0, theme))
        return;
    DrawWrappedText("In the Drop-down field type, the option name is the value that will be saved as part of the "
                    "support request. The Drop-down name is the value that will be displayed on the form.",
                    theme, 520);
    DrawPanelText("Option Name: ");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(300 * theme->scale);
    ThemedTextInput("##cfoption_name", o->optName, 200, 0, 0, 0, nullptr);
    DrawPanelText("Option Name in Drop-Down: ");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(300 * theme->scale);
    ThemedTextInput("##cfoption_formname", o->optDisplayName, 200, 0, 0, 0, nullptr);
    Checkbox("Use this option as the Drop-Down default", &o->isDefault);
    ImGui::Separator();
    // The text after ### alone forms the button's ID, so it stays the same widget whether it reads
    // Add or Update.
    if (Button(o->isNew ? "Add###cfoption_form" : "Update###cfoption_form", 100, false, true)) {
        model->StoreFieldOptionFromEditor();
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (Button("Cancel##cfoption_form", 100, false)) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

void DrawFieldOptionControls(int typeIndex, PanelModel* model)
{
    CustomFieldEditor* f = &model->department.field;
    CFieldSelOptDefRowList* list = &f->entry.options;
    // Index 4 is "Drop-down" in kTypeNames; for the other types all five buttons are disabled.
    const bool off = typeIndex != 4;
    const int32_t count = RowListCount(list);
    const int32_t sel = f->selectedOption;
    // The group fixes the left edge at the current cursor, so each following button starts under
    // the first one instead of at the window's margin.
    ImGui::BeginGroup();
    if (Button("New ...##cfoption", 80, off)) {
        model->LoadFieldOptionIntoEditor(nullptr);
        ImGui::OpenPopup("Add Drop-Down Option");
    }
    if (Button("Edit ...##cfoption", 80, off || sel < 0)) {
        model->LoadFieldOptionIntoEditor(RowListAt(list, sel));
        ImGui::OpenPopup("Add Drop-Down Option");
    }
    if (Button("Up##cfoption", 80, off || sel <= 0)) {
        MoveNodeUp(list, sel, OptionOrder);
        f->selectedOption = sel - 1;
    }
    // Moving down is done by moving the next row up. With 3 rows and row 1 selected, row 2 moves
    // up and the selection follows its option to 2; there the button is disabled, since 2 >= 3 -
    // 1.
    if (Button("Down##cfoption", 80, off || sel < 0 || sel >= count - 1)) {
        MoveNodeUp(list, sel + 1, OptionOrder);
        f->selectedOption = sel + 1;
    }
    // The index to select after the removal comes from the helper, because the old one may no
    // longer name a row.
    if (Button("Delete##cfoption", 80, off || sel < 0))
        f->selectedOption = DeleteOrderedNode(list, sel, OptionOrder, RemoveOption);
    DrawOptionDialog(model);
    ImGui::EndGroup();
}

void DrawFieldDialog(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    CustomFieldEditor* f = &model->department.field;
    if (!BeginThemedModal("Add Custom Field", ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoResize, nullptr, 0,
                          theme))
        return;
    DrawWrappedText("Each custom field will be displayed on the online support request form. The field can be marked "
                    "as required or optional. The Drop-down field type provides a list of options to choose from.",
                    theme, 520);
    DrawPanelText("Field Name: ");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(300 * theme->scale);
    ThemedTextInput("##cf_name", f->name, 200, 0, 0, 0, nullptr);
    DrawPanelText("Field Name on Form: ");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(300 * theme->scale);
    ThemedTextInput("##cf_formname", f->displayName, 200, 0, 0, 0, nullptr);
    DrawPanelText("Field Description: ");
    ImGui::SameLine();
    const ImVec2 descSize(300 * theme->scale, 50 * theme->scale);
    ThemedMultilineInput("##cf_desc", f->helpDesc, 200, &descSize, 0, nullptr, nullptr);
    Checkbox("This is a required field for form submission", &f->isRequired);
    DrawPanelText("Field Type: ");
    ImGui::SameLine();
    const ImGuiStyle& style = ImGui::GetStyle();
    // Combo width is measured from a sample text, plus the padding on both sides and one frame
    // height for the square arrow, so it follows the font size.
    ImGui::SetNextItemWidth(ImGui::CalcTextSize(" Textbox (Multiline) ").x + style.FramePadding.x * 2 +
                            ImGui::GetFrameHeight());
    int32_t type = f->typeIndex;
    // An index outside 0 to 4 previews the first name, which keeps the table read in range.
    ThemedCombo("##cftypesel", kTypeNames[type >= 0 && type < 5 ? type : 0], kTypeNames, 5, &type, 0, 0);
    // Stored before the option list and its buttons are drawn, so choosing "Checkbox" (3) disables
    // the option buttons in the same frame.
    f->typeIndex = type;
    ImGui::SameLine();
    DrawPanelText(" Layout: ");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(ImGui::CalcTextSize(" Normal (side by side) ").x + style.FramePadding.x * 2 +
                            ImGui::GetFrameHeight());
    int32_t layout = f->layoutIndex;
    ThemedCombo("##cflayoutsel", kLayoutNames[layout >= 0 && layout < 3 ? layout : 0], kLayoutNames, 3, &layout, 0, 0);
    f->layoutIndex = layout;
    static const char* const titles[3] = {"Option Name", "Drop-Down Name", "Is Default"};
    static const int32_t widths[2] = {140, 140};
    // The height is kept because drawing the list moves the cursor below it, and the buttons must
    // start level with its top.
    const float top = ImGui::GetCursorPosY();
    DrawListView(3, "customfieldoptionlist", RowListCount(&f->entry.options), FieldOptionCell, model, titles, widths,
                 &f->selectedOption, nullptr, 380, 200, 0, 1, f->typeIndex != 4, nullptr);
    const float listBottom = ImGui::GetCursorPosY();
    ImGui::SetCursorPos(ImVec2(542 * theme->scale, top));
    // The option dialog is opened and drawn in here, before this dialog's EndPopup, so that it
    // nests on top of this one.
    DrawFieldOptionControls(f->typeIndex, model);
    // The row below starts under the taller of the list and the buttons.
    if (ImGui::GetCursorPosY() < listBottom) ImGui::SetCursorPosY(listBottom);
    ImGui::Separator();
    if (Button(f->isNew ? "Add###cf_form" : "Update###cf_form", 100, false, true)) {
        model->StoreCustomFieldFromEditor();
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (Button("Cancel##cf_form", 100, false)) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

void RemoveEntry(CFieldDefEntryList* list, CFieldDefEntryNode* n)
{
    RemoveCFieldDefEntry(list, n);
}

// Acts on the row selected in the tab's list. The dialog is drawn after the buttons and in the
// same group, so a popup opened by a click is found under the same ID.
void DrawCustomFieldControls(PanelModel* model)
{
    DepartmentEditor* e = &model->department;
    const int32_t count = RowListCount(&e->fields);
    const int32_t sel = e->selectedField;
    ImGui::BeginGroup();
    if (Button("New ...##cf", 63, false)) {
        // A null node asks for a new field; Edit passes the selected row's node instead.
        model->LoadCustomFieldIntoEditor(nullptr);
        ImGui::OpenPopup("Add Custom Field");
    }
    if (Button("Edit ...##cf", 63, sel < 0)) {
        model->LoadCustomFieldIntoEditor(RowListAt(&e->fields, sel));
        ImGui::OpenPopup("Add Custom Field");
    }
    if (Button("Up##cf", 63, sel <= 0)) {
        MoveNodeUp(&e->fields, sel, FieldOrder);
        e->selectedField = sel - 1;
    }
    // As with the options, the row below is moved up past the selected one, and the selection is
    // raised by one to stay on the same field.
    if (Button("Down##cf", 63, sel < 0 || sel >= count - 1)) {
        MoveNodeUp(&e->fields, sel + 1, FieldOrder);
        e->selectedField = sel + 1;
    }
    if (Button("Delete##cf", 63, sel < 0))
        e->selectedField = DeleteOrderedNode(&e->fields, sel, FieldOrder, RemoveEntry);
    DrawFieldDialog(model);
    ImGui::EndGroup();
}

}  // namespace

void DrawWebSupportFormTab(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    DepartmentEditor* e = &model->department;
    DrawWrappedText("The support request form can be customized by adding input fields that are department "
                    "specific. The name, email, and message fields are required and are already included in the "
                    "request form.",
                    theme, 650);
    Checkbox("Name field should be separated into First name and Last name fields", &e->formFlags[0]);
    Checkbox("Include phone number field", &e->formFlags[1]);
    ImGui::SameLine(270 * theme->scale);
    Checkbox("Include street address fields", &e->formFlags[3]);
    ImGui::SetCursorPosX(32 * theme->scale);
    // Begin and End test the same flag separately. They stay paired because nothing between them
    // changes formFlags[1]; the checkbox drawn there edits formFlags[2].
    if (!e->formFlags[1]) ImGui::BeginDisabled();
    Checkbox("Make this a required field##phone", &e->formFlags[2]);
    if (!e->formFlags[1]) ImGui::EndDisabled();
    ImGui::SameLine(292 * theme->scale);
    // The same pairing for the address: formFlags[3] enables the box and formFlags[4] holds its
    // value, which is kept while the address fields are off.
    if (!e->formFlags[3]) ImGui::BeginDisabled();
    Checkbox("Make this a required field##address", &e->formFlags[4]);
    if (!e->formFlags[3]) ImGui::EndDisabled();
    // This flag does not disable the list below, so custom fields can be prepared while it is off.
    Checkbox("Include the following custom fields in support request form:", &e->formFlags[5]);
    static const char* const titles[3] = {"Name", "Name on Form", "Type"};
    static const int32_t widths[2] = {170, 170};
    ImGui::SetCursorPosX(32 * theme->scale);
    const float top = ImGui::GetCursorPosY();
    // Drops a selection left over from a longer list before the list and buttons use it: with 2
    // rows, index 2 becomes -1, which disables Edit, Up, Down and Delete.
    if (e->selectedField >= RowListCount(&e->fields)) e->selectedField = -1;
    DrawListView(3, "customfieldlist", RowListCount(&e->fields), CustomFieldCell, model, titles, widths,
                 &e->selectedField, nullptr, 488, 200, 0, 1, 0, nullptr);
    ImGui::SetCursorPos(ImVec2(528 * theme->scale, top));
    DrawCustomFieldControls(model);
}
