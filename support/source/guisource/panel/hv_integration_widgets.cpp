// hv_integration_widgets.cpp - the editor footer, the department combo and
// the settings card and row widgets.
#include "guisource/panel/hv_integration_widgets.h"

#include <imgui.h>
#include <imgui_internal.h>

#include "guisource/hv_themed_widgets.h"
#include "guisource/hv_ui_probe.h"
#include "guisource/panel/hv_dialog_draw.h"
#include "guisource/panel/hv_panel_style.h"
#include "guisource/panelcore/hv_panel_model.h"

namespace {

// These shared controls are redrawn every frame with Dear ImGui, and they keep what the user typed
// in the PanelModel or in buffers the caller passes. Sizes are mostly given in unscaled units and
// multiplied by the theme's scale just before use. An editor window ends with DrawEditorFooter,
// which hands the typed fields to Store and closes the popup only when that reports success. A
// list page draws its intro, button column and Close button, and acts itself on the action that
// DrawListPageButtons returns.
const ImVec4 kRed(190 / 255.f, 40 / 255.f, 40 / 255.f, 1);

// Returns nonzero when the window may close. The mail rule and social route stores report nothing,
// so those editors close on every press, as does an unknown kind, which stores nothing.
int Store(PanelModel* model, int kind)
{
    switch (kind) {
    case kFooterMailRule: model->StoreMailRuleFromEditor(); return 1;
    // Only a result of exactly 1 closes the window; another nonzero result keeps the editor open.
    case kFooterAiConnection: return model->StoreAIHookFromEditor() == 1;
    case kFooterSocialChannel: return model->StoreSocialChannelFromEditor();
    case kFooterWebhook: return model->StoreWebhookFromEditor();
    case kFooterApiToken: return model->StoreApiTokenFromEditor();
    case kFooterSocialRoute: model->StoreSocialRouteFromEditor(); return 1;
    default: return 1;
    }
}

}  // namespace

void DrawEditorFooter(PanelModel* model, int kind, int isNew, void (*drawTestRow)(PanelModel* model, float width))
{
    PanelTheme* theme = GetPanelTheme();
    const float s = theme->scale;
    const ImVec2 row = PlaceDialogButtonRow(2, 110, theme);
    const ImVec2 windowPos = ImGui::GetWindowPos();
    const float left = windowPos.x + theme->leftMargin * s;
    // The room for the message or test row, in pixels: from the left margin to the first button,
    // less a gap of 28 units.
    const float width = row.x - left - 28 * s;
    const float buttonHeight = 2 * theme->buttonPadding.y * s + ImGui::GetFontSize();
    if (kind == kFooterAiConnection) {
        if (drawTestRow) {
            ImGui::SetCursorScreenPos(ImVec2(left, row.y));
            drawTestRow(model, width);
        }
    } else if (model->integrations.message[0]) {
        const char* message = model->integrations.message;
        // Measured with the same wrap width it is drawn with, so a message of several lines is
        // centred on the buttons too. With a button 30 high, a text 20 high starts 5 below the
        // row's top and one 40 high starts 5 above it.
        const float height = ImGui::CalcTextSize(message, nullptr, false, width).y;
        ImGui::SetCursorScreenPos(ImVec2(left, row.y + (buttonHeight - height) / 2));
        ImGui::PushStyleColor(ImGuiCol_Text, kRed);
        // DrawWrappedText takes unscaled units, so the pixel width is divided back: 300 pixels at
        // scale 1.5 is passed as 200.
        DrawWrappedText(message, theme, width / s);
        ImGui::PopStyleColor();
    }
    // The message or test row moved the cursor, so it is put back on the button row.
    ImGui::SetCursorScreenPos(row);
    const ImVec2 size(110, 0);
    // ImGui takes the ID from the part after ###, so the button keeps one identity under either
    // label.
    if (ThemedButton(isNew ? "Add###edsave" : "Update###edsave", &size, &theme->primaryButton, theme)) {
        if (kind == kFooterAiConnection) {
            model->CancelHookTest();
            model->aiMessage[0] = 0;
        }
        // Cleared before the store, so a message the store leaves on refusal is still there for
        // the next frame.
        model->integrations.message[0] = 0;
        if (Store(model, kind)) ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine(0, theme->buttonSpacing * s);
    if (ThemedButton("Cancel##edcancel", &size, &theme->secondaryButton, theme)) {
        // Both cleanups run whatever the kind, so no editor's Cancel depends on the footer knowing
        // which secrets it holds.
        WipeIntegrationSecrets(&model->integrations);
        // The AI editor's Cancel drops a running test, wipes its typed key and
        // puts its brief back.
        model->CancelAiConnectionEditor();
        ImGui::CloseCurrentPopup();
    }
}

void DrawDepartmentCombo(PanelModel* model, const char* id, float width, uint32_t* deptid)
{
    static DepartmentComboItems items;
    // The two extra places are for the "any" entry and for a current department that is not among
    // the active ones.
    const char* texts[HV_DEPT_COMBO_MAX_ACTIVE + 2];
    ListDepartmentComboItems(&model->copy.lists.deptList, *deptid, &items);
    // The pointers lead into items, which every call refills, so they are good only until the next
    // combo is drawn.
    for (int32_t i = 0; i < items.count; i++) texts[i] = items.texts[i];
    int32_t chosen = items.current;
    ImGui::SetNextItemWidth(width * GetPanelTheme()->scale);
    ThemedCombo(id, texts[items.current], texts, items.count, &chosen, 0, 0);
    // Written only on a real change, so merely showing the combo leaves the id of an inactive or
    // deleted department as it was.
    if (chosen != items.current && chosen >= 0 && chosen < items.count) *deptid = items.values[chosen];
}

int DrawSettingsCard(const char* title, const char* description, const char* button)
{
    PanelTheme* theme = GetPanelTheme();
    const float s = theme->scale;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    const float height = 56 * s;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // Draw list colours do not pick up the style's alpha by themselves, so it is put in by hand to
    // let the box fade with its text.
    const float alpha = ImGui::GetStyle().Alpha;
    draw->AddRectFilled(at, ImVec2(at.x + width, at.y + height),
                        ImGui::ColorConvertFloat4ToU32(ImVec4(0.97f, 0.98f, 0.99f, alpha)), 6 * s);
    draw->AddRect(at, ImVec2(at.x + width, at.y + height),
                  ImGui::ColorConvertFloat4ToU32(ImVec4(0.85f, 0.89f, 0.93f, alpha)), 6 * s);
    ImGui::SetCursorScreenPos(ImVec2(at.x + 12 * s, at.y + 8 * s));
    ImGui::PushFont(PanelFont(kFontBold16));
    DrawPanelText(title);
    ImGui::PopFont();
    ImGui::SetCursorScreenPos(ImVec2(at.x + 12 * s, at.y + 30 * s));
    // The cursor is already 12 units in, which the -12 cancels: on a card 590 wide at scale 1 the
    // text wraps 460 from the card's left, 18 short of the button at 478.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 12 * s - 130 * s);
    DrawHintText(description);
    ImGui::PopTextWrapPos();
    ImGui::SetCursorScreenPos(ImVec2(at.x + width - 112 * s, at.y + 14 * s));
    const ImVec2 size(100, 28);
    const int pressed = ThemedButton(button, &size, &theme->secondaryButton, theme);
    // The box itself, so that a probe can see the card's bounds and not only its button.
    if (UiProbe* probe = AttachedUiProbe())
        ReportProbeItem(probe, "card", title, at, ImVec2(at.x + width, at.y + height));
    ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + height));
    // Moving the cursor alone does not count as content; the empty item makes the layout take in
    // the card's full height.
    ImGui::Dummy(ImVec2(width, 0));
    return pressed;
}

void DrawLabelledTextRow(const char* label, const char* id, char* buffer, size_t capacity, const char* hint)
{
    const float s = GetPanelTheme()->scale;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12 * s, 8 * s));
    const float left = ImGui::GetCursorPosX();
    ImGui::AlignTextToFramePadding();
    DrawPanelText(label);
    ImGui::SameLine(left + 170 * s);
    ImGui::SetNextItemWidth(-1);
    ThemedTextInput(id, buffer, capacity, 0, 0, 0, nullptr);
    ImGui::PopStyleVar();
    // Lines the hint up under the input instead of under the label.
    ImGui::SetCursorPosX(left + 170 * s);
    DrawHintText(hint);
    ImGui::Dummy(ImVec2(0, 4 * s));
}

namespace {

int DrawListPageButton(const char* label, float x, float y, bool disabled)
{
    PanelTheme* theme = GetPanelTheme();
    ImGui::SetCursorPos(ImVec2(x, y));
    const ImVec2 size(63, 0);
    if (disabled) ImGui::BeginDisabled();
    const int pressed = ThemedButton(label, &size, &theme->secondaryButton, theme);
    if (disabled) ImGui::EndDisabled();
    return disabled ? 0 : pressed;
}

}  // namespace

int DrawListPageButtons(const ListPageButtonIds& ids, float top, bool hasSelection, bool selectedInactive)
{
    PanelTheme* theme = GetPanelTheme();
    const char* const labels[] = {ids.newId, ids.editId, ids.enableId, ids.disableId, ids.deleteId, ids.extraId};
    // Both toggle labels are measured though one is drawn, so the column does not shift when the
    // selection changes. The extra label comes last so that a null one is left out by the count.
    const float x = ButtonColumnX(538 * theme->scale, 63, labels, ids.extraId ? 6 : 5);
    const float step = 2.5f * ImGui::GetTextLineHeight();
    int action = kListNone;
    if (DrawListPageButton(ids.newId, x, top, false)) action = kListNew;
    if (DrawListPageButton(ids.editId, x, top + step, !hasSelection)) action = kListEdit;
    // Without a selection this shows the Disable label, greyed.
    if (DrawListPageButton(selectedInactive ? ids.enableId : ids.disableId, x, top + 2 * step, !hasSelection))
        action = kListToggle;
    if (DrawListPageButton(ids.deleteId, x, top + 3 * step, !hasSelection)) action = kListDelete;
    if (ids.extraId && DrawListPageButton(ids.extraId, x, top + 4 * step, false)) action = kListExtra;
    return action;
}

float DrawListPageIntro(const char* text)
{
    ImGui::SetCursorPosX(10 * GetPanelTheme()->scale);
    DrawPanelText(text);
    ImGui::Spacing();
    return ImGui::GetCursorPosY();
}

int DrawListPageClose(const char* label)
{
    PanelTheme* theme = GetPanelTheme();
    PlaceDialogButtonRow(1, 110, theme);
    const ImVec2 size(110, 0);
    return ThemedButton(label, &size, &theme->secondaryButton, theme);
}

// An empty label leaves the left side blank but keeps the control in the column. column is already
// in pixels and must not be scaled again, while width is in units.
void DrawEditorLabel(const char* label, float column, float width)
{
    const float s = GetPanelTheme()->scale;
    if (label && label[0]) {
        ImGui::SetCursorPosX(16 * s);
        ImGui::AlignTextToFramePadding();
        DrawPanelText(label);
        ImGui::SameLine(column);
    } else {
        ImGui::SetCursorPosX(column);
    }
    ImGui::SetNextItemWidth(width * s);
}

float EditorColumnAfter(const char* text)
{
    // The text size is already in pixels, so only the 30 units are scaled. As labels start at 16
    // units, 14 remain between the measured text and the control.
    return ImGui::CalcTextSize(text).x + 30 * GetPanelTheme()->scale;
}
