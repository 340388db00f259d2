// hv_ui_probe.cpp - the probe's attachment and the fields every report shares.
#include "guisource/hv_ui_probe.h"

#include <float.h>
#include <imgui_internal.h>
#include <string.h>

namespace hv_probe_detail {
UiProbe* g_attached = nullptr;
}

void AttachUiProbe(UiProbe* probe)
{
    hv_probe_detail::g_attached = probe;
}

// "Panel/lv/0,1" ends with the part "lv/0,1".
static bool EndsWithPathPart(const std::string& path, const char* part)
{
    const size_t n = strlen(part);
    return path.size() > n && path.compare(path.size() - n, n, part) == 0 && path[path.size() - n - 1] == '/';
}

const UiProbeItem* UiProbe::Find(const char* kind, const char* text) const
{
    for (const UiProbeItem& item : items)
        if (item.kind == kind && (item.label == text || item.idPath == text || EndsWithPathPart(item.idPath, text)))
            return &item;
    return nullptr;
}

// A window counts as shown only when neither it nor the windows it is a child of are hidden.
static bool IsWindowShown(ImGuiWindow* window)
{
    for (ImGuiWindow* w = window; w; w = w->ParentWindow) {
        if (w->Hidden) return false;
        if (!(w->Flags & ImGuiWindowFlags_ChildWindow)) break;
    }
    return true;
}

UiProbeItem* ReportProbeItem(UiProbe* probe, const char* kind, const char* label, const ImVec2& min, const ImVec2& max)
{
    ImGuiContext& g = *GImGui;
    ImGuiWindow* window = g.CurrentWindow;
    probe->items.emplace_back();
    UiProbeItem& item = probe->items.back();
    item.kind = kind;
    item.idPath = window ? window->Name : "";
    item.idPath += "/";
    item.idPath += label ? label : "";
    const char* end = label ? ImGui::FindRenderedTextEnd(label) : nullptr;
    item.label = label ? std::string(label, end) : std::string();
    item.min = min;
    item.max = max;
    // In a window that scrolls sideways an item past the edge can be scrolled to.
    item.contentRight = !window ? 0 : window->ScrollbarX ? FLT_MAX : window->ContentRegionRect.Max.x;
    item.enabled = (g.CurrentItemFlags & ImGuiItemFlags_Disabled) == 0;
    item.visible = window && IsWindowShown(window);
    item.alpha = g.Style.Alpha;
    return &item;
}
