// hv_departments_page.cpp - the Departments tab: the department list with
// New / Edit / Disable, the Department options dialog with its six tabs,
// and the Details tab with the request-form link.
#include <imgui.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <unordered_map>

#include "guisource/hv_list_view.h"
#include "guisource/hv_themed_modal.h"
#include "guisource/hv_themed_widgets.h"
#include "guisource/panel/hv_department_tabs.h"
#include "guisource/panel/hv_dialog_draw.h"
#include "guisource/panel/hv_support_settings_tabs.h"
#include "guisource/panelcore/hv_cell_text.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "guisource/panelcore/hv_request_form_link.h"
#include "mail/hv_sending_channel.h"

namespace {

// ImGui finds a popup by the id made from its name, so OpenPopup in the page and BeginThemedModal
// in the dialog have to be given this same text.
const char* const kDialogTitle = "Department options";
const char* const kTabNames[6] = {"Details",    "Web Support Form", "Email Support",
                                  "Email Send", "Auto-Reply",       "SLA Assignment"};
// A request outlives the frame that made it: the tab loop clears it only once the wanted tab
// reports itself open.
int g_requestedTab = 0;  // 1..6, 0 none
// Written by the tab loop and read by the button row below it, so Back and Next work from the tab
// drawn in the same frame.
int g_currentTab = 0;    // 0..5
// An unsaved department's id of 0 matches the initial g_copiedDept, so the start time lies far
// enough back to keep the "Copied." note hidden until a real press.
double g_copiedAt = -100;
uint32_t g_copiedDept = 0;

// Counts per department, made once per frame so a cell never walks every
// permission row.
struct DeptCounts {
    // Counts permission rows, whether or not their agent is found in the agent list; active is the
    // part of them whose agent is found and not disabled, so it can't exceed this.
    int32_t permissions;
    int32_t active;
};

// Handed to the list view as its untyped context. It lives on the page function's stack, so it is
// valid only while that function runs.
struct PageContext {
    PanelModel* model;
    DeptCounts* counts;
};

// Returns a literal, a string owned by the row, or out, so the result must be used before the row
// or buffer changes. Column -1 asks for the row's state instead of a text. The mailbox column is
// built by appending, so out has to arrive empty.
const char* DepartmentListCell(int32_t row, int32_t column, char* out, void* context)
{
    PageContext* page = static_cast<PageContext*>(context);
    SupportStore* s = &page->model->copy.lists;
    DeptRowNode* dept = RowListAt(&s->deptList, row);
    if (!dept) return "";
    switch (column) {
    case -1: return dept->isnotactive ? "1;1" : "0;1";
    case 0: return dept->deptname.CStr();
    case 1:
        snprintf(out, HV_CELL_SIZE, "%d (%d active)", page->counts[row].permissions, page->counts[row].active);
        return out;
    default: {
        // A department without an email channel gets an empty cell, while a channel with neither
        // address filled in shows "- / -".
        const ChannelEmailRowNode* ch = FindEmailChannelOfDept(s, dept->deptid);
        if (!ch) return "";
        AppendCellText(out, ch->retrieveuser.Length() ? ch->retrieveuser.CStr() : "-");
        AppendCellText(out, " / ");
        AppendCellText(out, ch->sendemail.Length() ? ch->sendemail.CStr() : "-");
        return out;
    }
    }
}

// Here the context is the model itself, not a PageContext, and the rows are the agents loaded into
// the department editor. Column -1 follows the same state convention as the department list.
const char* DeptAgentCell(int32_t row, int32_t column, char* out, void* context)
{
    PanelModel* model = static_cast<PanelModel*>(context);
    SolverRowNode* agent = RowListAt(&model->department.agents, row);
    if (!agent) return "";
    if (column == -1) return agent->isnotactive ? "1;1" : "0;1";
    AppendCellText(out, agent->firstname.CStr());
    AppendCellText(out, " ");
    AppendCellText(out, agent->lastname.CStr());
    return out;
}

// Reports 0 whenever disabled, and callers rely on it: the page's Enable/Disable press writes
// through a selection pointer that is null exactly when the button is disabled.
int SmallButton(const char* label, float width, bool disabled, const ButtonColorSet* colors)
{
    const ImVec2 size(width, 0);
    if (disabled) ImGui::BeginDisabled();
    int clicked = ThemedButton(label, &size, colors, GetPanelTheme());
    if (disabled) ImGui::EndDisabled();
    return disabled ? 0 : clicked;
}

// Fills counts in list order, so an entry's index equals the row number the cell callback
// receives. Three permission rows for one department, with one agent disabled and one not in the
// agent list, give 3 permissions and 1 active.
void CountDepartments(SupportStore* s, DeptCounts* counts, int32_t rows)
{
    // One pass over the permissions with the departments' positions and the
    // agents' states at hand, so no cell walks the permission list.
    std::unordered_map<uint32_t, int32_t> position;
    int32_t index = 0;
    // The index bound keeps writes inside the caller's array, and the zeroing is needed because
    // that array is reused between recounts.
    for (DeptRowNode* d = s->deptList.first; d && index < rows; d = d->next, index++) {
        counts[index] = {0, 0};
        position.emplace(d->deptid, index);
    }
    std::unordered_map<uint64_t, bool> active;
    for (const SolverRowNode* a = s->solverList.first; a; a = a->next) active.emplace(a->sid, a->isnotactive == 0);
    for (const PermissionsRowNode* p = s->permissionsList.first; p; p = p->next) {
        auto found = position.find(p->deptid);
        // A permission naming a department that isn't in the list has no row to count towards.
        if (found == position.end()) continue;
        counts[found->second].permissions++;
        auto agent = active.find(p->sid);
        if (agent != active.end() && agent->second) counts[found->second].active++;
    }
}

}  // namespace

void DrawDepartmentsPage(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    SupportStore* s = &model->copy.lists;
    DrawWrappedText("A Department represents a grouping of specific types of support requests (technical support "
                    "for a specific product for example). Each department's online request form can include its "
                    "own input fields, and each department can have its own email address for emailed requests.",
                    theme, 570);
    const int32_t rows = RowListCount(&s->deptList);
    // The counts are made again when the page comes back into view (another
    // tab or dialog may have changed agents or permissions) or a list it
    // reads changed its membership; otherwise the last frame's counts stand.
    static DeptCounts* counts = nullptr;
    static int32_t countsSize = 0;
    // Starts well before any real frame number, so the first draw can't pass for a continuation
    // and always counts.
    static int lastFrame = -10;
    static const void* signature[6];
    // The two row counts are stored as pointer-sized values so that one memcmp covers all six
    // entries.
    const void* now[6] = {s->deptList.first,
                          s->deptList.last,
                          s->permissionsList.first,
                          s->permissionsList.last,
                          (const void*)(intptr_t)RowListCount(&s->permissionsList),
                          (const void*)(intptr_t)RowListCount(&s->solverList)};
    const int frame = ImGui::GetFrameCount();
    // Drawn in frame 50 and again in 51, the page keeps its counts; drawn next in frame 80, it was
    // out of view and counts again.
    bool stale = frame != lastFrame + 1 || memcmp(now, signature, sizeof now) != 0;
    // The array only grows, and new entries are uninitialised, so growth forces a recount. With no
    // departments it may stay null, which is harmless because no row is then counted or drawn.
    if (rows > countsSize) {
        delete[] counts;
        counts = new DeptCounts[rows];
        countsSize = rows;
        stale = true;
    }
    if (stale) {
        CountDepartments(s, counts, rows);
        memcpy(signature, now, sizeof now);
    }
    lastFrame = frame;
    // Built after the possible reallocation above, so the cells read the current array.
    PageContext context = {model, counts};
    static const char* const titles[3] = {"Department", "Agent Count", "Mailbox / Reply Email"};
    static const int32_t widths[2] = {170, 110};
    const float top = ImGui::GetCursorPosY();
    if (model->deptSelectedRow >= rows) model->deptSelectedRow = -1;
    DrawListView(3, "deptlist", rows, DepartmentListCell, &context, titles, widths, &model->deptSelectedRow, nullptr,
                 520, 340, 0, 1, 0, nullptr);
    // Both Enable and Disable are measured although only one is shown, so the column keeps its
    // place when the selection changes.
    static const char* const column[] = {"New ...", "Edit ...", "Enable", "Disable"};
    ImGui::SetCursorPos(ImVec2(ButtonColumnX(538 * theme->scale, 63, column, 4), top));
    ImGui::BeginGroup();
    if (SmallButton("New ...", 63, false, &theme->secondaryButton)) {
        model->LoadDepartmentIntoEditor(nullptr);
        ImGui::OpenPopup(kDialogTitle);
    }
    // Looked up after the list is drawn, so the buttons act on the selection as this frame's list
    // left it.
    DeptRowNode* selected = model->deptSelectedRow >= 0 ? RowListAt(&s->deptList, model->deptSelectedRow) : nullptr;
    if (SmallButton("Edit ...", 63, !selected, &theme->secondaryButton)) {
        model->LoadDepartmentIntoEditor(selected);
        ImGui::OpenPopup(kDialogTitle);
    }
    const bool inactive = selected && selected->isnotactive == 1;
    if (SmallButton(inactive ? "Enable" : "Disable", 63, !selected, &theme->secondaryButton))
        selected->isnotactive = selected->isnotactive == 1 ? 0 : 1;
    // Called every frame, not just on a press, because an ImGui popup stays visible only while it
    // is submitted; it returns at once when closed.
    DrawDepartmentOptionsDialog(model);
    ImGui::EndGroup();
}

void DrawDepartmentOptionsDialog(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    DepartmentEditor* e = &model->department;
    const ImVec2 size(690, 615);
    if (!BeginThemedModal(kDialogTitle, ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings, &size, 0, theme))
        return;
    if (ImGui::BeginTabBar("department_settings")) {
        for (int i = 0; i < 6; i++) {
            // Taken before the tab is submitted, so the push and pop of the two colours stay
            // paired; a newly opened tab gets its highlight one frame later.
            const bool current = g_currentTab == i;
            if (current) {
                ImGui::PushStyleColor(ImGuiCol_TabActive, ImVec4(1, 1, 1, 1));
                ImGui::PushStyleColor(ImGuiCol_TabHovered, ImVec4(1, 1, 1, 1));
            }
            ImGuiTabItemFlags flags = g_requestedTab == i + 1 ? ImGuiTabItemFlags_SetSelected : 0;
            const bool open = ImGui::BeginTabItem(kTabNames[i], nullptr, flags);
            if (current) {
                // The rectangle must be read right after BeginTabItem, while the tab label is
                // still the last item; the strip covers its bottom two pixels.
                ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
                ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(a.x, b.y - 2), b,
                                                          ImGui::GetColorU32(ImVec4(0, 0.37f, 0.74f, 1)));
                ImGui::PopStyleColor(2);
            }
            if (!open) continue;
            g_currentTab = i;
            // Cleared only here because ImGui may need another frame to act on SetSelected;
            // dropping the request earlier could lose the switch.
            if (g_requestedTab == i + 1) g_requestedTab = 0;
            switch (i) {
            case 0: DrawDepartmentDetailsTab(model); break;
            case 1: DrawWebSupportFormTab(model); break;
            case 2: DrawEmailSupportTab(model); break;
            case 3: DrawEmailSendTab(model); break;
            case 4: DrawAutoReplyTab(model); break;
            default: DrawSLAAssignmentTab(model); break;
            }
            ImGui::EndTabItem();
        }
        ImGui::EndTabBar();
    }
    if (e->storeMessage[0]) {
        ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0xBE / 255.f, 0x28 / 255.f, 0x28 / 255.f, 1));
        DrawWrappedText(e->storeMessage, theme, 650);
        ImGui::PopStyleColor();
    }
    PlaceDialogButtonRow(3, 100, theme);
    // The zero-based index of the current tab is also the one-based number of the tab before it:
    // from index 2, a request of 2 opens index 1.
    if (SmallButton("<  Back##dept", 100, g_currentTab == 0, &theme->secondaryButton)) g_requestedTab = g_currentTab;
    SameLineInButtonRow();
    if (g_currentTab == 5) {
        // With "###" ImGui takes the id only from what follows, so the button stays the same item
        // whether it reads Add or Update.
        if (SmallButton(e->isNew ? "Add###finish_or_next_dept" : "Update###finish_or_next_dept", 100, false,
                        &theme->primaryButton)) {
            // A refused password keeps the dialog open with the reason.
            if (model->StoreDepartmentFromEditor() == 0) {
                // The request stays pending after the popup closes, so the dialog next opens on
                // Details.
                g_requestedTab = 1;
                ImGui::CloseCurrentPopup();
            }
        }
    } else if (SmallButton("Next  >##finish_or_next_dept", 100, false, &theme->primaryButton)) {
        // One step forward plus one for the one-based numbering: from index 2 this requests 4,
        // which is index 3.
        g_requestedTab = g_currentTab + 2;
    }
    SameLineInButtonRow();
    if (SmallButton("Cancel##dept", 100, false, &theme->secondaryButton)) {
        // The editor belongs to the model and outlives the dialog, so passwords, test results and
        // the refusal message have to be cleared by hand.
        WipeTypedPasswords(e);
        e->mailboxTestResult[0] = e->sendTestResult[0] = 0;
        e->storeMessage[0] = 0;
        g_requestedTab = 1;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void DrawDepartmentDetailsTab(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    DepartmentEditor* e = &model->department;
    DrawWrappedText("Choose a department name that bests reflects the type of customer requests it will represent. "
                    "One or more agents can be assigned to a department to handle the support requests submitted to "
                    "it. This can be done from the 'Agents' setting tab after the department setup is completed.",
                    theme, 650);
    DrawPanelText("Department Name: ");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(300 * theme->scale);
    if (e->isFirstDepartment) ImGui::BeginDisabled();
    ThemedTextInput("##dept_name", e->name, 200, 0, 0, 0, nullptr);
    if (e->isFirstDepartment) ImGui::EndDisabled();

    DrawPanelText("Direct link to this department's request form:");
    const uint32_t id = e->dept.deptid;
    // An id of 0 or one above the limit counts as unsaved: no link is built and Copy is disabled,
    // so the empty buffer can't reach the clipboard.
    const bool saved = id > 0 && id <= 2140000000u;
    char link[HV_REQUEST_LINK_SIZE] = "";
    if (saved) {
        BuildRequestFormLink(model->copy.config, GetLinkHostName(), id, link, sizeof link);
        ImGui::SetNextItemWidth(352 * theme->scale);
        ThemedTextInput("##dl_link", link, sizeof link, ImGuiInputTextFlags_ReadOnly, 0, 0, nullptr);
    } else {
        DrawHintText("Available after the department is saved.");
    }
    ImGui::SameLine();
    if (SmallButton("Copy##dl_copy", 63, !saved, &theme->secondaryButton)) {
        ImGui::SetClipboardText(link);
        g_copiedAt = ImGui::GetTime();
        g_copiedDept = id;
    }
    // The note is tied to the copied department, so opening another one within the two seconds
    // doesn't show it there.
    if (g_copiedDept == id && ImGui::GetTime() - g_copiedAt < HV_COPIED_NOTE_SECONDS) {
        ImGui::SameLine();
        DrawHintText("Copied.");
    }
    DrawHintText("Your server's public name or address may differ - replace the host part if needed. The path stays "
                 "the same.");
    DrawPanelText("Department Description: ");
    ImGui::SameLine();
    if (e->isFirstDepartment) ImGui::BeginDisabled();
    const ImVec2 descSize(300 * theme->scale, 60 * theme->scale);
    ThemedMultilineInput("##dept_desc", e->description, 200, &descSize, 0, nullptr, nullptr);
    if (e->isFirstDepartment) ImGui::EndDisabled();
    char agents[64];
    snprintf(agents, sizeof agents, "%d (%d active)", e->permissionCount, e->activeAgentCount);
    DrawPanelText("Agents Assigned: ");
    ImGui::SameLine();
    DrawPanelText(agents);
    // The model is passed because DeptAgentCell casts its context to PanelModel; no selection
    // pointer is given, so the page keeps no selected agent.
    DrawListView(1, "deptagentlist", RowListCount(&e->agents), DeptAgentCell, model, nullptr, nullptr, nullptr, nullptr,
                 300, 150, 1, 1, 0, nullptr);
}
