// hv_number_input.cpp - the number box: a decimal text field, a spin area to
// its right, and their outline, underline and chevrons.
#include "guisource/panel/hv_number_input.h"

#include <imgui_internal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include "guisource/hv_ui_probe.h"

namespace {

// One focus flag per widget id, made on first draw and kept for the run.
std::map<ImGuiID, bool>& FocusFlags()
{
    // Allocated once and not deleted, so it stays valid through static destruction at exit.
    static std::map<ImGuiID, bool>* flags = new std::map<ImGuiID, bool>();
    return *flags;
}

int Clamp(long v, int minimum, int maximum)
{
    // The comparison is made on the long, before narrowing to int. strtol saturates on overflow,
    // so a very long number ends at a bound instead of wrapping.
    if (v < minimum) return minimum;
    if (v > maximum) return maximum;
    return (int)v;
}

void DrawChevron(ImDrawList* draw, ImVec2 centre, bool up, ImU32 colour)
{
    // The sign of h picks the direction: for up at centre y 100 the ends lie at 103 and the tip at
    // 97, since y grows downwards.
    const float w = 6.0f, h = up ? -3.0f : 3.0f;  // 12 wide, 6 high
    draw->AddLine(ImVec2(centre.x - w, centre.y - h), ImVec2(centre.x, centre.y + h), colour, 1.5f);
    draw->AddLine(ImVec2(centre.x, centre.y + h), ImVec2(centre.x + w, centre.y - h), colour, 1.5f);
}

}  // namespace

int NumberInputFocusFlag(ImGuiID id)
{
    // Uses find because operator[] would create an entry, and an undrawn widget would then answer
    // 0 instead of -1.
    auto found = FocusFlags().find(id);
    return found == FocusFlags().end() ? -1 : (found->second ? 1 : 0);
}

int NumberInputArrowKeys(ImGuiInputTextCallbackData* data)
{
    if (data->EventFlag != ImGuiInputTextFlags_CallbackHistory) return 0;
    if (data->EventKey != ImGuiKey_UpArrow && data->EventKey != ImGuiKey_DownArrow) return 0;
    const int* range = (const int*)data->UserData;
    const int minimum = range[0], maximum = range[1];
    long next;
    // In an empty field either arrow gives the minimum.
    if (data->BufTextLen == 0) {
        next = minimum;
    } else {
        long current = strtol(data->Buf, nullptr, 10);
        // A typed number outside the range snaps to the nearer bound without a step: with {1,
        // 65535}, 70000 becomes 65535 on Up or Down.
        if (current < minimum)
            next = minimum;
        else if (current > maximum)
            next = maximum;
        else
            next = Clamp(data->EventKey == ImGuiKey_UpArrow ? current + 1 : current - 1, minimum, maximum);
    }
    char text[32];
    snprintf(text, sizeof text, "%ld", next);
    // Unchanged text is left alone so that InputText does not report an edit, as when Up is
    // pressed at the maximum.
    if (strcmp(text, data->Buf) != 0) {
        // The text goes through DeleteChars and InsertChars because they keep BufTextLen right and
        // mark the buffer as changed.
        data->DeleteChars(0, data->BufTextLen);
        data->InsertChars(0, text);
        data->CursorPos = data->SelectionStart = data->SelectionEnd = data->BufTextLen;
    }
    return 0;
}

void ThemedNumberInput(int* value, const char* label, int minimum, int maximum, float width, float height)
{
    // The id is taken before PushID, in the caller's scope, which is the id NumberInputFocusFlag
    // expects. The reference stays valid because std::map does not move its entries on insertion.
    bool& focused = FocusFlags()[ImGui::GetID(label)];
    const ImGuiStyle& style = ImGui::GetStyle();
    // Has to be computed before the style pushes below, since style refers to the live values.
    // With padding 8 and font 16 natural is 32; a height of 48 gives k 1.5 and padding 12 x 9.
    const float natural = 2 * style.FramePadding.y + ImGui::GetFontSize();
    if (height <= 0) height = natural;
    const float k = height / natural;
    // The spin area is added to width, not cut from it: a width of 150 takes about 190 in all.
    const float spinWidth = width * 0.267f;

    ImGui::BeginGroup();
    ImGui::PushID(label);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8 * k, 6 * k));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(1, 1, 1, 1));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ImVec4(0.98f, 0.98f, 0.98f, 1));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ImVec4(1, 1, 1, 1));
    ImGui::PushStyleColor(ImGuiCol_Border, ImVec4(0.85f, 0.85f, 0.85f, 1));

    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const ImRect whole(origin, ImVec2(origin.x + width + spinWidth, origin.y + height));
    draw->AddRect(ImVec2(whole.Min.x - 1, whole.Min.y - 1), ImVec2(whole.Max.x + 1, whole.Max.y + 1),
                  IM_COL32(0, 0, 0, 26), 4, 0, 2);

    char text[32];
    // Refilled from *value every frame. While the field is active InputText edits its own copy, so
    // half-typed text is not overwritten.
    snprintf(text, sizeof text, "%d", *value);
    int range[2] = {minimum, maximum};
    const std::string inputId = std::string("##input_") + label;
    ImGui::SetNextItemWidth(width);
    // *value is clamped on each edit while the field keeps showing what was typed. Empty text
    // parses as 0, so with a minimum of 1 it stores 1.
    if (ImGui::InputText(inputId.c_str(), text, sizeof text,
                         ImGuiInputTextFlags_CharsDecimal | ImGuiInputTextFlags_CallbackHistory, NumberInputArrowKeys,
                         range))
        *value = Clamp(strtol(text, nullptr, 10), minimum, maximum);
    // These queries describe the last item, so they have to come before the spin button is
    // submitted.
    const bool fieldActive = ImGui::IsItemActive();
    const ImRect field(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());

    ImGui::SameLine(0, 0);
    const std::string spinId = std::string("##spinarea_") + label;
    ImGui::InvisibleButton(spinId.c_str(), ImVec2(spinWidth, field.GetHeight()));
    const ImRect spin(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    const bool spinHeld = ImGui::IsItemActive();
    const bool spinHovered = ImGui::IsItemHovered();
    // True only in the frame the press begins, so holding the mouse down gives a single step.
    if (ImGui::IsItemActivated()) {
        const bool upper = ImGui::GetIO().MousePos.y < spin.GetCenter().y;
        if (upper && *value < maximum) (*value)++;
        if (!upper && *value > minimum) (*value)--;
    }

    // The flag outlasts the active state; only a mouse click outside the visible part of the
    // widget clears it. A click where the widget is clipped away counts as outside.
    if (fieldActive || spinHeld) {
        focused = true;
    } else if (ImGui::IsMouseClicked(0)) {
        ImRect visible(field.Min, spin.Max);
        visible.ClipWith(ImGui::GetCurrentWindow()->ClipRect);
        if (!visible.Contains(ImGui::GetIO().MousePos)) focused = false;
    }

    const ImU32 grey = IM_COL32(217, 217, 217, 255);
    draw->AddRect(field.Min, field.Max, grey, 4, ImDrawFlags_RoundCornersLeft, 1);
    draw->AddRect(spin.Min, spin.Max, grey, 4, ImDrawFlags_RoundCornersRight, 1);
    const float lineY = field.Max.y - 1;
    if (focused)
        draw->AddLine(ImVec2(field.Min.x, lineY), ImVec2(spin.Max.x, lineY), IM_COL32(0, 94, 189, 255), 2.0f);
    else
        draw->AddLine(ImVec2(field.Min.x, lineY), ImVec2(spin.Max.x, lineY), IM_COL32(102, 102, 102, 255), 1.5f);
    const ImU32 chevron = spinHovered ? IM_COL32(0, 0, 0, 255) : IM_COL32(0x66, 0x66, 0x66, 255);
    // Puts the chevrons in the middle of the upper and lower halves: at 10 and 30 for a height of
    // 40.
    const float quarter = spin.GetHeight() / 4;
    DrawChevron(draw, ImVec2(spin.GetCenter().x, spin.Min.y + quarter), true, chevron);
    DrawChevron(draw, ImVec2(spin.GetCenter().x, spin.Max.y - quarter), false, chevron);

    if (UiProbe* probe = AttachedUiProbe()) {
        UiProbeItem* item = ReportProbeItem(probe, "number", label, field.Min, spin.Max);
        item->value = std::to_string(*value);
        item->wholeText = item->value;
        item->textLength = (int)item->value.size();
        item->open = focused;
    }

    // The counts have to match the four colours and three style variables pushed above.
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar(3);
    ImGui::PopID();
    ImGui::EndGroup();
}
