// hv_social_pages.cpp - the Social Channels window: the channel list with
// its editor, and the Social Routing window with the routing rules, their
// editor and the AI routing choice.
#include <imgui.h>
#include <stdio.h>

#include "guisource/hv_list_view.h"
#include "guisource/hv_themed_modal.h"
#include "guisource/hv_themed_widgets.h"
#include "guisource/panel/hv_dialog_draw.h"
#include "guisource/panel/hv_integration_pages.h"
#include "guisource/panel/hv_integration_widgets.h"
#include "guisource/panel/hv_number_input.h"
#include "guisource/panel/hv_panel_style.h"
#include "guisource/panelcore/hv_cell_text.h"
#include "guisource/panelcore/hv_panel_model.h"

namespace {

// Draws two immediate-mode windows, one listing social media channels and one listing keyword
// routing rules, each with a modal editor. A page reads its rows from model->copy.lists, draws the
// list and its buttons, and turns the returned action into either a row loaded into the editor
// buffers in model->integrations or a change to the row list. The popups are nested: the channel
// page draws the routing window, which draws the rule editor, and each is opened from the same
// window that later draws it. The cell functions are list view callbacks and reach the model
// through their context pointer.
const char* const kChannelEditor = "Social channel";
const char* const kRouting = "Social Routing";
const char* const kRuleEditor = "Routing rule";

// The fields edit model->integrations.social in place, so typed text survives from frame to frame
// without touching the channel list. DrawSocialChannelsPage has to fill that buffer before it
// opens the popup; while the popup is closed this returns at the first check.
void DrawChannelEditor(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    const ImVec2 size(620, 560);
    if (!BeginThemedModal(kChannelEditor, ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings, &size, 0,
                          theme))
        return;
    SocialChannelEditor* e = &model->integrations.social;
    DrawPanelText("The account credentials are issued from the platform's developer portal. Messages\n"
                  "are collected at the polling interval and tickets route to the selected department.");
    ImGui::Spacing();
    const float column = EditorColumnAfter("Account id / handle: ");
    static const char* const platforms[3] = {"X (Twitter)", "Facebook Messenger", "Instagram"};
    // The index subscripts platforms just below, so a value outside 0 to 2 falls back to the first
    // entry: 5 or -1 becomes 0. A fourth platform needs this bound, the array size and the count
    // given to the combo raised together.
    if (e->platformIndex < 0 || e->platformIndex > 2) e->platformIndex = 0;
    DrawEditorLabel("Platform:", column, 350);
    ThemedCombo("##scplat", platforms[e->platformIndex], platforms, 3, &e->platformIndex, 0, 0);
    DrawEditorLabel("Name:", column, 350);
    // The capacities in this editor are plain numbers rather than sizeof, so they must be kept
    // within the arrays of the editor struct when either side changes.
    ThemedTextInput("##scname", e->name, 255, 0, 0, 0, nullptr);
    DrawEditorLabel("Account id / handle:", column, 350);
    ThemedTextInput("##scacct", e->account, 511, 0, 0, 0, nullptr);
    DrawEditorLabel("Access token:", column, 350);
    ThemedTextInput("##sctok", e->token, 2048, ImGuiInputTextFlags_Password, 0, 0, nullptr);
    DrawEditorLabel("Access secret:", column, 350);
    ThemedTextInput("##scsec", e->secret, 2048, ImGuiInputTextFlags_Password, 0, 0, nullptr);
    ImGui::SetCursorPosX(column);
    DrawHintText("leave token/secret blank to keep the stored values");
    DrawEditorLabel("Department:", column, 350);
    DrawDepartmentCombo(model, "##scdept", 350, &e->department);
    DrawEditorLabel("Poll interval (secs):", column, 60);
    ThemedNumberInput(&e->pollInterval, "##scpoll", 30, 3600, 60, 0);
    DrawEditorLabel("", column, 350);
    // The field is an integer but the checkbox takes a bool, so the value goes through a local and
    // is written back as exactly 0 or 1, only when the checkbox reports a change.
    bool enabled = e->enabled != 0;
    if (ThemedCheckbox("Enabled##scen", &enabled)) e->enabled = enabled ? 1 : 0;
    DrawEditorFooter(model, kFooterSocialChannel, e->isNew);
    ImGui::EndPopup();
}

// Edits model->integrations.route in place, as the channel editor does with its own buffer. One
// footer function serves both editors, told apart by the kind constant passed to it.
void DrawRuleEditor(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    const ImVec2 size(560, 330);
    if (!BeginThemedModal(kRuleEditor, ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings, &size, 0, theme))
        return;
    SocialRouteEditor* e = &model->integrations.route;
    DrawPanelText("A rule routes a message to a department when ANY of its keywords appears in the\n"
                  "message text. Keywords are separated by commas and match ignoring case.");
    ImGui::Spacing();
    const float column = EditorColumnAfter("Route to: ");
    DrawEditorLabel("Keywords:", column, 360);
    ThemedTextInput("##srkw", e->keywords, 1248, 0, 0, 0, nullptr);
    ImGui::SetCursorPosX(column);
    DrawHintText("example: refund, chargeback, billing error");
    DrawEditorLabel("Route to:", column, 360);
    DrawDepartmentCombo(model, "##srdept", 360, &e->department);
    ImGui::SetCursorPosX(column);
    DrawHintText("a rule left on '- Any / default -' is ignored - pick a department");
    DrawEditorFooter(model, kFooterSocialRoute, e->isNew);
    ImGui::EndPopup();
}

}  // namespace

// The result may point into out or into the row itself, so the caller must use the returned
// pointer and not read out. An index without a row gives an empty string.
const char* SocialChannelCell(int32_t row, int32_t column, char* out, void* context)
{
    PanelModel* model = static_cast<PanelModel*>(context);
    const SocialChannelRowNode* c = RowListAt(&model->copy.lists.socialChannelList, row);
    if (!c) return "";
    switch (column) {
    // Column -1 is not one of the three titled columns: it reports the row's state, "1" for
    // inactive and "0" for active.
    case -1: return c->isnotactive ? "1" : "0";
    // At most 30 bytes of the platform text are copied, and out must have room for HV_CELL_SIZE
    // bytes.
    case 0: snprintf(out, HV_CELL_SIZE, "%.30s", SocialPlatformListText(c->chantype)); return out;
    case 1: return c->name.CStr();
    // Column 2 and any other value end here. The row holds only a department id, so the text is
    // made from the department list each time the cell is asked for.
    default: return FormatDepartmentCell(&model->copy.lists.deptList, c->deptid, out);
    }
}

// Keeps the same contract as SocialChannelCell, including column -1 and the empty string for an
// index without a row.
const char* SocialRouteCell(int32_t row, int32_t column, char* out, void* context)
{
    PanelModel* model = static_cast<PanelModel*>(context);
    const SocialRouteRowNode* r = RowListAt(&model->copy.lists.socialRouteList, row);
    if (!r) return "";
    switch (column) {
    case -1: return r->isnotactive ? "1" : "0";
    case 0: return r->keywords.CStr();
    default: return FormatDepartmentCell(&model->copy.lists.deptList, r->deptid, out);
    }
}

// The list and buttons are handled first and the child popups drawn last, so a popup opened by a
// click can appear in the same frame.
void DrawSocialChannelsPage(PanelModel* model)
{
    SupportStore* s = &model->copy.lists;
    IntegrationEditors* e = &model->integrations;
    const float top =
        DrawListPageIntro("A social channel connects a company social media account so that its direct messages\n"
                          "become support tickets. Tickets route by keyword rules (Routing) first, then by the\n"
                          "channel's department, then the default department.");
    static const char* const titles[3] = {"Platform", "Name", "Department"};
    static const int32_t widths[2] = {100, 190};
    const float s1 = GetPanelTheme()->scale;
    ImGui::SetCursorPos(ImVec2(10 * s1, top));
    DrawListView(3, "sociallist", RowListCount(&s->socialChannelList), SocialChannelCell, model, titles, widths,
                 &e->socialSelected, PanelFont(kFontBold16), 520, 340, 0, 1, 0, nullptr);
    // A negative index means no selection. RowListAt can also give null for an index without a
    // row, which is why Edit tests selected and not just the index.
    SocialChannelRowNode* selected =
        e->socialSelected >= 0 ? RowListAt(&s->socialChannelList, e->socialSelected) : nullptr;
    static const ListPageButtonIds ids = {"New ...##scnew", "Edit ...##scedit", "Enable##sctog",
                                          "Disable##sctog", "Delete##scdel",    "Routing##scroute"};
    const int action = DrawListPageButtons(ids, top, e->socialSelected >= 0, selected && selected->isnotactive);
    if (action == kListNew) {
        // Null in place of a row asks for a new entry. The buffer is loaded before the popup
        // opens, so the editor does not show what was left from an earlier use.
        model->LoadSocialChannelIntoEditor(nullptr);
        ImGui::OpenPopup(kChannelEditor);
    } else if (action == kListEdit && selected) {
        model->LoadSocialChannelIntoEditor(selected);
        ImGui::OpenPopup(kChannelEditor);
    } else {
        // Whatever is not New or a valid Edit lands here, including a frame without a click and
        // the Routing button. The selection goes by address so that the helper can change it along
        // with the list, and the remove function is passed in because the row types differ.
        ApplyListPageAction(action, &s->socialChannelList, &e->socialSelected, RemoveSocialChannelRowNode);
    }
    if (action == kListExtra) ImGui::OpenPopup(kRouting);
    if (DrawListPageClose("Close##scclose")) ImGui::CloseCurrentPopup();
    // Both popups must be drawn while this page's window is current: ImGui derives popup ids from
    // the current window, so elsewhere they would not match the OpenPopup calls above.
    DrawSocialRoutingPage(model);
    DrawChannelEditor(model);
}

// Follows the flow of the channel page but owns its modal, so each path past the Begin check has
// to reach EndPopup.
void DrawSocialRoutingPage(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    const ImVec2 size(620, 620);
    if (!BeginThemedModal(kRouting, ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings, &size, 0, theme))
        return;
    SupportStore* s = &model->copy.lists;
    IntegrationEditors* e = &model->integrations;
    const float top =
        DrawListPageIntro("Routing rules pick the department for an incoming social message from its text. Rules\n"
                          "run from top to bottom and the first rule with a keyword match wins; a message that\n"
                          "matches no rule goes to the channel's department.");
    static const char* const titles[2] = {"Keywords (any matches)", "Route to"};
    static const int32_t widths[1] = {330};
    ImGui::SetCursorPos(ImVec2(10 * theme->scale, top));
    DrawListView(2, "socialroutelist", RowListCount(&s->socialRouteList), SocialRouteCell, model, titles, widths,
                 &e->routeSelected, PanelFont(kFontBold16), 520, 340, 0, 1, 0, nullptr);
    // Remembers where the list ended, because the button column drawn next moves the cursor. The
    // checkbox goes 8 scaled pixels lower: with below at 430 and a scale of 1.5 that is 442.
    const float below = ImGui::GetCursorPosY();
    SocialRouteRowNode* selected = e->routeSelected >= 0 ? RowListAt(&s->socialRouteList, e->routeSelected) : nullptr;
    static const ListPageButtonIds ids = {"New ...##srnew", "Edit ...##sredit", "Enable##srtog",
                                          "Disable##srtog", "Delete##srdel",    nullptr};
    const int action = DrawListPageButtons(ids, top, e->routeSelected >= 0, selected && selected->isnotactive);
    if (action == kListNew) {
        model->LoadSocialRouteIntoEditor(nullptr);
        ImGui::OpenPopup(kRuleEditor);
    } else if (action == kListEdit && selected) {
        model->LoadSocialRouteIntoEditor(selected);
        ImGui::OpenPopup(kRuleEditor);
    } else {
        ApplyListPageAction(action, &s->socialRouteList, &e->routeSelected, RemoveSocialRouteRowNode);
    }
    ImGui::SetCursorPos(ImVec2(10 * theme->scale, below + 8 * theme->scale));
    // This choice is not part of the rule list. It stays in the model until Save in the settings
    // dialog, where SaveRoutingChoice compares it with the service configuration.
    bool aiRouting = model->aiSocialRouting != 0;
    if (ThemedCheckbox("Let the AI provider pick a department when no routing rule matches##srairoute", &aiRouting))
        model->aiSocialRouting = aiRouting ? 1 : 0;
    ImGui::SetCursorPosX(30 * theme->scale);
    ImGui::PushTextWrapPos(ImGui::GetWindowContentRegionMax().x);
    DrawHintText("Applies after a service restart. Uses the first active HTTP provider connection (not Raw or Local "
                 "command).");
    ImGui::PopTextWrapPos();
    if (DrawListPageClose("Close##srclose")) ImGui::CloseCurrentPopup();
    // Drawn before EndPopup so that the rule editor is a child of this modal, matching where its
    // popup was opened.
    DrawRuleEditor(model);
    ImGui::EndPopup();
}
