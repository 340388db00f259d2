// hv_page_draw.h - drawing routines the Quick Start pages and the firewall
// screens share: formatted hints, field labels, tinted boxes, the welcome
// page's numbered cards, summary rows and a minimum-height pad.
//
// They draw into the current window during the frame and keep no state. Sizes
// are theme units (multiplied by the theme's scale); the width a helper fills
// is the content region's right edge less the cursor's x.
#pragma once

#include <imgui.h>

// printf-style into 2,048 bytes (cut there), drawn by DrawHintText.
void DrawHintTextF(const char* format, ...) IM_FMTARGS(1);
// A field label aligned to 12 x 8 frame padding, which stays set for the
// input fields that follow.
void DrawFieldLabel(const char* label);
// A rounded box, light blue (or light green with success), holding the text
// wrapped inside it; the cursor moves below the box.
void DrawInfoBox(const char* text, int success);
// The welcome page's numbered card: a badge in a circle, a bold title and
// the description as a hint.
void DrawStepGroupCard(const char* badge, const char* title, const char* description);
// A new row of the caller's two-column table: the label as a hint, the value
// (printf-style, 2,048 bytes) as plain text.
void DrawSummaryRow(const char* label, const char* format, ...) IM_FMTARGS(2);
// A rounded box of count lines, each wrapped and in its own colour; light
// green with success, else light blue. A missing line takes one font height.
void DrawSummaryBox(const char* const* lines, const ImU32* colours, int count, int success);
// Pads a section begun at startY (window cursor height) to at least 46 units.
void PadToMinimumHeight(float startY);
