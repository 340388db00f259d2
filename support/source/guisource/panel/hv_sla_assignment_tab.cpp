// hv_sla_assignment_tab.cpp - the department's SLA Assignment tab: the
// ordered SLA match rules and the Add SLA Match Condition dialog.
#include <imgui.h>
#include <stdio.h>

#include "db/hv_config_cache.h"
#include "guisource/hv_list_view.h"
#include "guisource/hv_themed_modal.h"
#include "guisource/hv_themed_widgets.h"
#include "guisource/panel/hv_department_tabs.h"
#include "guisource/panel/hv_dialog_draw.h"
#include "guisource/panelcore/hv_panel_model.h"

namespace {

// Draws a department's ordered SLA match rules, the buttons that act on them and the modal window
// that edits one rule. DrawSLAAssignmentTab drops a stale selection, draws the list through
// SLARuleCell and then places the buttons beside it. New and Edit load a rule into the editor's
// slaRule and open the window, whose Add or Update hands the result back through
// StoreSLAMatchRuleFromEditor. Up, Down and Delete change the rule list directly and then set
// selectedRule to match. The rules, the selection and the edited rule are held in the PanelModel's
// department editor.
const char* const kListTexts[5] = {"Match all requests", "Match requests by email", "Match requests by webform",
                                   "Match requests by email domain", "Match requests by webform value"};
const char* const kRadioTexts[5] = {"Apply to all incoming support requests",
                                    "Apply to incoming support requests received by email",
                                    "Apply to incoming support requests submitted online",
                                    "Apply to incoming support requests where requestor email matches this domain",
                                    "Apply to incoming support requests that match this request form field value"};
const char* const kNoSla = "- no active Service Level Agreements (SLA) found -";

// Returns 0 whenever disabled is set, so a caller's branch can rely on the condition it passed:
// the Edit branch runs with sel >= 0 because it passes sel < 0 here.
int Button(const char* label, float width, bool disabled, bool primary = false)
{
    PanelTheme* theme = GetPanelTheme();
    const ImVec2 size(width, 0);
    if (disabled) ImGui::BeginDisabled();
    int clicked = ThemedButton(label, &size, primary ? &theme->primaryButton : &theme->secondaryButton, theme);
    if (disabled) ImGui::EndDisabled();
    return disabled ? 0 : clicked;
}

// The returned text is a literal, a kListTexts entry or the SLA's own name; out is not written. A
// row without a rule gives an empty cell.
const char* SLARuleCell(int32_t row, int32_t column, char* out, void* context)
{
    PanelModel* model = static_cast<PanelModel*>(context);
    DeptSLARowNode* rule = RowListAt(&model->department.slaRules, row);
    if (!rule) return "";
    // A rule stores just the SLA's id. When the lookup finds nothing, the name cell is empty and
    // the rule's own flag alone decides the state.
    const SLALotRow* lot = FindCachedSlaLot(&model->copy.lists, rule->slalotid);
    switch (column) {
    // Column -1 carries the row's state instead of a visible cell. The || is evaluated before the
    // ?:, so an active rule pointing to an inactive SLA also gives "1;1".
    case -1: return rule->isnotactive || (lot && lot->isnotactive) ? "1;1" : "0;1";
    case 0: return lot ? lot->name.CStr() : "";
    // Conditions 1 to 4 map to indexes 0 to 3, and other values take index 4. A matchcond of 3
    // reads "Match requests by webform", while 0 or 7 reads "Match requests by webform value".
    default: return kListTexts[rule->matchcond >= 1 && rule->matchcond <= 4 ? rule->matchcond - 1 : 4];
    }
}

// Gives the shared MoveNodeUp and DeleteOrderedNode helpers access to this row type's order field.
int32_t* RuleOrder(DeptSLARowNode* n)
{
    return &n->displayorder;
}
void RemoveRule(DeptSLARowList* list, DeptSLARowNode* n)
{
    RemoveDeptSLARowNode(list, n);
}

// Called in each frame the buttons are drawn, and returns at once while the window is closed.
// EndPopup is therefore reached only after a successful begin, which ImGui requires.
void DrawRuleDialog(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    DepartmentEditor* e = &model->department;
    SLAMatchRuleEditor* r = &e->slaRule;
    if (!BeginThemedModal("Add SLA Match Condition", ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoResize,
                          nullptr, 0, theme))
        return;
    DrawWrappedText("An incoming request can be matched with an SLA based on whether it was submitted online or sent "
                    "by email. Requests of organizations with their own SLA can be matched by the domain of the "
                    "requester's email address, or by a custom form field whose name must be entered exactly as the "
                    "request form shows it. Patterns may use the wildcards * and ?.",
                    theme, 520);
    const bool none = e->slaChoice.count == 0;
    DrawPanelText("SLA to add: ");
    ImGui::SameLine();
    if (none) {
        DrawPanelText(kNoSla);
    } else {
        char preview[420];
        // The selection can lie outside the choices, for example -1 with three entries. The
        // preview then shows the name of the SLA the rule refers to, marked inactive, or a fixed
        // text if that has no name, so the old reference stays visible until another entry is
        // picked.
        if (r->selectedSla >= 0 && r->selectedSla < e->slaChoice.count) {
            snprintf(preview, sizeof preview, "%s", e->slaChoice.texts[r->selectedSla]);
        } else {
            const SLALotRow* lot = FindCachedSlaLot(&model->copy.lists, r->rule.slalotid);
            snprintf(preview, sizeof preview, "%s (inactive)",
                     lot && lot->name.Length() ? lot->name.CStr() : "- previous selection -");
        }
        ImGui::SetNextItemWidth(400 * theme->scale);
        int32_t sel = r->selectedSla;
        ThemedCombo("##slasel", preview, e->slaChoice.texts, e->slaChoice.count, &sel, 0, 0);
        r->selectedSla = sel;
    }
    // With no SLA to choose, everything down to the Add or Update button is greyed out. The
    // matching EndDisabled comes before Cancel so that the window can still be closed.
    if (none) ImGui::BeginDisabled();
    for (int i = 0; i < 5; i++) {
        ThemedRadioButton(kRadioTexts[i], &r->conditionIndex, i);
        // The domain field sits inside the loop to appear right under its own condition, index 3.
        // The field name and value belong to index 4 and follow after the loop.
        if (i == 3) {
            DrawPanelText("Email domain: ");
            ImGui::SameLine();
            ImGui::SetNextItemWidth(200 * theme->scale);
            ThemedTextInput("##mb_matchdom", r->matchDomain, 200, 0, 0, 0, nullptr);
        }
    }
    DrawPanelText("Field Name: ");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(200 * theme->scale);
    ThemedTextInput("##mb_matchfn", r->matchFieldName, 200, 0, 0, 0, nullptr);
    DrawPanelText("Field Value: ");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(200 * theme->scale);
    ThemedTextInput("##mb_matchfv", r->matchFieldValue, 200, 0, 0, 0, nullptr);
    ImGui::Separator();
    // In an ImGui label the id comes from the part after ###, so the button keeps one id under
    // either caption.
    if (Button(r->isNew ? "Add###dept_sla" : "Update###dept_sla", 100, none, true)) {
        model->StoreSLAMatchRuleFromEditor();
        ImGui::CloseCurrentPopup();
    }
    if (none) ImGui::EndDisabled();
    ImGui::SameLine();
    if (Button("Cancel##dept_sla", 100, false)) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

// The count and selection are read once, before the buttons, so the branches below work from the
// state at the start of the frame.
void DrawSLARuleControls(PanelModel* model)
{
    DepartmentEditor* e = &model->department;
    const int32_t count = RowListCount(&e->slaRules);
    const int32_t sel = e->selectedRule;
    ImGui::BeginGroup();
    if (Button("New ...##slamatch", 63, false)) {
        model->LoadSLAMatchRuleIntoEditor(nullptr);
        // ImGui derives a popup's id from the current id stack. DrawRuleDialog has to be called in
        // this same scope, with the same title, or the window would not open.
        ImGui::OpenPopup("Add SLA Match Condition");
    }
    if (Button("Edit ...##slamatch", 63, sel < 0)) {
        model->LoadSLAMatchRuleIntoEditor(RowListAt(&e->slaRules, sel));
        ImGui::OpenPopup("Add SLA Match Condition");
    }
    // The test covers both no selection (-1) and the first row (0), which has nothing above it.
    if (Button("Up##slamatch", 63, sel <= 0)) {
        MoveNodeUp(&e->slaRules, sel, RuleOrder);
        e->selectedRule = sel - 1;
    }
    // Moving down is done by moving the next row up. With rows A, B, C and row 0 selected, row 1
    // moves up, giving B, A, C, and the selection follows A to row 1.
    if (Button("Down##slamatch", 63, sel < 0 || sel >= count - 1)) {
        MoveNodeUp(&e->slaRules, sel + 1, RuleOrder);
        e->selectedRule = sel + 1;
    }
    if (Button("Delete##slamatch", 63, sel < 0))
        e->selectedRule = DeleteOrderedNode(&e->slaRules, sel, RuleOrder, RemoveRule);
    DrawRuleDialog(model);
    ImGui::EndGroup();
}

}  // namespace

void DrawSLAAssignmentTab(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    DepartmentEditor* e = &model->department;
    DrawWrappedText("One or more service level agreements (SLA) can be associated with a department. Each incoming "
                    "request is compared with the list of SLAs from top to bottom and the first matching SLA is "
                    "applied.",
                    theme, 650);
    static const char* const titles[2] = {"SLA Name", "SLA Match Condition"};
    static const int32_t widths[1] = {220};
    const float top = ImGui::GetCursorPosY();
    // The selection may outlast the row it pointed to. It is dropped before the list and the
    // buttons use it: with two rules left, a selection of 2 becomes -1.
    if (e->selectedRule >= RowListCount(&e->slaRules)) e->selectedRule = -1;
    DrawListView(2, "slamatchlist", RowListCount(&e->slaRules), SLARuleCell, model, titles, widths, &e->selectedRule,
                 nullptr, 510, 200, 0, 1, 0, nullptr);
    // The cursor returns to the list's top edge so that the buttons stand to its right, 18 units
    // past its width of 510. The x position is scaled here, whereas top was read from ImGui and
    // already is in pixels.
    ImGui::SetCursorPos(ImVec2(528 * theme->scale, top));
    DrawSLARuleControls(model);
}
