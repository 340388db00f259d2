// hv_agents_tab.cpp - the Agents tab of Support System Settings: the agent
// list with New / Edit / Enable-Disable, the "Agent options" window with its
// tab row, and its first tab, the agent's information and sign-in.
#include <imgui.h>
#include <stdio.h>
#include <string.h>

#include <unordered_map>
#include <vector>

#include "db/hv_config_cache.h"
#include "guisource/hv_list_view.h"
#include "guisource/hv_themed_modal.h"
#include "guisource/hv_themed_widgets.h"
#include "guisource/panel/hv_agent_pages.h"
#include "guisource/panel/hv_dialog_draw.h"
#include "guisource/panel/hv_panel_style.h"
#include "guisource/panel/hv_support_settings_tabs.h"
#include "guisource/panelcore/hv_cell_text.h"
#include "guisource/panelcore/hv_config_list_helpers.h"
#include "guisource/panelcore/hv_panel_model.h"

// Zero-based index of the open tab, set by DrawOptionsWindow when ImGui reports a tab as open. The
// button row under the pages reads it to decide between Back, Next and Add/Update.
int agentOptionsCurrentTab = 0;
// One-based tab to switch to, with 0 for no request. Next on index 0 stores 0 + 2 = 2, which
// selects index 1; Back on index 1 stores 1, which selects index 0.
int agentOptionsRequestedTab = 0;

namespace {

// Doubles as the popup's identity: ImGui::OpenPopup and BeginThemedModal must be given the same
// string, or the window never appears.
const char* const kOptionsTitle = "Agent options";
const char* const kTabNames[3] = {"Agent Information", "Departments and Permissions", "Supervisory Role"};
const char kLastLocalTip[] =
    "This is the last active local-password account.\nDisabling it could leave no way to sign in to the web "
    "workspace.";

// Acts on the item drawn last, so call it directly after that item. ImGui reports a disabled item
// as not hovered unless AllowWhenDisabled is passed, and the reason is needed exactly when the
// button is disabled.
void ShowTooltip(const char* text)
{
    if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
    ImGui::BeginTooltip();
    DrawPanelText(text);
    ImGui::EndTooltip();
}

// The agent's department names, one per line, and how many there are.
int32_t AgentDepartmentLines(SupportStore* s, uint64_t sid, char* out)
{
    int32_t count = 0;
    for (const PermissionsRowNode* p = s->permissionsList.first; p; p = p->next) {
        if (p->sid != sid) continue;
        const DeptRow* d = FindCachedDepartment(s, p->deptid);
        // A permission row whose department is not found adds neither a name nor a line, so the
        // count matches the text. BuildCells follows the same rule.
        if (!d) continue;
        // A null out asks for the count alone, as the style column of AgentListCell does.
        if (out) {
            if (count > 0) AppendCellText(out, "\n");
            AppendCellText(out, d->deptname.CStr() ? d->deptname.CStr() : "");
        }
        count++;
    }
    return count;
}

// The three columns of every listed agent, worked out once while the lists
// keep their membership, so a frame does not walk the permission list per
// row. Found again when the page comes back into view (another page may have
// changed rows in place), when a list changed its membership, or when this
// page changed rows in place (the toggle, Add/Update).
struct AgentCells {
    char departments[HV_CELL_SIZE];
    // Number of names in departments; 0 when there are none, although the style text then still
    // says one line.
    int32_t lines;
    int32_t supervised;  // -1: supervises nobody
    char style[24];      // the row style, "inactive;lines"
};

// Indexed by position in solverList, so an entry belongs to a row number and not to an agent's
// sid.
std::vector<AgentCells> g_cells;
const SupportStore* g_cellsStore = nullptr;
const void* g_signature[12];
// Starts true so the first check fails and the cells are built. Code that edits a listed row in
// place must set it, because the signature cannot notice such an edit.
bool g_cellsStale = true;
// Set only while the list view draws right after RefreshCells.
bool g_cellsInUse = false;

// Records first node, last node and count of the four lists the cells are worked out from. Adding
// a row changes a count; changing a field inside a row changes nothing here, which is why
// g_cellsStale exists beside it.
void ListSignature(const SupportStore* s, const void* out[12])
{
    // The counts are cast to pointers so that the twelve values share one type and a single memcmp
    // can compare them.
    const void* now[12] = {
        s->solverList.first,      s->solverList.last,      (const void*)(intptr_t)s->solverList.count,
        s->permissionsList.first, s->permissionsList.last, (const void*)(intptr_t)s->permissionsList.count,
        s->supervisionList.first, s->supervisionList.last, (const void*)(intptr_t)s->supervisionList.count,
        s->deptList.first,        s->deptList.last,        (const void*)(intptr_t)s->deptList.count};
    memcpy(out, now, sizeof now);
}

// Runs the cheap tests first: the stale flag, the store's address and the number of rows. Only
// then does it take a new signature and compare it with the one saved by BuildCells.
bool CellsHoldFor(const SupportStore* s)
{
    if (g_cellsStale || s != g_cellsStore || g_cells.size() != (size_t)s->solverList.count) return false;
    const void* now[12];
    ListSignature(s, now);
    return memcmp(now, g_signature, sizeof now) == 0;
}

// Works in three passes: map each sid to its first row, walk the permissions once and append each
// name to the row found through the map, then fill in supervision and style. The style has to come
// last because it needs the final line count.
void BuildCells(SupportStore* s)
{
    const int32_t rows = RowListCount(&s->solverList);
    // Value-initialised cells start with empty strings and zero lines, which the appending below
    // depends on.
    g_cells.assign((size_t)rows, AgentCells{});
    std::unordered_map<uint64_t, int32_t> first;
    // For a repeated sid, the row that already holds its data; -1 otherwise. Sids 5, 7, 5 give -1,
    // -1, 0.
    std::vector<int32_t> sameAs((size_t)rows, -1);
    int32_t index = 0;
    // The index test keeps writes inside the two vectors even if the chain were longer than the
    // reported count.
    for (const SolverRowNode* a = s->solverList.first; a && index < rows; a = a->next, index++) {
        // emplace leaves an existing entry alone and reports false, so the map keeps the first row
        // of a sid and later ones become references to it.
        auto placed = first.emplace(a->sid, index);
        if (!placed.second) sameAs[(size_t)index] = placed.first->second;
    }
    for (const PermissionsRowNode* p = s->permissionsList.first; p; p = p->next) {
        auto found = first.find(p->sid);
        if (found == first.end()) continue;
        const DeptRow* d = FindCachedDepartment(s, p->deptid);
        if (!d) continue;
        AgentCells& c = g_cells[(size_t)found->second];
        if (c.lines > 0) AppendCellText(c.departments, "\n");
        AppendCellText(c.departments, d->deptname.CStr() ? d->deptname.CStr() : "");
        c.lines++;
    }
    index = 0;
    for (const SolverRowNode* a = s->solverList.first; a && index < rows; a = a->next, index++) {
        AgentCells& c = g_cells[(size_t)index];
        if (sameAs[(size_t)index] >= 0) {
            // The first row of a sid has a lower index, so it is already complete here. Its style
            // is overwritten next, because the inactive flag is read from this row itself.
            c = g_cells[(size_t)sameAs[(size_t)index]];
            snprintf(c.style, sizeof c.style, "%d;%d", a->isnotactive == 1 ? 1 : 0, c.lines < 1 ? 1 : c.lines);
            continue;
        }
        int32_t hasRows = 0;
        const int32_t count = CountSupervisedAgents(s, a->sid, &hasRows);
        // Zero and -1 differ: rows that exist but count no one give 0 and read "Yes (0 active)",
        // while no rows at all give -1 and read "No".
        c.supervised = hasRows ? count : -1;
        // An inactive agent with three departments gets "1;3". An active one without departments
        // gets "0;1", since a row is at least one line high.
        snprintf(c.style, sizeof c.style, "%d;%d", a->isnotactive == 1 ? 1 : 0, c.lines < 1 ? 1 : c.lines);
    }
    g_cellsStore = s;
    ListSignature(s, g_signature);
    g_cellsStale = false;
}

void RefreshCells(SupportStore* s)
{
    // Starts far below zero so that the first call cannot look like the frame after a previous
    // one.
    static int lastFrame = -10;
    const int frame = ImGui::GetFrameCount();
    // A gap in the frame numbers means the page was not drawn in between. With 41 as the last
    // frame, 42 may reuse the cells but 50 rebuilds them, even if the signature still matches.
    if (frame != lastFrame + 1 || !CellsHoldFor(s)) BuildCells(s);
    lastFrame = frame;
}

// The last active local-password agent may not be disabled or switched.
bool IsLastLocalAgent(PanelModel* model, const SolverRow* agent)
{
    // The null test comes first because callers may pass no selection. Whether the agent is active
    // is not checked here; DrawAgentOptionsDialog tests that before calling.
    return agent && agent->authsource == 0 && agent->password.Length() > 0 &&
           model->CountOtherLocalSignInAgents(agent->sid) == 0;
}

// Draws the tab row and the open page, then any refusal message, then the buttons. The pages edit
// model->agentEditor, and the button on the last tab hands it to StoreAgentFromEditor, while
// Cancel drops out through CancelAgentEditor.
void DrawOptionsWindow(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    const ImVec2 size(690, 580);
    // EndPopup belongs only to a begin that succeeded, so a closed window returns without it.
    if (!BeginThemedModal(kOptionsTitle, ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings, &size, 0, theme))
        return;
    if (ImGui::BeginTabBar("agent_settings")) {
        for (int i = 0; i < 3; i++) {
            // Kept in a constant so the two colour pushes and the later pop decide alike.
            const bool current = agentOptionsCurrentTab == i;
            if (current) {
                ImGui::PushStyleColor(ImGuiCol_TabActive, ImVec4(1, 1, 1, 1));
                ImGui::PushStyleColor(ImGuiCol_TabHovered, ImVec4(1, 1, 1, 1));
            }
            ImGuiTabItemFlags flags = agentOptionsRequestedTab == i + 1 ? ImGuiTabItemFlags_SetSelected : 0;
            const bool open = ImGui::BeginTabItem(kTabNames[i], nullptr, flags);
            if (current) {
                // The item rectangle is that of the tab itself only until the page draws its first
                // widget, so the underline has to be drawn here.
                ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
                ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(a.x, b.y - 2), b,
                                                          ImGui::GetColorU32(ImVec4(0, 0.37f, 0.74f, 1)));
                ImGui::PopStyleColor(2);
            }
            // EndTabItem may be called only for a tab that reported open.
            if (!open) continue;
            agentOptionsCurrentTab = i;
            // ImGui may apply SetSelected a frame late, with the old tab still open meanwhile. The
            // request is therefore cleared only once the wanted tab has opened.
            if (agentOptionsRequestedTab == i + 1) agentOptionsRequestedTab = 0;
            switch (i) {
            case 0: DrawAgentInformationPage(model); break;
            case 1: DrawAgentPermissionsPage(model); break;
            default: DrawSupervisionPage(model); break;
            }
            ImGui::EndTabItem();
        }
        ImGui::EndTabBar();
    }
    AgentEditor* e = &model->agentEditor;
    if (e->message[0]) {
        // A refused store keeps the window open and says why.
        ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(190 / 255.f, 40 / 255.f, 40 / 255.f, 1));
        DrawPanelText(e->message);
        ImGui::PopStyleColor();
    }
    PlaceDialogButtonRow(3, 100, theme);
    // Disabled on the first tab, where the index 0 would otherwise be stored as "no request".
    if (AgentPageButton("<  Back##agent", 100, agentOptionsCurrentTab == 0))
        agentOptionsRequestedTab = agentOptionsCurrentTab;
    SameLineInButtonRow();
    if (agentOptionsCurrentTab == 2) {
        // Text after ### alone forms the ImGui id, so Add and Update are the same button under two
        // captions.
        if (AgentPageButton(e->isNew ? "Add###finish_or_next_agent" : "Update###finish_or_next_agent", 100, false,
                            true)) {
            if (model->StoreAgentFromEditor()) {
                // An update can change a listed row without changing any list's ends or count, so
                // the cells are marked by hand.
                g_cellsStale = true;
                agentOptionsRequestedTab = 1;
                ImGui::CloseCurrentPopup();
            }
        }
    } else if (AgentPageButton("Next  >##finish_or_next_agent", 100, false, true)) {
        agentOptionsRequestedTab = agentOptionsCurrentTab + 2;
    }
    SameLineInButtonRow();
    if (AgentPageButton("Cancel##agent", 100, false)) {
        model->CancelAgentEditor();
        agentOptionsRequestedTab = 1;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void Label(const char* text, float x)
{
    // Positions on this page are given in unscaled units and multiplied by the theme scale here.
    ImGui::SetCursorPosX(x * GetPanelTheme()->scale);
    ImGui::AlignTextToFramePadding();
    DrawPanelText(text);
}

void Field(float x, float width)
{
    ImGui::SameLine(x * GetPanelTheme()->scale);
    // The width holds for the next widget only, so the input must follow this call directly.
    ImGui::SetNextItemWidth(width * GetPanelTheme()->scale);
}

}  // namespace

int AgentPageButton(const char* label, float width, bool disabled, bool primary)
{
    PanelTheme* theme = GetPanelTheme();
    const ImVec2 size(width, 0);
    if (disabled) ImGui::BeginDisabled();
    int clicked = ThemedButton(label, &size, primary ? &theme->primaryButton : &theme->secondaryButton, theme);
    if (disabled) ImGui::EndDisabled();
    // Returns 0 for a disabled button whatever ThemedButton reports. Callers rely on that when
    // they disable a button because its pointer is null.
    return disabled ? 0 : clicked;
}

// Column -1 asks for the row style, the others for text. The result may point into out, into
// g_cells or at a literal, so callers must use the returned pointer and not out.
const char* AgentListCell(int32_t row, int32_t column, char* out, void* context)
{
    PanelModel* model = static_cast<PanelModel*>(context);
    SupportStore* s = &model->copy.lists;
    const SolverRowNode* agent = RowListAt(&s->solverList, row);
    if (!agent) return "";
    // Outside the list drawing the cells may be outdated, so the values are then worked out from
    // the lists directly.
    const AgentCells* cells =
        g_cellsInUse && s == g_cellsStore && (size_t)row < g_cells.size() ? &g_cells[(size_t)row] : nullptr;
    switch (column) {
    case -1: {
        if (cells) return cells->style;
        const int32_t lines = cells ? cells->lines : AgentDepartmentLines(s, agent->sid, nullptr);
        snprintf(out, HV_CELL_SIZE, "%d;%d", agent->isnotactive == 1 ? 1 : 0, lines < 1 ? 1 : lines);
        return out;
    }
    case 0: FormatAgentName(agent, out); return out;
    case 1:
        if (cells) return cells->departments;
        AgentDepartmentLines(s, agent->sid, out);
        return out;
    default: {
        int32_t hasRows = 0;
        const int32_t count = cells ? cells->supervised : CountSupervisedAgents(s, agent->sid, &hasRows);
        // The two sources mark "supervises nobody" differently: a negative count in the cells,
        // hasRows left at 0 in the direct count.
        if (cells ? count < 0 : !hasRows) return "No";
        snprintf(out, HV_CELL_SIZE, "%s (%d active)", "Yes", count);
        return out;
    }
    }
}

void DrawAgentsTab(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    SupportStore* s = &model->copy.lists;
    DrawWrappedText("Agents handle all the support requests that have been submitted. Each agent can be assigned to "
                    "work on one or more departments and granted specific permissions for each department. Some "
                    "agents can also be designated to supervise the performance of other agents.",
                    theme, 640);
    static const char* const titles[3] = {"Agent", "Departments Assigned", "Is Supervisor"};
    static const int32_t widths[2] = {160, 160};
    const int32_t rows = RowListCount(&s->solverList);
    // A selection beyond the end, after the list became shorter, is dropped rather than moved to
    // another agent.
    if (model->agentSelectedRow >= rows) model->agentSelectedRow = -1;
    // Must run before g_cellsInUse is set, because AgentListCell then reads g_cells without
    // checking the lists again.
    RefreshCells(s);
    const float top = ImGui::GetCursorPosY();
    g_cellsInUse = true;
    DrawListView(3, "agentlist", rows, AgentListCell, model, titles, widths, &model->agentSelectedRow,
                 PanelFont(kFontBold16), 520, 290, 0, 1, 0, nullptr);
    g_cellsInUse = false;
    const float below = ImGui::GetCursorPosY();
    static const char* const column[] = {"New ...", "Edit ...", "Enable", "Disable"};
    // Both Enable and Disable are in the captions passed, so the column stays put whichever of
    // them is shown.
    ImGui::SetCursorPos(ImVec2(ButtonColumnX(538 * theme->scale, 63, column, 4), top));
    DrawAgentOptionsDialog(model);
    ImGui::SetCursorPosY(below);
    DrawDirectorySignInSummary(model);
}

void DrawAgentOptionsDialog(PanelModel* model)
{
    SupportStore* s = &model->copy.lists;
    ImGui::BeginGroup();
    if (AgentPageButton("New ...", 63, false)) {
        // The editor is loaded before the popup opens, so its first frame already shows the right
        // agent; null stands for a new one.
        model->LoadAgentIntoEditor(nullptr);
        // The current tab may be left over from an earlier visit, so opening asks for the first
        // tab explicitly.
        agentOptionsRequestedTab = 1;
        ImGui::OpenPopup(kOptionsTitle);
    }
    SolverRowNode* selected =
        model->agentSelectedRow >= 0 ? RowListAt(&s->solverList, model->agentSelectedRow) : nullptr;
    if (AgentPageButton("Edit ...", 63, !selected)) {
        model->LoadAgentIntoEditor(selected);
        agentOptionsRequestedTab = 1;
        ImGui::OpenPopup(kOptionsTitle);
    }
    const bool inactive = selected && selected->isnotactive == 1;
    // An inactive agent is never locked, so it can be enabled again whatever the other accounts
    // are.
    const bool locked = selected && !inactive && IsLastLocalAgent(model, selected);
    if (AgentPageButton(inactive ? "Enable" : "Disable", 63, !selected || locked)) {
        // Reached only with a selection, since the button is disabled without one. It changes the
        // row of the editable copy in place.
        selected->isnotactive = selected->isnotactive == 1 ? 0 : 1;
        g_cellsStale = true;
    }
    if (locked) ShowTooltip(kLastLocalTip);
    // Drawn at the same ImGui id level as the OpenPopup calls above, which is what lets the window
    // be found.
    DrawOptionsWindow(model);
    ImGui::EndGroup();
}

// The widgets write straight into model->agentEditor; the agent's row in the list is not touched
// here.
void DrawAgentInformationPage(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    AgentEditor* e = &model->agentEditor;
    DrawWrappedText("An agent is an individual member of the support team and is qualified to respond to support "
                    "requests. An agent can be assigned to handle one or more departments, with specific permissions "
                    "for each department.",
                    theme, 650);
    ImGui::Spacing();
    // Read once, before the radio buttons can change the method. The BeginDisabled and EndDisabled
    // pairs below thus stay balanced, and a switch shows on them from the next frame.
    const bool directory = e->signInMethod == 1;
    Label("First Name: ", 10);
    Field(100, 220);
    ThemedTextInput("##agent_name_f", e->firstName, 200, 0, 0, 0, nullptr);
    ImGui::SameLine(330 * theme->scale);
    DrawPanelText("Last Name: ");
    Field(410, 220);
    ThemedTextInput("##agent_name_l", e->lastName, 200, 0, 0, 0, nullptr);
    Label("Email: ", 10);
    Field(100, 220);
    ThemedTextInput("##agent_em", e->loginEmail, 200, 0, 0, 0, nullptr);
    ImGui::SameLine(330 * theme->scale);
    DrawPanelText("Phone: ");
    Field(410, 220);
    ThemedTextInput("##agent_ph", e->phone, 81, 0, 0, 0, nullptr);
    // The line height comes in pixels and is divided by the scale to match the unscaled width.
    // With 30 pixels per line at scale 1.5 the height is 90 / 1.5 + 8 = 68.
    const ImVec2 box(220, 3 * ImGui::GetTextLineHeightWithSpacing() / theme->scale + 8);
    Label("Agent Notes: ", 10);
    Field(100, 220);
    ThemedMultilineInput("##agent_notes", e->description, 200, &box, 0, nullptr, nullptr);
    ImGui::SameLine(330 * theme->scale);
    DrawPanelText("Address: ");
    Field(410, 220);
    ThemedMultilineInput("##agent_addr", e->address, 200, &box, 0, nullptr, nullptr);

    // The typed password is masked like every other password input: screens get shared.
    Label("Password: ", 10);
    Field(100, 220);
    if (directory) ImGui::BeginDisabled();
    ThemedTextInput("##agent_pw", e->newPassword, 200, ImGuiInputTextFlags_Password, 0, 0, nullptr);
    if (directory) ImGui::EndDisabled();

    // Worked out before the radio buttons are drawn: a click could change signInMethod between
    // BeginDisabled and EndDisabled, and testing it again there could leave them unpaired.
    const bool radiosLocked =
        e->signInMethod == 0 && e->agent.isnotactive == 0 && model->CountOtherLocalSignInAgents(e->agent.sid) == 0;
    Label("Sign-in: ", 10);
    ImGui::SameLine(100 * theme->scale);
    if (radiosLocked) ImGui::BeginDisabled();
    ThemedRadioButton("Local##agent_auth", &e->signInMethod, 0);
    ImGui::SameLine();
    ThemedRadioButton("Active Directory##agent_auth", &e->signInMethod, 1);
    if (radiosLocked) ImGui::EndDisabled();

    ImGui::Spacing();
    ImGui::SetCursorPosX(10 * theme->scale);
    if (directory) ImGui::BeginDisabled();
    ThemedCheckbox("Allow agent to change password", &e->allowPasswordChange);
    if (directory) ImGui::EndDisabled();
    if (directory || radiosLocked) {
        ImGui::SameLine();
        // Only one of the two reasons can hold, because directory needs method 1 and radiosLocked
        // needs method 0.
        DrawHintText(directory ? "Password managed by your domain" : "Keep one local sign-in account");
    }
    ImGui::SetCursorPosX(30 * theme->scale);
    if (directory) ImGui::BeginDisabled();
    ThemedCheckbox("Require agent to change password on first login", &e->mustChangePassword);
    if (directory) ImGui::EndDisabled();
    ImGui::SetCursorPosX(10 * theme->scale);
    ThemedCheckbox("Email this agent about assignments and SLA breaches", &e->notifyByEmail);
    ImGui::SetCursorPosX(10 * theme->scale);
    ThemedCheckbox("Show this agent their private progress card (streaks, records, badges)", &e->showProgressCard);
}
