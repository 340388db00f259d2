// hv_panel_icons.cpp - error octagon, information square, success disc and
// warning triangle, drawn from primitives so they scale with no image files.
#include "guisource/hv_panel_icons.h"

#include <imgui_internal.h>
#include <math.h>

#include "guisource/hv_ui_probe.h"

// Paints the four message icons straight into the window's draw list. Each drawing function reads
// the cursor's screen position as the top left of its box, paints, reports the box to the probe
// when one is attached, and then moves the cursor itself, because draw list calls take up no
// layout space. The error, information and success icons scale with the given width, while the
// warning triangle has fixed coordinates.
static void ReportIcon(const char* name, ImVec2 p, float w, float h)
{
    if (UiProbe* probe = AttachedUiProbe()) ReportProbeItem(probe, "icon", name, p, ImVec2(p.x + w, p.y + h));
}

// A mark ("!", "i") centred on c, its x offset by its width rounded up.
static void DrawCentredMark(ImDrawList* draw, ImVec2 c, const char* mark, ImU32 color)
{
    // Rounding the width up before halving places a mark 3.2 pixels wide 2 pixels left of the
    // centre instead of 1.6.
    const ImVec2 size = ImGui::CalcTextSize(mark);
    draw->AddText(ImVec2(c.x - ceilf(size.x) / 2, c.y - size.y / 2), color, mark);
}

static void MoveAfterIcon(ImVec2 p, float width)
{
    ImGui::SetCursorScreenPos(ImVec2(p.x + width + 8, p.y));
}

void DrawErrorIcon(float width, float height)
{
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const ImVec2 c(p.x + width / 2, p.y + height / 2);
    // The radius follows the width alone; height only places the centre and sizes the reported
    // box. A width of 24 gives 9.6, which leaves 2.4 pixels free on each side.
    const float r = 0.4f * width;
    ImVec2 points[8];
    // Corners lie 45 degrees apart starting at the right. Screen y grows downwards, so they run
    // clockwise, the winding the library's filled polygons expect for smooth edges.
    for (int k = 0; k < 8; k++) points[k] = ImVec2(c.x + r * cosf(k * IM_PI / 4), c.y + r * sinf(k * IM_PI / 4));
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddConvexPolyFilled(points, 8, IM_COL32(220, 50, 50, 255));
    draw->AddPolyline(points, 8, IM_COL32(180, 30, 30, 255), ImDrawFlags_Closed, 2);
    DrawCentredMark(draw, c, "!", IM_COL32_WHITE);
    ReportIcon("error", p, width, height);
    MoveAfterIcon(p, width);
}

void DrawInfoIcon(float width, float height)
{
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const ImVec2 c(p.x + width / 2, p.y + height / 2);
    const float r = 0.4f * width;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(ImVec2(c.x - r, c.y - r), ImVec2(c.x + r, c.y + r), IM_COL32(70, 130, 220, 255), 4);
    draw->AddRect(ImVec2(c.x - r, c.y - r), ImVec2(c.x + r, c.y + r), IM_COL32(50, 100, 180, 255), 4, 0, 2);
    DrawCentredMark(draw, c, "i", IM_COL32_WHITE);
    ReportIcon("info", p, width, height);
    MoveAfterIcon(p, width);
}

void DrawSuccessIcon(float width, float height)
{
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const ImVec2 c(p.x + width / 2, p.y + height / 2);
    const float r = 0.4f * width;
    const float q = 0.6f * r;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // Circles with a radius below half a pixel are skipped. The outline sits half a pixel further
    // in, so at r = 9.6 its 2 pixel stroke covers 8.1 to 10.1.
    if (r >= 0.5f) draw->AddCircleFilled(c, r, IM_COL32(50, 200, 50, 255));
    if (r - 0.5f >= 0.5f) draw->AddCircle(c, r - 0.5f, IM_COL32(30, 150, 30, 255), 0, 2);
    // The tick runs from left of centre, down to its low point and up to the right. At width 24, q
    // is 5.76 and the offsets are about (-3.5, 0), (-0.9, 2.3) and (4.3, -2.6).
    const ImVec2 tick[3] = {ImVec2(c.x - 0.6f * q, c.y), ImVec2(c.x - 0.15f * q, c.y + 0.4f * q),
                            ImVec2(c.x + 0.75f * q, c.y - 0.45f * q)};
    draw->AddPolyline(tick, 3, IM_COL32_WHITE, ImDrawFlags_None, 2.3f);
    ReportIcon("success", p, width, height);
    MoveAfterIcon(p, width);
}

void DrawWarningIcon()
{
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 a(p.x + 12, p.y + 2), b(p.x + 2, p.y + 22), c(p.x + 22, p.y + 22);
    draw->AddTriangleFilled(a, b, c, IM_COL32(255, 180, 0, 255));
    draw->AddTriangle(a, b, c, IM_COL32(200, 140, 0, 255), 2);
    draw->AddText(ImVec2(p.x + 10.08f, p.y + 6), IM_COL32_BLACK, "!");
    ReportIcon("warning", p, 24, 24);
    // 24 for the box plus the same gap of 8 that MoveAfterIcon leaves.
    ImGui::SetCursorScreenPos(ImVec2(p.x + 32, p.y));
}
