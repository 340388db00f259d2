// hv_dialog_draw.h - drawing helpers the panel's pages share: plain, hint and
// wrapped text (reported to an attached probe as the frame's visible texts),
// the bottom button row of a dialog, and link text that opens in a browser.
#pragma once

#include <imgui.h>

#include "guisource/hv_panel_theme.h"

// One line of text at the cursor, reported to the probe.
void DrawPanelText(const char* text);
// A line in the style's disabled-text colour, wrapped at the content region's edge.
void DrawHintText(const char* text);
// The text wrapped at the cursor's x + width x the theme's scale, or at the
// content region's edge when that comes first (or width is 0).
void DrawWrappedText(const char* text, const PanelTheme* theme, float width);
// Places the cursor at the first of count buttons of width (theme units, 0 =
// the theme's default) at the bottom right of the window, with a separator
// above the row; returns that position.
ImVec2 PlaceDialogButtonRow(int count, float width, const PanelTheme* theme);
// The next button of that row, the theme's button spacing after the last one
// (the row was placed with that spacing, not the style's item spacing).
void SameLineInButtonRow();
// The x (window coordinates) of a column of buttons width units wide meant to
// start at x (window coordinates): moved left as far as the widest of labels,
// grown to hold its label, needs to end inside the content region.
float ButtonColumnX(float x, float width, const char* const* labels, int count);
// The text as a link in medium blue, underlined under the mouse; a click
// opens target in the user's browser without waiting for it.
void DrawLinkText(const char* text, const char* target);
