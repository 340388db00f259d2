// hv_support_settings_dialog.cpp - the Support System Settings dialog's place
// in the main window: its opening button (the dialog itself is not built yet).
#include "guisource/hv_themed_widgets.h"
#include "guisource/panel/hv_panel_dialogs.h"

void DrawSupportSystemSettingsDialog(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    const ImVec2 size(220, 0);
    ThemedButton("Configure Support System ...", &size, &theme->secondaryButton, theme);
}
