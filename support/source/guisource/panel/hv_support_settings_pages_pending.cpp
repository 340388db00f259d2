// hv_support_settings_pages_pending.cpp - the Integrations and
// Customization pages until they are built: a line saying so. Each page
// replaces its function here with a file of its own.
#include "guisource/panel/hv_dialog_draw.h"
#include "guisource/panel/hv_support_settings_tabs.h"

void DrawIntegrationsTab(PanelModel*)
{
    DrawHintText("Integrations are not available in this version of the control panel.");
}
