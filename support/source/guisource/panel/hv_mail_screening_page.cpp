// hv_mail_screening_page.cpp - the Mail Screening window: the screening
// rules in the order they run, and the "Mail rule" editor.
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

// The page lists the rules of the model's copy and lets the user add, edit, toggle or delete them.
// New and Edit load the editor's fields and open the popup named here, which is drawn at the end
// of the same page call; its footer stores the fields back. Toggle and Delete skip the editor and
// change the list directly. The selected index ties these together: the list view sets it, and the
// buttons and actions read it.
const char* const kRuleEditor = "Mail rule";

// Runs every frame and returns at once while the popup is closed. The controls change only the
// editor's fields, so leaving without a store keeps the rule as it was.
void DrawMailRuleEditor(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    const ImVec2 size(560, 450);
    if (!BeginThemedModal(kRuleEditor, ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings, &size, 0, theme))
        return;
    MailRuleEditor* e = &model->integrations.mailRule;
    DrawWrappedText("A screening rule matches one aspect of an incoming email and decides its\ntreatment. Held "
                    "emails wait in the screening queue with the selected risk label.",
                    theme, 520);
    ImGui::Spacing();
    const float column = EditorColumnAfter("Pattern (substring): ");
    // The indices pick from the text tables below, so one out of range is replaced first: a risk
    // index of 3 becomes 1, and an action index of -1 becomes 2, which is hold.
    if (e->matchIndex < 0 || e->matchIndex > 5) e->matchIndex = 0;
    if (e->actionIndex < 0 || e->actionIndex > 2) e->actionIndex = 2;
    if (e->riskIndex < 0 || e->riskIndex > 2) e->riskIndex = 1;
    DrawEditorLabel("Match on:", column, 300);
    ThemedCombo("##mrmatch", kMailRuleMatchTexts[e->matchIndex], kMailRuleMatchTexts, 6, &e->matchIndex, 0, 0);
    DrawEditorLabel("Pattern (substring):", column, 300);
    // The last match choice needs no pattern, so the input is greyed but keeps its text. The flag
    // is read after the combo, so a new choice shows in the same frame.
    const bool anyUnknown = e->matchIndex == 5;
    if (anyUnknown) ImGui::BeginDisabled();
    ThemedTextInput("##mrpat", e->pattern, 1248, 0, 0, 0, nullptr);
    if (anyUnknown) ImGui::EndDisabled();
    DrawEditorLabel("Then:", column, 300);
    ThemedCombo("##mract", kMailRuleActionTexts[e->actionIndex], kMailRuleActionTexts, 3, &e->actionIndex, 0, 0);
    DrawEditorLabel("Risk label:", column, 300);
    // Kept in a constant so that BeginDisabled and EndDisabled stay paired.
    const bool hold = e->actionIndex == 2;
    if (!hold) ImGui::BeginDisabled();
    ThemedCombo("##mrrisk", kMailRuleRiskTexts[e->riskIndex], kMailRuleRiskTexts, 3, &e->riskIndex, 0, 0);
    if (!hold) ImGui::EndDisabled();
    DrawEditorFooter(model, kFooterMailRule, e->isNew);
    ImGui::EndPopup();
}

}  // namespace

// The result may be a constant, out, or the row's own string, so callers must use the returned
// pointer and not read out.
const char* MailRuleCell(int32_t row, int32_t column, char* out, void* context)
{
    PanelModel* model = static_cast<PanelModel*>(context);
    const MailRuleRowNode* r = RowListAt(&model->copy.lists.mailRuleList, row);
    if (!r) return "";
    switch (column) {
    // Column -1 is not a visible column; it tells whether the row is inactive.
    case -1: return r->isnotactive ? "1" : "0";
    case 0: snprintf(out, HV_CELL_SIZE, "%.40s", MailRuleMatchListText(r->matchfield)); return out;
    case 1: snprintf(out, HV_CELL_SIZE, "%.40s", MailRuleActionListText(r->action)); return out;
    // The pattern comes straight from the row and so is not cut short as the other cells are. For
    // match field 6 a fixed text stands in its place.
    case 2: return r->matchfield == 6 ? "(any unknown sender)" : r->pattern.CStr();
    default: snprintf(out, HV_CELL_SIZE, "%.30s", MailRuleRiskListText(r->risklevel)); return out;
    }
}

void DrawMailScreeningPage(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    SupportStore* s = &model->copy.lists;
    IntegrationEditors* e = &model->integrations;
    ImGui::SetCursorPosX(10 * theme->scale);
    DrawWrappedText("Screening rules are applied to every incoming email before a ticket is created. Rules\nrun "
                    "from top to bottom, and the first matching rule decides whether the email is\nblocked, "
                    "allowed, or held for review.",
                    theme, 590);
    ImGui::Spacing();
    // Taken once so that the list and the button column start at the same height.
    const float top = ImGui::GetCursorPosY();
    static const char* const titles[4] = {"When", "Action", "Pattern", "Risk"};
    static const int32_t widths[3] = {110, 80, 190};
    ImGui::SetCursorPos(ImVec2(10 * theme->scale, top));
    DrawListView(4, "mailrulelist", RowListCount(&s->mailRuleList), MailRuleCell, model, titles, widths,
                 &e->mailRuleSelected, PanelFont(kFontBold16), 520, 340, 0, 1, 0, nullptr);
    // Looked up after the list view, which may have just changed the selection. It is null for -1
    // and for an index that names no row.
    MailRuleRowNode* selected = e->mailRuleSelected >= 0 ? RowListAt(&s->mailRuleList, e->mailRuleSelected) : nullptr;
    // The rules run in list order, so the page offers no moves.
    static const ListPageButtonIds ids = {"New ...##mrnew", "Edit ...##mredit", "Enable##mrtog",
                                          "Disable##mrtog", "Delete##mrdel",    nullptr};
    const int action = DrawListPageButtons(ids, top, e->mailRuleSelected >= 0, selected && selected->isnotactive);
    if (action == kListNew) {
        model->LoadMailRuleIntoEditor(nullptr);
        ImGui::OpenPopup(kRuleEditor);
    } else if (action == kListEdit && selected) {
        model->LoadMailRuleIntoEditor(selected);
        ImGui::OpenPopup(kRuleEditor);
    } else {
        // Also reached with no action, which changes nothing. Deleting the last of three rows
        // moves the selection from 2 to 1, and deleting the only row moves it to -1. After a
        // delete, selected no longer names a listed rule and must not be used below.
        ApplyListPageAction(action, &s->mailRuleList, &e->mailRuleSelected, RemoveMailRuleRowNode);
    }
    if (DrawListPageClose("Close##mrclose")) ImGui::CloseCurrentPopup();
    // Drawn inside the page's own popup, so the editor stacks on top of it and closing the editor
    // returns to the list.
    DrawMailRuleEditor(model);
}
