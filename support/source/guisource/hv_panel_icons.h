// hv_panel_icons.h - the message icons: painted at the cursor in a width x
// height box, after which the cursor stands 8 pixels right of the box.
#pragma once

void DrawErrorIcon(float width, float height);
void DrawInfoIcon(float width, float height);
void DrawSuccessIcon(float width, float height);
// The warning triangle the message box shows (always 24 x 24, cursor moves 32 right).
void DrawWarningIcon();
