// hv_dialog_draw.cpp - shared text, button-row and link drawing.
#include "guisource/panel/hv_dialog_draw.h"

#include <float.h>
#include <imgui_internal.h>
#include <math.h>

#include "guisource/hv_themed_widgets.h"
#include "guisource/hv_ui_probe.h"
#include "guisource/panelcore/hv_open_link.h"

namespace {

void ReportText(const char* kind, const char* text)
{
    UiProbe* probe = AttachedUiProbe();
    if (!probe) return;
    // The text itself is the report's label; "##" inside a shown text is not an id here.
    UiProbeItem* item = ReportProbeItem(probe, kind, "", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    item->label = text;
    item->value = text;
    item->wholeText = text;
    item->textLength = (int)item->value.size();
    item->idPath += text;
}

// A window that sizes itself to its content has no edge to wrap at: wrapping
// there would only shrink it frame by frame.
bool ContentEdgeIsFixed()
{
    return (ImGui::GetCurrentWindow()->Flags & ImGuiWindowFlags_AlwaysAutoResize) == 0;
}

}  // namespace

void DrawPanelText(const char* text)
{
    ImGui::TextUnformatted(text);
    ReportText("text", text);
}

void DrawHintText(const char* text)
{
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
    // A hint longer than the room left goes on at the next line, not past the edge.
    ImGui::PushTextWrapPos(ContentEdgeIsFixed() ? 0.0f : -1.0f);
    ImGui::TextUnformatted(text);
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ReportText("text", text);
}

void DrawWrappedText(const char* text, const PanelTheme* theme, float width)
{
    // A width wider than the room left wraps at the content region's edge, so
    // no word is cut off by the window.
    const float edge = ContentEdgeIsFixed() ? ImGui::GetContentRegionMax().x : FLT_MAX;
    const float wanted = ImGui::GetCursorPosX() + width * theme->scale;
    ImGui::PushTextWrapPos(width > 0 && wanted < edge ? wanted : edge);
    ImGui::TextUnformatted(text);
    ImGui::PopTextWrapPos();
    ReportText("text", text);
}

ImVec2 PlaceDialogButtonRow(int count, float width, const PanelTheme* theme)
{
    const float s = theme->scale;
    const float w = width > 0 ? width : theme->buttonWidth;
    const float buttonHeight = 2 * theme->buttonPadding.y * s + ImGui::GetFontSize();
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float top = window->Pos.y + window->Size.y - theme->bottomMargin * s - buttonHeight;
    const float lineY = top - theme->separatorGap * s;
    const float left = window->Pos.x + theme->leftMargin * s;
    const float right = window->Pos.x + window->Size.x;
    window->DrawList->AddLine(ImVec2(left, lineY), ImVec2(right - theme->leftMargin * s, lineY),
                              ImGui::GetColorU32(ImGuiCol_Separator), 1.0f);
    const float x = right - theme->rightMargin * s - count * w * s - theme->buttonSpacing * s * (count - 1);
    const ImVec2 at(x, top);
    ImGui::SetCursorScreenPos(at);
    return at;
}

void SameLineInButtonRow()
{
    const PanelTheme* theme = GetPanelTheme();
    ImGui::SameLine(0, theme->buttonSpacing * theme->scale);
}

float ButtonColumnX(float x, float width, const char* const* labels, int count)
{
    const float edge = ImGui::GetContentRegionMax().x;
    for (int i = 0; i < count; i++) {
        const float end = x + ThemedButtonWidth(labels[i], width, GetPanelTheme());
        if (end > edge) x -= end - edge;
    }
    return x;
}

void DrawLinkText(const char* text, const char* target)
{
    const ImVec4 blue(0, 0.5f, 1, 1);
    ImGui::PushStyleColor(ImGuiCol_Text, blue);
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
    ReportText("link", text);
    if (!ImGui::IsItemHovered()) return;
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    const float width = ceilf(ImGui::CalcTextSize(text).x);
    ImGui::GetWindowDrawList()->AddLine(ImVec2(min.x, max.y - 1), ImVec2(min.x + width, max.y - 1),
                                        ImGui::GetColorU32(blue), 1.0f);
    if (ImGui::IsMouseClicked(0)) OpenLinkTarget(target);
}
