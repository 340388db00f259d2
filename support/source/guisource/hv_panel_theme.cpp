// hv_panel_theme.cpp - the panel theme's default values and its one-time set-up.
#include "guisource/hv_panel_theme.h"

#include <mutex>

// Holds the one theme record that the whole process shares. The getter fills it with the defaults
// on its first call and then keeps returning the same address; the set-up function rewrites the
// fields in place, so pointers handed out earlier see the defaults again.
static PanelTheme g_panelTheme;

// Does not mark the record as initialised: values changed before the first GetPanelTheme call are
// overwritten by that call.
PanelTheme* InitPanelTheme()
{
    PanelTheme& t = g_panelTheme;
    t.scale = 1.0f;
    t.buttonPadding = ImVec2(12, 6);
    t.buttonBorderSize = 1;
    t.buttonRounding = 4;
    t.buttonWidth = 110;
    t.buttonSpacing = 10;
    t.bottomMargin = 12;
    t.rightMargin = 15;
    t.leftMargin = 16;
    t.separatorGap = 12;
    t.scrollbarSize = 14;
    t.scrollbarRounding = 5;
    t.modalSlide = 28;
    // Values follow the field order button, hovered, active, border, text. The border equals the
    // resting colour, so it shows only when hovered or pressed.
    t.primaryButton = {ImVec4(0.04f, 0.36f, 0.66f, 1), ImVec4(0.03f, 0.30f, 0.57f, 1), ImVec4(0.02f, 0.25f, 0.48f, 1),
                       ImVec4(0.04f, 0.36f, 0.66f, 1), ImVec4(1, 1, 1, 1)};
    t.secondaryButton = {ImVec4(1, 1, 1, 1), ImVec4(0.93f, 0.96f, 0.99f, 1), ImVec4(0.86f, 0.92f, 0.98f, 1),
                         ImVec4(0.76f, 0.80f, 0.85f, 1), ImVec4(0.12f, 0.16f, 0.21f, 1)};
    t.textColor = ImVec4(0.12f, 0.16f, 0.21f, 1);
    t.disabledTextColor = ImVec4(0.40f, 0.44f, 0.49f, 1);
    t.windowColor = ImVec4(0.96f, 0.97f, 0.98f, 1);
    t.titleColor = ImVec4(0.94f, 0.96f, 0.98f, 1);
    t.activeTitleColor = ImVec4(0.89f, 0.93f, 0.97f, 1);
    t.separatorColor = ImVec4(0.82f, 0.86f, 0.90f, 1);
    t.popupColor = ImVec4(1, 1, 1, 1);
    return &t;
}

PanelTheme* GetPanelTheme()
{
    static std::once_flag once;
    // Threads arriving during the first call wait here until the record is filled.
    std::call_once(once, [] { InitPanelTheme(); });
    return &g_panelTheme;
}
