// hv_ui_probe.h - a recorder that the themed widgets report to each frame while
// one is attached (tests, the script runner): what was drawn, where, and in
// which state. Detached, a widget pays one pointer test.
#pragma once

#include <imgui.h>

#include <string>
#include <vector>

struct UiProbeItem {
    std::string kind;  // "button", "modal", "input", "combo", "radio", "checkbox", "messagebox", "icon", "row", "cell"
    std::string idPath;      // window name, then the widget's id text
    std::string label;       // the visible part of the label
    std::string value;       // the widget's value or shown text; empty for a password
    std::string wholeText;   // the whole text of a cut cell (else the shown text)
    int textLength = 0;      // length of the value; the only thing a password input reports
    ImVec2 min, max;         // screen rectangle
    float contentRight = 0;  // right edge of its window's content region (screen); FLT_MAX while it scrolls sideways
    float labelWidth = 0;    // a button: its label's drawn width
    float padding = 0;       // a button: its frame padding on each side
    bool enabled = true;
    bool visible = true;    // false while its window is hidden (a modal's settling frames)
    bool checked = false;   // checkbox set, radio option chosen
    bool selected = false;  // list-view row selected
    bool open = false;      // combo list or modal open
    float alpha = 1;        // style alpha it was drawn with (a modal: its fade)
};

// A list view reports every row; rows scrolled out of sight report visible
// false and no cells, since their cells are not drawn.
struct UiProbe {
    std::vector<UiProbeItem> items;  // this frame's reports, in drawing order

    void Clear() { items.clear(); }
    // The first item of that kind whose label or id path equals text, or whose
    // id path ends in "/" and text.
    const UiProbeItem* Find(const char* kind, const char* text) const;
};

// Attaches probe (null detaches). Not owned.
void AttachUiProbe(UiProbe* probe);

namespace hv_probe_detail {
extern UiProbe* g_attached;
}
inline UiProbe* AttachedUiProbe()
{
    return hv_probe_detail::g_attached;
}

// Fills the fields every report shares from the current window and the
// given label and rectangle, and appends the item; returns it for the rest.
UiProbeItem* ReportProbeItem(UiProbe* probe, const char* kind, const char* label, const ImVec2& min, const ImVec2& max);
