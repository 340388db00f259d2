// hv_panel_theme.h - the control panel's look: one process-wide record of
// sizes and colours that every themed widget reads. This folder holds the
// control panel (helvngui): its widgets, fonts and drawing helpers.
#pragma once

#include <imgui.h>

// Five consecutive colours; callers pass the address of a set in the theme,
// so the widgets read them as one block.
struct ButtonColorSet {
    ImVec4 button;
    ImVec4 hovered;
    ImVec4 active;
    ImVec4 border;
    ImVec4 text;
};

struct PanelTheme {
    float scale;
    ImVec2 buttonPadding;
    float buttonBorderSize;
    float buttonRounding;
    float buttonWidth;
    float buttonSpacing;
    float bottomMargin;
    float rightMargin;
    float leftMargin;
    float separatorGap;
    float scrollbarSize;
    float scrollbarRounding;
    float modalSlide;
    ButtonColorSet primaryButton;
    ButtonColorSet secondaryButton;
    ImVec4 textColor;
    ImVec4 disabledTextColor;
    ImVec4 windowColor;
    ImVec4 titleColor;
    ImVec4 activeTitleColor;
    ImVec4 separatorColor;
    ImVec4 popupColor;
};

// The single record, filled on first use; never null.
PanelTheme* GetPanelTheme();
// Puts every field back to the panel's defaults and returns the record.
PanelTheme* InitPanelTheme();
