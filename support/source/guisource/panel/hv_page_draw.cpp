// hv_page_draw.cpp - the shared page drawing routines.
#include "guisource/panel/hv_page_draw.h"

#include <stdarg.h>
#include <stdio.h>

#include "guisource/hv_panel_theme.h"
#include "guisource/panel/hv_dialog_draw.h"
#include "guisource/panel/hv_panel_style.h"

namespace {

// Opaque colours; GetColorU32 multiplies in the style's global alpha.
ImU32 Rgb(int r, int g, int b)
{
    return ImGui::GetColorU32(ImVec4(r / 255.f, g / 255.f, b / 255.f, 1));
}

ImU32 NeutralFill()
{
    return Rgb(237, 244, 252);
}
ImU32 SuccessFill()
{
    return Rgb(235, 246, 239);
}
const ImVec4 kNeutralText(40 / 255.f, 78 / 255.f, 118 / 255.f, 1);
const ImVec4 kSuccessText(30 / 255.f, 102 / 255.f, 64 / 255.f, 1);
const ImVec4 kBadgeText(10 / 255.f, 92 / 255.f, 168 / 255.f, 1);

float Scale()
{
    return GetPanelTheme()->scale;
}

float AvailableWidth()
{
    // Both terms are window coordinates: a right edge at 600 and a cursor at 40 leave 560.
    return ImGui::GetContentRegionMax().x - ImGui::GetCursorPosX();
}

// One text wrapped at width from the cursor, in colour, reported to the probe.
void WrappedAt(const char* text, float width, const ImVec4& colour)
{
    // The wrap position is an x within the window, not a width, so the cursor's x is added.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    DrawPanelText(text);
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
}

// Claims the box's room so the next widget starts below it.
void ClaimBox(ImVec2 start, float width, float height)
{
    // Drawing the text moved the cursor, so it goes back to the box's corner before Dummy takes
    // the full size.
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(width, height));
}

}  // namespace

void DrawHintTextF(const char* format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    // vsnprintf always terminates the buffer, so text that is too long is cut rather than overrun.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    DrawHintText(text);
}

void DrawFieldLabel(const char* label)
{
    const float s = Scale();
    // Written into the style itself rather than pushed, so no pop undoes it. It has to precede
    // AlignTextToFramePadding, which reads it.
    ImGui::GetStyle().FramePadding = ImVec2(12 * s, 8 * s);
    ImGui::AlignTextToFramePadding();
    DrawPanelText(label);
}

void DrawInfoBox(const char* text, int success)
{
    const float s = Scale();
    const float width = AvailableWidth();
    const float wrap = width - 24 * s;
    const ImVec2 start = ImGui::GetCursorScreenPos();
    // Measured before drawing, because the fill has to enter the draw list ahead of the text to
    // lie beneath it. Null text still gives a box one font height tall inside: 16 + 20 = 36 at
    // scale 1 with a 16 pixel font.
    const float textHeight = text ? ImGui::CalcTextSize(text, nullptr, false, wrap).y : ImGui::GetFontSize();
    const float height = textHeight + 20 * s;
    ImGui::GetWindowDrawList()->AddRectFilled(start, ImVec2(start.x + width, start.y + height),
                                              success ? SuccessFill() : NeutralFill(), 6 * s);
    if (text) {
        ImGui::SetCursorScreenPos(ImVec2(start.x + 12 * s, start.y + 10 * s));
        WrappedAt(text, wrap, success ? kSuccessText : kNeutralText);
    }
    ClaimBox(start, width, height);
}

void DrawStepGroupCard(const char* badge, const char* title, const char* description)
{
    const float s = Scale();
    const float width = AvailableWidth();
    const ImVec2 start = ImGui::GetCursorScreenPos();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // With radius 17 the circle touches the left edge and ends at 34 units, which leaves 14 before
    // the text column at 48.
    const ImVec2 centre(start.x + 17 * s, start.y + 20 * s);
    draw->AddCircleFilled(centre, 17 * s, NeutralFill());
    const ImVec2 badgeSize = ImGui::CalcTextSize(badge);
    draw->AddText(ImVec2(centre.x - badgeSize.x / 2, centre.y - badgeSize.y / 2), ImGui::GetColorU32(kBadgeText),
                  badge);

    ImGui::SetCursorScreenPos(ImVec2(start.x + 48 * s, start.y + 2 * s));
    ImGui::PushFont(PanelFont(kFontBold16));
    DrawPanelText(title);
    ImGui::PopFont();
    ImGui::SetCursorScreenPos(ImVec2(start.x + 48 * s, start.y + 25 * s));
    // A wrap position of 0 means the right edge of the content region.
    ImGui::PushTextWrapPos(0.0f);
    DrawHintTextF("%s", description);
    ImGui::PopTextWrapPos();
    // Relies on the description being the last item, so it has to be read before ClaimBox submits
    // its Dummy.
    const float bottom = ImGui::GetItemRectMax().y;
    // The card is at least 48 units high: a description ending at 41 gives 48, one ending at 73
    // gives 73.
    const float height = bottom - start.y > 48 * s ? bottom - start.y : 48 * s;
    ClaimBox(start, width, height);
}

void DrawSummaryRow(const char* label, const char* format, ...)
{
    char value[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(value, sizeof value, format, args);
    va_end(args);
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    // Passed through "%s" so that a percent sign in the label is not read as a format.
    DrawHintTextF("%s", label);
    ImGui::TableSetColumnIndex(1);
    DrawPanelText(value);
}

void DrawSummaryBox(const char* const* lines, const ImU32* colours, int count, int success)
{
    const float s = Scale();
    const float width = AvailableWidth();
    const float wrap = width - 24 * s;
    const ImVec2 start = ImGui::GetCursorScreenPos();
    // Eight units above and eight below the lines. At scale 1 with a 16 pixel font, two single-row
    // lines around a null one give 16 + 48 = 64.
    float height = 16 * s;
    for (int i = 0; i < count; ++i)
        height += lines[i] ? ImGui::CalcTextSize(lines[i], nullptr, false, wrap).y : ImGui::GetFontSize();
    ImGui::GetWindowDrawList()->AddRectFilled(start, ImVec2(start.x + width, start.y + height),
                                              success ? SuccessFill() : NeutralFill(), 6 * s);
    // Lines follow each other without item spacing, so the box fits them exactly.
    float y = start.y + 8 * s;
    // Has to advance exactly as the measuring loop did, with the same wrap width, or the text
    // would not fit the box. For a null line the colours entry is not read.
    for (int i = 0; i < count; ++i) {
        if (!lines[i]) {
            y += ImGui::GetFontSize();
            continue;
        }
        ImGui::SetCursorScreenPos(ImVec2(start.x + 12 * s, y));
        WrappedAt(lines[i], wrap, ImGui::ColorConvertU32ToFloat4(colours[i]));
        y += ImGui::CalcTextSize(lines[i], nullptr, false, wrap).y;
    }
    ClaimBox(start, width, height);
}

void PadToMinimumHeight(float startY)
{
    const float s = Scale();
    // startY has to come from GetCursorPosY in the same window, since the difference is taken in
    // window coordinates.
    const float moved = ImGui::GetCursorPosY() - startY;
    // The pad is 46 less the height used less 6: at scale 1 a section of 20 gets 20 more. From 40
    // up the result is not positive and nothing is added.
    if (moved < 46 * s && 46 * s - moved - 6 * s > 0) ImGui::Dummy(ImVec2(0, 46 * s - moved - 6 * s));
}
