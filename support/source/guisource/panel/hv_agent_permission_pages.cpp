// hv_agent_permission_pages.cpp - the second and third tabs of "Agent
// options": the agent's departments with their permissions and the window
// "Add Department and Permissions", and the agents it supervises with the
// window "Add Agent to supervise". Both work on the agent editor's own lists;
// the copy changes only with the agent's Add/Update.
#include <imgui.h>
#include <stdio.h>
#include <string.h>

#include "db/hv_config_cache.h"
#include "guisource/hv_list_view.h"
#include "guisource/hv_themed_modal.h"
#include "guisource/hv_themed_widgets.h"
#include "guisource/panel/hv_agent_pages.h"
#include "guisource/panel/hv_dialog_draw.h"
#include "guisource/panel/hv_panel_style.h"
#include "guisource/panelcore/hv_cell_text.h"
#include "guisource/panelcore/hv_panel_model.h"

namespace {

// Each title is also the popup's id: the buttons pass it to OpenPopup and the window function
// passes it to BeginThemedModal, so both must use the same string.
const char* const kPermissionTitle = "Add Department and Permissions";
const char* const kSupervisionTitle = "Add Agent to supervise";

// Removes the row, moves the display orders that followed it up by one, and
// keeps the selection inside the list.
template <class Row>
void RemoveWithRenumber(RowList<typename RowTraits<Row>::Node>* list, typename RowTraits<Row>::Node* node,
                        int32_t* selection)
{
    // Only the unbroken run right after the node moves up; the first gap ends the loop. Removing
    // order 1 from 1, 2, 3, 5 turns 2 and 3 into 1 and 2, then 5 differs from the expected 4 and
    // stays. The loop reads the node's order and next pointer, so it must run before the removal.
    int32_t expected = node->displayorder + 1;
    for (auto* n = node->next; n && n->displayorder == expected; n = n->next, expected++) n->displayorder--;
    RemoveRowNode<Row>(list, node);
    const int32_t count = RowListCount(list);
    // With the last of three rows selected and removed, 2 becomes 1; an emptied list gives -1,
    // which the pages treat as no selection.
    if (*selection >= count) *selection = count - 1;
}

// Never returns null: an unknown department and a department without a name both give an empty
// text, so callers can draw the result directly.
const char* DepartmentName(SupportStore* s, uint32_t deptid)
{
    const DeptRow* d = FindCachedDepartment(s, deptid);
    return d && d->deptname.CStr() ? d->deptname.CStr() : "";
}

void Heading(const char* text)
{
    ImGui::PushFont(PanelFont(kFontBold16));
    DrawPanelText(text);
    ImGui::PopFont();
}

// x is in unscaled units from the window's left edge, the same units as the column positions of
// the permission window.
void Check(const char* label, bool* state, float x)
{
    ImGui::SetCursorPosX(x * GetPanelTheme()->scale);
    ThemedCheckbox(label, state);
}

// Runs every frame and returns at once while the popup is closed, so EndPopup is reached only
// after a successful begin. All input goes into the permission editor, which must be loaded before
// the popup opens; Cancel closes the window without storing it.
void DrawPermissionWindow(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    if (!BeginThemedModal(kPermissionTitle,
                          ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoResize |
                              ImGuiWindowFlags_NoSavedSettings,
                          nullptr, 0, theme))
        return;
    PermissionEditor* p = &model->permissionEditor;
    AgentEditor* e = &model->agentEditor;
    DrawWrappedText("A department is assigned to an agent along with specific access permissions. These include "
                    "permissions to view, respond, update, reorganize, and remove requests, to publish knowledgebase "
                    "articles, and to share predefined replies. Common presets for permissions based on agent "
                    "seniority are provided.",
                    theme, 520);
    ImGui::AlignTextToFramePadding();
    DrawPanelText("Department: ");
    ImGui::SameLine();
    bool nothingToAdd = false;
    // A row that already has a department id shows it as fixed text. Id 0 means the department is
    // still to be picked, and the combo's position is turned into an id only when the row is
    // stored.
    if (p->row.deptid != 0) {
        DrawPanelText(DepartmentName(&model->copy.lists, p->row.deptid));
    } else if (e->addableNames.count > 0) {
        // The combo's preview reads texts[deptIndex] directly, so the index must be brought into
        // range first: with three names, a leftover 3 or a -1 becomes 0.
        if (p->deptIndex < 0 || p->deptIndex >= e->addableNames.count) p->deptIndex = 0;
        ImGui::SetNextItemWidth(300 * theme->scale);
        ThemedCombo("##deptsel", e->addableNames.texts[p->deptIndex], e->addableNames.texts, e->addableNames.count,
                    &p->deptIndex, 0, 0);
    } else {
        DrawPanelText("- agent already added to all existing and enabled departments -");
        nothingToAdd = true;
    }
    // Covers everything down to the Add/Update button but not Cancel, so the window can still be
    // closed when there is no department to add.
    if (nothingToAdd) ImGui::BeginDisabled();
    ImGui::AlignTextToFramePadding();
    DrawPanelText("Permissions: ");
    ImGui::SameLine();
    ThemedCheckbox("View support requests (tickets) for department", &p->viewEnabled);
    // Read after the checkbox, so a click takes effect in the same frame, and kept in a constant
    // so that BeginDisabled and its EndDisabled are either both called or both skipped. Disabling
    // only greys the controls; their values stay as they are.
    const bool viewOff = !p->viewEnabled;
    if (viewOff) ImGui::BeginDisabled();
    ImGui::SetCursorPosX(30 * theme->scale);
    ThemedRadioButton("All support requests", &p->viewScope, 0);
    ImGui::SetCursorPosX(30 * theme->scale);
    ThemedRadioButton("Only support requests already assigned to agent", &p->viewScope, 1);
    const float left = 10, right = 290;
    bool* c = p->controls;
    ImGui::Spacing();
    // The top of both columns: once the left group ends, the cursor is below it and has to come
    // back to this height for the right one.
    const float y = ImGui::GetCursorPosY();
    ImGui::SetCursorPosX(left * theme->scale);
    ImGui::BeginGroup();
    Heading("Respond");
    Check("Assign to self, reply, and unassign", &c[kPermAssignReply], left);
    Check("Add private notes", &c[kPermAddNotes], left);
    Heading("Reorganize");
    Check("Merge, split, and tag requests", &c[kPermMergeSplitTag], left);
    Check("Change SLA for requests", &c[kPermChangeSla], left);
    Check("Move requests from department", &c[kPermMoveRequests], left);
    ImGui::EndGroup();
    ImGui::SetCursorPos(ImVec2(right * theme->scale, y));
    ImGui::BeginGroup();
    Heading("Update");
    Check("Change request status", &c[kPermChangeStatus], right);
    Check("Change priority and escalate", &c[kPermPriorityEscalate], right);
    Heading("Publish");
    Check("Add Knowledgebase articles", &c[kPermAddArticles], right);
    Check("Edit others' knowledgebase articles", &c[kPermEditOthersArticles], right);
    Check("Make knowledgebase articles public", &c[kPermPublishArticles], right);
    Check("Share predefined replies", &c[kPermSharePredefined], right);
    ImGui::EndGroup();
    // The cursor now stands below the right column, whatever the left one's height. That works
    // because the right column is the taller: two headings and six checkboxes against two headings
    // and five. If the left column outgrows it, this section would be drawn over its end.
    ImGui::SetCursorPosX(left * theme->scale);
    Heading("Remove");
    Check("Delete requests", &c[kPermDeleteRequests], left);
    // SameLine already places the cursor at the right column, so the checkbox is drawn directly
    // instead of through Check.
    ImGui::SameLine(right * theme->scale);
    ThemedCheckbox("Delete knowledgebase articles", &c[kPermDeleteArticles]);
    if (viewOff) ImGui::EndDisabled();
    // The presets stay usable while viewing is off: they switch it on.
    ImGui::AlignTextToFramePadding();
    DrawPanelText("Presets: ");
    for (int i = 0; i < HV_PERMISSION_PRESETS; i++) {
        ImGui::SameLine();
        if (AgentPageButton(kPermissionPresetNames[i], 0, false)) ApplyPermissionPreset(p, i);
    }
    ImGui::Separator();
    // The part from ### on is the whole id, so the button keeps one identity whether it reads Add
    // or Update.
    if (AgentPageButton(p->isNew ? "Add###dept_perm" : "Update###dept_perm", 100, false, true)) {
        // The combo's position is used as a position in addableDepartments, so that list and
        // addableNames must keep the same order. The id has to be in the row before the row is
        // stored.
        if (p->row.deptid == 0) {
            const DeptRowNode* d = RowListAt(&e->addableDepartments, p->deptIndex);
            if (d) p->row.deptid = d->deptid;
        }
        model->StorePermissionFromEditor();
        ImGui::CloseCurrentPopup();
    }
    if (nothingToAdd) ImGui::EndDisabled();
    ImGui::SameLine();
    if (AgentPageButton("Cancel##dept_perm", 100, false)) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

// The choices cascade: the department picks which agents are listed, and Add needs both. The order
// of the steps matters, since each one brings its index into range before the next one uses it.
void DrawSupervisionWindow(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    if (!BeginThemedModal(kSupervisionTitle,
                          ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoResize |
                              ImGuiWindowFlags_NoSavedSettings,
                          nullptr, 0, theme))
        return;
    SupervisionEditor* v = &model->supervisionEditor;
    AgentEditor* e = &model->agentEditor;
    DrawWrappedText("Both the supervising and supervised agents must have at least one department in common in order "
                    "to establish the supervisory role.",
                    theme, 520);
    ImGui::AlignTextToFramePadding();
    DrawPanelText("Department: ");
    ImGui::SameLine();
    const int32_t departments = e->agentDepartmentNames.count;
    if (departments > 0) {
        // Opening through "New ..." leaves the index at -1; the first frame that has departments
        // selects the first one here, which the comparison below then sees as a change.
        if (v->deptIndex == -1 || v->deptIndex >= departments) v->deptIndex = 0;
        ImGui::SetNextItemWidth(300 * theme->scale);
        ThemedCombo("##deptsupersel", e->agentDepartmentNames.texts[v->deptIndex], e->agentDepartmentNames.texts,
                    departments, &v->deptIndex, 0, 0);
    } else {
        DrawPanelText("- supervising agent not yet part of an active dept -");
    }
    // Lists the agents only when the department changed, not in every frame. After "New ..." both
    // indexes are -1, so the step from -1 to 0 triggers the first listing. Without any department
    // both stay -1 and nothing is listed.
    if (v->deptIndex != v->lastDeptIndex) {
        v->lastDeptIndex = v->deptIndex;
        const DeptRowNode* d = v->deptIndex >= 0 ? RowListAt(&e->agentDepartments, v->deptIndex) : nullptr;
        if (d) model->ListSupervisableAgents(d->deptid);
        // The old position referred to the previous department's agents; -1 makes the agent combo
        // below start at its first entry again.
        v->agentIndex = -1;
    }
    const bool noDepartment = v->deptIndex < 0 || v->deptIndex >= departments;
    if (noDepartment) ImGui::BeginDisabled();
    ImGui::AlignTextToFramePadding();
    DrawPanelText("Agent: ");
    ImGui::SameLine();
    // Without a department the count is forced to 0, so names left from an earlier listing are
    // neither offered nor accepted by the Add button.
    const int32_t agents = noDepartment ? 0 : e->supervisableNames.count;
    if (agents > 0) {
        if (v->agentIndex == -1 || v->agentIndex >= agents) v->agentIndex = 0;
        ImGui::SetNextItemWidth(300 * theme->scale);
        ThemedCombo("##otheragentsel", e->supervisableNames.texts[v->agentIndex], e->supervisableNames.texts, agents,
                    &v->agentIndex, 0, 0);
    } else {
        DrawPanelText("- no other active agent found to supervise -");
    }
    if (noDepartment) ImGui::EndDisabled();
    ImGui::Separator();
    const bool ready = !noDepartment && v->agentIndex >= 0 && v->agentIndex < agents;
    if (AgentPageButton("Add##super_sel", 100, !ready, true)) {
        const DeptRowNode* d = RowListAt(&e->agentDepartments, v->deptIndex);
        // As with the departments, the position in the name list must match the position in the
        // row list.
        const SolverRowNode* a = RowListAt(&e->supervisableAgents, v->agentIndex);
        if (d && a) {
            v->row.deptid = d->deptid;
            v->row.supervisedsid = a->sid;
            // The superid identifies the row: a row in the list with the same id is overwritten,
            // otherwise a new one is appended. "New ..." takes a temporary id for each entry, so
            // rows can be told apart before they are saved.
            SupervisionRowNode* row = e->supervision.first;
            while (row && row->superid != v->row.superid) row = row->next;
            if (!row) row = AppendSupervisionRow(&e->supervision);
            CopySupervisionRow(row, &v->row);
        }
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (AgentPageButton("Cancel##supervisesel", 100, false)) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

}  // namespace

// The result is either out or a text held elsewhere, so the caller must use the returned pointer
// and not out. A row past the end gives an empty text.
const char* AgentPermissionCell(int32_t row, int32_t column, char* out, void* context)
{
    PanelModel* model = static_cast<PanelModel*>(context);
    const PermissionsRowNode* p = RowListAt(&model->agentEditor.permissions, row);
    if (!p) return "";
    switch (column) {
    // Column -1 gives a code for the row instead of a cell text: "1;4" for an inactive department,
    // "0;4" for an active one and also for one that is not in the cache.
    case -1: {
        const DeptRow* d = FindCachedDepartment(&model->copy.lists, p->deptid);
        snprintf(out, HV_CELL_SIZE, "%d;4", d && d->isnotactive != 0 ? 1 : 0);
        return out;
    }
    case 0: return DepartmentName(&model->copy.lists, p->deptid);
    default: FormatPermissionSummary(p, out); return out;
    }
}

const char* SupervisionCell(int32_t row, int32_t column, char* out, void* context)
{
    PanelModel* model = static_cast<PanelModel*>(context);
    SupportStore* s = &model->copy.lists;
    const SupervisionRowNode* v = RowListAt(&model->agentEditor.supervision, row);
    if (!v) return "";
    const DeptRow* d = FindCachedDepartment(s, v->deptid);
    const SolverRow* a = FindCachedAgent(s, v->supervisedsid);
    switch (column) {
    // Stricter than the permission list: "0" requires that both the department and the agent are
    // found and active, so a missing one counts like an inactive one.
    case -1: return d && a && d->isnotactive == 0 && a->isnotactive == 0 ? "0" : "1";
    case 0: return d && d->deptname.CStr() ? d->deptname.CStr() : "";
    default:
        if (a) FormatAgentName(a, out);
        return out;
    }
}

void DrawAgentPermissionsPage(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    AgentEditor* e = &model->agentEditor;
    DrawWrappedText("An agent must be assigned to one or more departments before being able to view and respond to "
                    "incoming requests for those departments. Each department access also includes a specific set of "
                    "permissions that determine the actions that the agent can perform for that department.",
                    theme, 650);
    static const char* const titles[2] = {"Department", "Permissions"};
    static const int32_t widths[1] = {100};
    const int32_t rows = RowListCount(&e->permissions);
    // The list can be shorter than in the last frame, so the selection is pulled back before it is
    // used: 2 with two rows becomes 1, and an empty list gives -1.
    if (e->selectedPermission >= rows) e->selectedPermission = rows - 1;
    const float top = ImGui::GetCursorPosY();
    DrawListView(2, "agentpermlist", rows, AgentPermissionCell, model, titles, widths, &e->selectedPermission,
                 PanelFont(kFontBold16), 540, 280, 0, 1, 0, PanelFont(kFontMono16));
    // Puts the buttons beside the list, level with its top: the list is 540 units wide and they
    // start at 560.
    ImGui::SetCursorPos(ImVec2(560 * theme->scale, top));
    DrawPermissionButtons(model);
}

// The window is drawn here, right after the buttons, because OpenPopup and the modal's begin must
// run under the same ImGui id stack to mean the same popup.
void DrawPermissionButtons(PanelModel* model)
{
    AgentEditor* e = &model->agentEditor;
    ImGui::BeginGroup();
    if (AgentPageButton("New ...##perm", 80, false)) {
        // Null loads the editor for a new row, the selected row loads it for editing. Either way
        // the load comes before the popup opens, so the window never shows the previous entry.
        model->LoadPermissionIntoEditor(nullptr);
        ImGui::OpenPopup(kPermissionTitle);
    }
    // Looked up afresh in every frame, since the list may have changed. Null disables Edit and
    // Delete, and as a disabled button reports no click, the code behind them can rely on a row.
    PermissionsRowNode* selected =
        e->selectedPermission >= 0 ? RowListAt(&e->permissions, e->selectedPermission) : nullptr;
    if (AgentPageButton("Edit ...##perm", 80, !selected)) {
        model->LoadPermissionIntoEditor(selected);
        ImGui::OpenPopup(kPermissionTitle);
    }
    if (AgentPageButton("Delete##perm", 80, !selected)) {
        RemoveWithRenumber<PermissionsRow>(&e->permissions, selected, &e->selectedPermission);
        // Both department lists are rebuilt after the removal, so they are made without the
        // deleted row. The selected pointer must not be used any more at this point.
        model->ListAddableDepartments();
        model->ListAgentPermissionDepartments();
    }
    DrawPermissionWindow(model);
    ImGui::EndGroup();
}

void DrawSupervisionPage(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    AgentEditor* e = &model->agentEditor;
    DrawWrappedText("An agent can also be designated to supervise the performance of other agents in their assigned "
                    "departments. This enables the agent to view the performance of the agents they supervise.",
                    theme, 650);
    // The checkbox only sets the flag; the list and its buttons stay usable while it is off.
    ThemedCheckbox("Enable supervision of the following agents", &e->supervisionEnabled);
    static const char* const titles[2] = {"Department", "Agent"};
    static const int32_t widths[1] = {120};
    const int32_t rows = RowListCount(&e->supervision);
    if (e->selectedSupervision >= rows) e->selectedSupervision = rows - 1;
    const float top = ImGui::GetCursorPosY();
    DrawListView(2, "superviselist", rows, SupervisionCell, model, titles, widths, &e->selectedSupervision,
                 PanelFont(kFontBold16), 520, 260, 0, 1, 0, nullptr);
    ImGui::SetCursorPos(ImVec2(560 * theme->scale, top));
    DrawSupervisionButtons(model);
}

void DrawSupervisionButtons(PanelModel* model)
{
    AgentEditor* e = &model->agentEditor;
    SupervisionEditor* v = &model->supervisionEditor;
    ImGui::BeginGroup();
    if (AgentPageButton("New ...##supervise", 80, false)) {
        // The strings are released while the row still refers to them; clearing it first would
        // lose them.
        FreeSupervisionRowStrings(&v->row);
        ClearSupervisionRow(&v->row);
        v->row.superid = model->TakeTempId();
        v->row.sid = e->agent.sid;
        // Drops the agents listed for the previous entry, so none of them is offered before a
        // department has been chosen. Setting all three indexes to -1 then makes the window select
        // the first department and list its agents.
        FreeSolverRowList(&e->supervisableAgents);
        e->supervisableNames.Free();
        e->supervisableNames.Init();
        v->deptIndex = v->lastDeptIndex = v->agentIndex = -1;
        ImGui::OpenPopup(kSupervisionTitle);
    }
    SupervisionRowNode* selected =
        e->selectedSupervision >= 0 ? RowListAt(&e->supervision, e->selectedSupervision) : nullptr;
    if (AgentPageButton("Delete##supervise", 80, !selected))
        RemoveWithRenumber<SupervisionRow>(&e->supervision, selected, &e->selectedSupervision);
    DrawSupervisionWindow(model);
    ImGui::EndGroup();
}
