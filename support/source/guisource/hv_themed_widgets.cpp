// hv_themed_widgets.cpp - the styled button, inputs, combo, radio button and
// checkbox. The input widgets write their frame style into the global style
// (later plain widgets keep that look); what each puts back is noted per widget.
#include "guisource/hv_themed_widgets.h"

#include <imgui_internal.h>
#include <string.h>

#include "guisource/hv_ui_probe.h"
#include "guisource/hv_widget_state.h"

// Draws the library's basic widgets in the panel's look and reports each to the probe when one is
// attached. The button pushes its style and pops it again, and the single-line input saves and
// restores what it overwrites; the multi-line input, combo, radio button and checkbox leave global
// style values changed, so drawing order affects what follows. Probe reports and input decorations
// read the library's last-item data, so they must come straight after the widget they describe.
// The combo also keeps its chevron's height between frames in a state found by its label.
int ThemedButton(const char* label, const ImVec2* size, const ButtonColorSet* colors, const PanelTheme* theme)
{
    const float scale = theme->scale;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                        ImVec2(theme->buttonPadding.x * scale, theme->buttonPadding.y * scale));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, theme->buttonBorderSize * scale);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, theme->buttonRounding * scale);
    ImGui::PushStyleColor(ImGuiCol_Button, colors->button);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, colors->hovered);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, colors->active);
    ImGui::PushStyleColor(ImGuiCol_Border, colors->border);
    ImGui::PushStyleColor(ImGuiCol_Text, colors->text);
    // A null size, or a zero in either direction, leaves that dimension to the library's own
    // fitting.
    ImVec2 wanted = size ? ImVec2(size->x * scale, size->y * scale) : ImVec2(0, 0);
    // A width too narrow for the label grows to hold it: a cut label cannot be read.
    if (wanted.x > 0) wanted.x = ThemedButtonWidth(label, size->x, theme);
    bool clicked = ImGui::Button(label, wanted);
    ImGuiContext& g = *GImGui;
    // Reads the flags of the item just submitted, so no other item may come between the button and
    // this line.
    const bool disabled = (g.LastItemData.InFlags & ImGuiItemFlags_Disabled) != 0;
    if (disabled) clicked = false;
    if (UiProbe* probe = AttachedUiProbe()) {
        UiProbeItem* item = ReportProbeItem(probe, "button", label, g.LastItemData.Rect.Min, g.LastItemData.Rect.Max);
        item->enabled = !disabled;
        item->labelWidth = ImGui::CalcTextSize(label, nullptr, true).x;
        // Taken before the pops below, while the style still holds the padding the button was
        // drawn with.
        item->padding = g.Style.FramePadding.x;
    }
    // The counts must match the five colours and three variables pushed above, or the style stack
    // goes out of balance for the rest of the window.
    ImGui::PopStyleColor(5);
    ImGui::PopStyleVar(3);
    return clicked ? 1 : 0;
}

float ThemedButtonWidth(const char* label, float width, const PanelTheme* theme)
{
    // The true argument leaves out everything from "##" on, which belongs to the id and is not
    // shown. A 110 pixel label with padding 12 at scale 1.5 needs 110 + 2 * 12 * 1.5 = 146, so a
    // requested 80 (120 scaled) grows to 146.
    const float fit = ImGui::CalcTextSize(label, nullptr, true).x + 2 * theme->buttonPadding.x * theme->scale;
    const float wanted = width * theme->scale;
    return wanted > fit ? wanted : fit;
}

// The frame look both text inputs write into the global style.
static void ApplyInputFrameStyle()
{
    ImGuiStyle& style = ImGui::GetStyle();
    style.FramePadding = ImVec2(12, 8);
    style.FrameRounding = 4;
    // No library border, since DrawInputDecoration paints the outline itself.
    style.FrameBorderSize = 0;
    style.Colors[ImGuiCol_FrameBg] = ImVec4(1, 1, 1, 1);
    style.Colors[ImGuiCol_FrameBgHovered] = ImVec4(0.97f, 0.97f, 0.97f, 1);
    style.Colors[ImGuiCol_FrameBgActive] = ImVec4(0.96f, 0.96f, 0.96f, 1);
    style.Colors[ImGuiCol_TextSelectedBg] = ImVec4(0.73f, 0.87f, 0.98f, 1);
}

// Outline around the last item and an underline that turns blue while editing.
static void DrawInputDecoration()
{
    ImGuiContext& g = *GImGui;
    const ImRect r = g.LastItemData.Rect;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRect(ImVec2(r.Min.x - 1, r.Min.y - 1), ImVec2(r.Max.x + 1, r.Max.y + 1),
                  ImGui::GetColorU32(ImVec4(0, 0, 0, 0.1f)), 4, 0, 2);
    const bool editing = ImGui::IsItemActive();
    const float t = editing ? 2.0f : 1.5f;
    const ImVec4 color = editing ? ImVec4(0, 0.37f, 0.74f, 1) : ImVec4(0.4f, 0.4f, 0.4f, 1);
    // The line is moved in by half its thickness so that it stays inside the field: at thickness 2
    // its centre is 1 pixel above the bottom edge and it covers the last 2 pixels.
    draw->AddLine(ImVec2(r.Min.x + t / 2, r.Max.y - t / 2), ImVec2(r.Max.x - t / 2, r.Max.y - t / 2),
                  ImGui::GetColorU32(color), t);
}

static void ReportInput(const char* label, const char* buffer, ImGuiInputTextFlags flags)
{
    UiProbe* probe = AttachedUiProbe();
    if (!probe) return;
    ImGuiContext& g = *GImGui;
    UiProbeItem* item = ReportProbeItem(probe, "input", label, g.LastItemData.Rect.Min, g.LastItemData.Rect.Max);
    // The length is reported for every input, but a password's characters are kept out of the
    // probe; only its length shows.
    item->textLength = (int)strlen(buffer);
    if (!(flags & ImGuiInputTextFlags_Password)) {
        item->value = buffer;
        item->wholeText = buffer;
    }
    item->open = ImGui::IsItemActive();
}

// Puts back every style value it changes. The two reserved arguments are not read, and a null hint
// selects the plain input. The result is 1 in frames where the text was edited.
int ThemedTextInput(const char* label, char* buffer, size_t capacity, ImGuiInputTextFlags flags, int reserved1,
                    int reserved2, const char* hint)
{
    ImGuiStyle& style = ImGui::GetStyle();
    // These copies must be taken before ApplyInputFrameStyle and cover exactly the fields it
    // writes; a field added there needs saving and restoring here too.
    const ImVec2 padding = style.FramePadding;
    const float rounding = style.FrameRounding;
    const float border = style.FrameBorderSize;
    const ImVec4 frame = style.Colors[ImGuiCol_FrameBg];
    const ImVec4 frameHovered = style.Colors[ImGuiCol_FrameBgHovered];
    const ImVec4 frameActive = style.Colors[ImGuiCol_FrameBgActive];
    const ImVec4 selected = style.Colors[ImGuiCol_TextSelectedBg];
    ApplyInputFrameStyle();
    bool changed = hint ? ImGui::InputTextWithHint(label, hint, buffer, capacity, flags)
                        : ImGui::InputText(label, buffer, capacity, flags);
    DrawInputDecoration();
    ReportInput(label, buffer, flags);
    style.FramePadding = padding;
    style.FrameRounding = rounding;
    style.FrameBorderSize = border;
    style.Colors[ImGuiCol_FrameBg] = frame;
    style.Colors[ImGuiCol_FrameBgHovered] = frameHovered;
    style.Colors[ImGuiCol_FrameBgActive] = frameActive;
    style.Colors[ImGuiCol_TextSelectedBg] = selected;
    return changed ? 1 : 0;
}

// Puts nothing back: the padding, rounding, zero border and colours stay in the global style after
// it returns. A null size means the library's default size.
int ThemedMultilineInput(const char* label, char* buffer, size_t capacity, const ImVec2* size,
                         ImGuiInputTextFlags flags, ImGuiInputTextCallback callback, void* userData)
{
    ApplyInputFrameStyle();
    bool changed =
        ImGui::InputTextMultiline(label, buffer, capacity, size ? *size : ImVec2(0, 0), flags, callback, userData);
    DrawInputDecoration();
    ReportInput(label, buffer, flags);
    return changed ? 1 : 0;
}

// Leaves all its style changes in place. The result is 1 while the list is open, not when a choice
// is made; the caller sees a choice through *index. The reserved argument is not read.
int ThemedCombo(const char* label, const char* preview, const char* const* items, int32_t count, int32_t* index,
                int32_t reserved, int hideChevron)
{
    ImGuiStyle& style = ImGui::GetStyle();
    // Must be set before the field's rectangle is computed, because GetFrameHeight depends on this
    // padding: font size 13 gives 13 + 2 * 6 = 25.
    style.FramePadding = ImVec2(8, 6);
    style.FrameRounding = 2;
    style.PopupRounding = 2;
    style.PopupBorderSize = 1;
    style.Colors[ImGuiCol_FrameBg] = ImVec4(1, 1, 1, 1);
    style.Colors[ImGuiCol_FrameBgHovered] = ImVec4(0.97f, 0.97f, 0.97f, 1);
    style.Colors[ImGuiCol_PopupBg] = ImVec4(1, 1, 1, 1);
    style.Colors[ImGuiCol_Border] = ImVec4(0.75f, 0.75f, 0.75f, 1);
    style.Colors[ImGuiCol_Header] = ImVec4(0.75f, 0.82f, 0.89f, 1);
    style.Colors[ImGuiCol_HeaderHovered] = ImVec4(0.85f, 0.89f, 0.94f, 1);

    NamedWidgetState* state = FindNamedWidgetState(label);
    // The field's rectangle, known before the list (a window of its own) begins.
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImRect field(pos, ImVec2(pos.x + ImGui::CalcItemWidth(), pos.y + ImGui::GetFrameHeight()));
    // Taken before BeginCombo, since an open list becomes the current window and the chevron
    // belongs to the field's window.
    ImDrawList* fieldDraw = ImGui::GetWindowDrawList();
    const bool open = ImGui::BeginCombo(label, preview, ImGuiComboFlags_NoArrowButton);
    // Centres the 8 pixel high chevron: a 25 pixel field puts its top 8.5 pixels below the field's
    // top.
    float y = field.Min.y + (field.GetHeight() - 8) / 2;
    // While the list is open the chevron keeps the height remembered from the frame before. On
    // first use there is nothing remembered yet, so the computed value stands.
    if (open && !state->firstUse) y = state->remembered;
    if (!hideChevron) {
        const float r = field.Max.x;
        const ImU32 color = ImGui::GetColorU32(ImVec4(0.4f, 0.4f, 0.4f, 1));
        // The two strokes meet at the low point, 20 pixels left of the field's right edge.
        fieldDraw->AddLine(ImVec2(r - 28, y), ImVec2(r - 20, y + 8), color, 1);
        fieldDraw->AddLine(ImVec2(r - 12, y), ImVec2(r - 20, y + 8), color, 1);
    }
    UiProbe* probe = AttachedUiProbe();
    if (open) {
        for (int32_t i = 0; i < count; i++) {
            // Compared before the click is handled, so a newly picked row is reported as selected
            // from the next frame on. A null index marks no row and stores no choice.
            const bool chosen = index && *index == i;
            if (ImGui::Selectable(items[i], chosen) && index) *index = i;
            if (probe) {
                ImGuiContext& g = *GImGui;
                UiProbeItem* item =
                    ReportProbeItem(probe, "item", items[i], g.LastItemData.Rect.Min, g.LastItemData.Rect.Max);
                item->selected = chosen;
            }
        }
        // Only valid after BeginCombo returned true, hence inside this branch.
        ImGui::EndCombo();
    }
    if (probe) {
        // Uses the saved rectangle, because after an open list the last item may be one of its
        // rows.
        UiProbeItem* item = ReportProbeItem(probe, "combo", label, field.Min, field.Max);
        item->value = preview ? preview : "";
        item->open = open;
    }
    state->remembered = y;
    state->firstUse = false;
    return open ? 1 : 0;
}

// Leaves its four colours in the global style and pops only the padding and border width. The
// result is 1 on a click even when the option was already chosen.
int ThemedRadioButton(const char* label, int32_t* value, int32_t option)
{
    ImGuiStyle& style = ImGui::GetStyle();
    style.Colors[ImGuiCol_FrameBg] = ImVec4(1, 1, 1, 1);
    style.Colors[ImGuiCol_FrameBgHovered] = ImVec4(0.92f, 0.95f, 0.98f, 1);
    style.Colors[ImGuiCol_Border] = ImVec4(0.4f, 0.4f, 0.4f, 1);
    // Makes the library's own dot fully transparent, so only the ring drawn below marks the
    // choice.
    style.Colors[ImGuiCol_CheckMark] = ImVec4(0, 0, 0, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 2));
    // Its own border: a multi-line input leaves the global one at 0, and an
    // unselected option would then draw white on white, no ring at all.
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    // Side of the library's circle box: font size plus the vertical padding of 2 pushed above,
    // twice. Font size 13 gives 17.
    const float h = ImGui::GetFontSize() + 2 * 2;
    const bool clicked = ImGui::RadioButton(label, *value == option);
    if (clicked) *value = option;
    // Evaluated after the click is stored, so a newly chosen option gets its ring in the same
    // frame.
    const bool chosen = *value == option;
    if (chosen) {
        // The chosen option shows as a blue ring over the library's circle.
        ImDrawList* draw = ImGui::GetWindowDrawList();
        const ImVec2 c(p.x + h / 2, p.y + h / 2);
        if (h / 2 - 1 >= 0.5f) draw->AddCircleFilled(c, h / 2 - 1, ImGui::GetColorU32(ImVec4(0, 0.47f, 0.84f, 1)));
        // A white disc over the blue one leaves the ring. With h = 17 the radii are 7.5 and 2.5, a
        // ring 5 pixels wide; below h = 13 the white disc is skipped and the mark stays solid
        // blue.
        if (h / 2 - 6 >= 0.5f) draw->AddCircleFilled(c, h / 2 - 6, IM_COL32(255, 255, 255, 255));
    }
    if (UiProbe* probe = AttachedUiProbe()) {
        ImGuiContext& g = *GImGui;
        UiProbeItem* item = ReportProbeItem(probe, "radio", label, g.LastItemData.Rect.Min, g.LastItemData.Rect.Max);
        item->checked = chosen;
    }
    ImGui::PopStyleVar(2);
    return clicked ? 1 : 0;
}

// Leaves rounding, border width and colours in the global style; only the padding and the colours
// for a ticked box are popped.
int ThemedCheckbox(const char* label, bool* state)
{
    ImGuiStyle& style = ImGui::GetStyle();
    style.FrameRounding = 2;
    style.FrameBorderSize = 1;
    style.Colors[ImGuiCol_FrameBg] = ImVec4(1, 1, 1, 1);
    style.Colors[ImGuiCol_FrameBgHovered] = ImVec4(0.97f, 0.97f, 0.97f, 1);
    style.Colors[ImGuiCol_FrameBgActive] = ImVec4(0, 0.47f, 0.84f, 1);
    style.Colors[ImGuiCol_CheckMark] = ImVec4(1, 1, 1, 1);
    style.Colors[ImGuiCol_Border] = ImVec4(0.4f, 0.4f, 0.4f, 1);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(1, 1));
    // Remembered because the checkbox may flip *state. The pop below must follow the value that
    // decided the push, or unticking would leave four colours on the stack.
    const bool wasSet = *state;
    if (wasSet) {
        const ImVec4 blue(0, 0.47f, 0.84f, 1);
        ImGui::PushStyleColor(ImGuiCol_CheckMark, ImVec4(1, 1, 1, 1));
        ImGui::PushStyleColor(ImGuiCol_FrameBg, blue);
        ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, blue);
        ImGui::PushStyleColor(ImGuiCol_FrameBgActive, blue);
    }
    const bool toggled = ImGui::Checkbox(label, state);
    if (wasSet) ImGui::PopStyleColor(4);
    if (UiProbe* probe = AttachedUiProbe()) {
        ImGuiContext& g = *GImGui;
        UiProbeItem* item = ReportProbeItem(probe, "checkbox", label, g.LastItemData.Rect.Min, g.LastItemData.Rect.Max);
        // Read after the click is handled, so the probe gets the new value.
        item->checked = *state;
    }
    ImGui::PopStyleVar();
    return toggled ? 1 : 0;
}
