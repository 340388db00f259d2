// hv_general_settings_dialog.cpp - the General Settings dialog's place in the
// main window: its opening button (the dialog itself is not built yet).
#include "guisource/hv_themed_widgets.h"
#include "guisource/panel/hv_panel_dialogs.h"

void DrawGeneralSettingsDialog(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    const ImVec2 size(170, 0);
    ThemedButton("General Settings ...", &size, &theme->secondaryButton, theme);
}
