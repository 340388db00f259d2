// hv_webhook_token_pages.cpp - the Webhooks and REST API Tokens windows: the
// two lists with their editors. A new token is shown once, in a read-only
// field whose text can be selected and copied.
#include <imgui.h>
#include <stdio.h>

#include "guisource/hv_list_view.h"
#include "guisource/hv_themed_modal.h"
#include "guisource/hv_themed_widgets.h"
#include "guisource/panel/hv_dialog_draw.h"
#include "guisource/panel/hv_integration_pages.h"
#include "guisource/panel/hv_integration_widgets.h"
#include "guisource/panel/hv_panel_style.h"
#include "guisource/panelcore/hv_cell_text.h"
#include "guisource/panelcore/hv_panel_model.h"

namespace {

// Draws the webhook and API token pages, each a list with a column of action buttons and a modal
// editor. A page reads its rows from the model's working copy of the lists, while the typed values
// and the selected index live in the model's integration editors. New and Edit load the editor and
// then open its popup; other actions go to a shared helper that works on the list. The editor is
// drawn last on the page, at the ID level where its popup was opened, and ends with a shared
// footer.
const char* const kWebhookEditor = "Webhook";
// The title doubles as the popup's ID, so OpenPopup and BeginThemedModal must both use this
// constant or the editor would not appear.
const char* const kTokenEditor = "API token";

void DrawWebhookEditor(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    const ImVec2 size(620, 610);
    // When the popup is closed this returns at once, since EndPopup may follow only a true result.
    if (!BeginThemedModal(kWebhookEditor, ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings, &size, 0,
                          theme))
        return;
    WebhookEditor* e = &model->integrations.webhook;
    DrawPanelText("The endpoint URL receives a JSON POST for each selected event. When a secret is\n"
                  "set, each delivery is signed with an HMAC header so the receiver can verify it.");
    ImGui::Spacing();
    // The input column is placed after the longest label, so all fields line up; a longer label
    // added below would need to be measured here instead.
    const float column = EditorColumnAfter("HMAC secret: ");
    DrawEditorLabel("Name:", column, 360);
    ThemedTextInput("##whname", e->name, 255, 0, 0, 0, nullptr);
    DrawEditorLabel("URL:", column, 360);
    ThemedTextInput("##whurl", e->url, 1023, 0, 0, 0, nullptr);
    DrawEditorLabel("HMAC secret:", column, 360);
    // The password flag masks the typed secret on screen; the buffer still holds plain text.
    ThemedTextInput("##whsec", e->secret, 1023, ImGuiInputTextFlags_Password, 0, 0, nullptr);
    ImGui::SetCursorPosX(column);
    DrawHintText("leave blank to keep the stored secret");
    DrawEditorLabel("Department:", column, 360);
    DrawDepartmentCombo(model, "##whdept", 360, &e->department);
    // A label's position is its index in the editor's events array, so this order must match the
    // meaning of that array. The part after ## keeps the IDs distinct and is not displayed.
    static const char* const events[HV_WEBHOOK_EVENT_COUNT] = {
        "Ticket created##whe1", "Agent reply##whe2",  "Requester reply##whe3", "Status changed##whe4",
        "Assigned##whe5",       "Rated (CSAT)##whe6", "SLA breached##whe7"};
    for (int i = 0; i < HV_WEBHOOK_EVENT_COUNT; i++) {
        // Just the first checkbox carries the "Events:" caption; the empty labels keep the other
        // six in the same column.
        DrawEditorLabel(i == 0 ? "Events:" : "", column, 360);
        ThemedCheckbox(events[i], &e->events[i]);
    }
    DrawEditorLabel("", column, 360);
    // The enabled value is an int and the widget needs a bool, so a local carries it and is
    // written back as 1 or 0 when the box changes.
    bool enabled = e->enabled != 0;
    if (ThemedCheckbox("Enabled##when", &enabled)) e->enabled = enabled ? 1 : 0;
    DrawEditorFooter(model, kFooterWebhook, e->isNew);
    ImGui::EndPopup();
}

// The token field has two states, chosen by whether the editor holds token text; the other inputs
// write to the editor as they change.
void DrawTokenEditor(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    const ImVec2 size(620, 460);
    if (!BeginThemedModal(kTokenEditor, ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings, &size, 0, theme))
        return;
    ApiTokenEditor* e = &model->integrations.token;
    DrawPanelText("A token authorizes an external application to use the REST API. Read/write tokens\n"
                  "may create tickets and post replies. A department scope limits it to that department.");
    ImGui::Spacing();
    const float column = EditorColumnAfter("Department: ");
    DrawEditorLabel("Name:", column, 360);
    ThemedTextInput("##atname", e->name, 255, 0, 0, 0, nullptr);
    DrawEditorLabel("Department:", column, 360);
    DrawDepartmentCombo(model, "##atdept", 360, &e->department);
    DrawEditorLabel("", column, 360);
    bool readWrite = e->readWrite != 0;
    if (ThemedCheckbox("Read/write (may create tickets + post replies)##atcw", &readWrite))
        e->readWrite = readWrite ? 1 : 0;
    DrawEditorLabel("", column, 360);
    bool enabled = e->enabled != 0;
    if (ThemedCheckbox("Enabled##aten", &enabled)) e->enabled = enabled ? 1 : 0;
    DrawEditorLabel("Token:", column, 360);
    // An empty first character means there is no text to show, so a hint takes the place of the
    // field.
    if (e->token[0]) {
        // Read-only still allows selecting and copying, but typing cannot alter the token.
        ThemedTextInput("##attok", e->token, HV_API_TOKEN_TEXT_SIZE, ImGuiInputTextFlags_ReadOnly, 0, 0, nullptr);
        ImGui::SetCursorPosX(column);
        DrawHintText("copy it now - it cannot be shown again");
    } else {
        DrawHintText("(shown only when first created)");
    }
    DrawEditorFooter(model, kFooterApiToken, e->isNew);
    ImGui::EndPopup();
}

}  // namespace

// Cell callback for the webhook list, with the PanelModel as context. Name and URL come straight
// from the row; the department text is formatted from the department ID, which is why that column
// needs the out buffer.
const char* WebhookCell(int32_t row, int32_t column, char* out, void* context)
{
    PanelModel* model = static_cast<PanelModel*>(context);
    const WebhookRowNode* w = RowListAt(&model->copy.lists.webhookList, row);
    if (!w) return "";
    switch (column) {
    // Column -1 is a query about the row rather than displayed text: "1" marks an inactive
    // webhook, "0" an active one.
    case -1: return w->isnotactive ? "1" : "0";
    case 0: return w->name.CStr();
    case 1: return w->url.CStr();
    default: return FormatDepartmentCell(&model->copy.lists.deptList, w->deptid, out);
    }
}

const char* ApiTokenCell(int32_t row, int32_t column, char* out, void* context)
{
    PanelModel* model = static_cast<PanelModel*>(context);
    const APITokenRowNode* t = RowListAt(&model->copy.lists.apiTokenList, row);
    if (!t) return "";
    switch (column) {
    case -1: return t->isnotactive ? "1" : "0";
    case 0: return t->name.CStr();
    // Access is shown as words derived from canwrite: any nonzero value reads "Read/write", 0
    // reads "Read-only".
    case 1: return t->canwrite ? "Read/write" : "Read-only";
    default: return FormatDepartmentCell(&model->copy.lists.deptList, t->deptid, out);
    }
}

void DrawWebhooksPage(PanelModel* model)
{
    SupportStore* s = &model->copy.lists;
    IntegrationEditors* e = &model->integrations;
    // The intro returns the height below its text; the list and the buttons both start there and
    // so stay level.
    const float top =
        DrawListPageIntro("Webhooks notify external systems of ticket activity by sending a signed HTTP POST for\n"
                          "each selected event. A webhook can be limited to one department, or left unscoped to\n"
                          "receive events from all departments.");
    static const char* const titles[3] = {"Name", "URL", "Department"};
    static const int32_t widths[2] = {130, 210};
    ImGui::SetCursorPos(ImVec2(10 * GetPanelTheme()->scale, top));
    DrawListView(3, "webhooklist", RowListCount(&s->webhookList), WebhookCell, model, titles, widths,
                 &e->webhookSelected, PanelFont(kFontBold16), 520, 340, 0, 1, 0, nullptr);
    // Stays null for index -1 and for an index without a row, so the uses below test the pointer
    // as well.
    WebhookRowNode* selected = e->webhookSelected >= 0 ? RowListAt(&s->webhookList, e->webhookSelected) : nullptr;
    static const ListPageButtonIds ids = {"New ...##whnew", "Edit ...##whedit", "Enable##whtog",
                                          "Disable##whtog", "Delete##whdel",    nullptr};
    // The last argument is true just for a selected, inactive row, which lets the shared buttons
    // choose between the Enable and Disable labels given in ids.
    const int action = DrawListPageButtons(ids, top, e->webhookSelected >= 0, selected && selected->isnotactive);
    if (action == kListNew) {
        model->LoadWebhookIntoEditor(nullptr);
        ImGui::OpenPopup(kWebhookEditor);
    } else if (action == kListEdit && selected) {
        model->LoadWebhookIntoEditor(selected);
        ImGui::OpenPopup(kWebhookEditor);
    } else {
        // Reached on frames without a click too, and for Edit without a row. The helper gets the
        // list, the selection and the remove function, so it can delete the row: do not use
        // selected after this call.
        ApplyListPageAction(action, &s->webhookList, &e->webhookSelected, RemoveWebhookRowNode);
    }
    if (DrawListPageClose("Close##whclose")) ImGui::CloseCurrentPopup();
    // Drawn on each frame of the page, not just after a click, because an open modal has to be
    // submitted again every frame.
    DrawWebhookEditor(model);
}

void DrawApiTokensPage(PanelModel* model)
{
    SupportStore* s = &model->copy.lists;
    IntegrationEditors* e = &model->integrations;
    const float top =
        DrawListPageIntro("Access tokens authorize external applications to use the REST API to create, view,\n"
                          "and update tickets. Each token's full value is displayed only once, at creation, and\n"
                          "can be limited to a single department.");
    static const char* const titles[3] = {"Name", "Access", "Department"};
    static const int32_t widths[2] = {180, 100};
    ImGui::SetCursorPos(ImVec2(10 * GetPanelTheme()->scale, top));
    DrawListView(3, "apitokenlist", RowListCount(&s->apiTokenList), ApiTokenCell, model, titles, widths,
                 &e->tokenSelected, PanelFont(kFontBold16), 520, 340, 0, 1, 0, nullptr);
    // The token page follows the same steps as the webhook page: look up the row, draw the
    // buttons, then act on the result.
    APITokenRowNode* selected = e->tokenSelected >= 0 ? RowListAt(&s->apiTokenList, e->tokenSelected) : nullptr;
    static const ListPageButtonIds ids = {"New ...##atnew", "Edit ...##atedit", "Enable##attog",
                                          "Disable##attog", "Delete##atdel",    nullptr};
    const int action = DrawListPageButtons(ids, top, e->tokenSelected >= 0, selected && selected->isnotactive);
    if (action == kListNew) {
        // The load comes before OpenPopup so that the editor drawn at the end of this same frame
        // already shows the new token's values.
        model->LoadApiTokenIntoEditor(nullptr);
        ImGui::OpenPopup(kTokenEditor);
    } else if (action == kListEdit && selected) {
        model->LoadApiTokenIntoEditor(selected);
        ImGui::OpenPopup(kTokenEditor);
    } else {
        // The list and the selection index are passed together because deleting a row can leave
        // the index pointing at a different row or at none.
        ApplyListPageAction(action, &s->apiTokenList, &e->tokenSelected, RemoveAPITokenRowNode);
    }
    if (DrawListPageClose("Close##atclose")) ImGui::CloseCurrentPopup();
    DrawTokenEditor(model);
}
