// hv_web_interface_page.cpp - the General Settings dialog's Web interface tab:
// the listening addresses, ports and the HTTPS certificate. Until its own
// page is built it shows what the buffers hold; the ports are checked by the
// dialog's Save either way.
#include <stdio.h>

#include "guisource/hv_panel_theme.h"
#include "guisource/panel/hv_dialog_draw.h"
#include "guisource/panel/hv_general_settings_pages.h"
#include "guisource/panelcore/hv_panel_model.h"

void DrawWebInterfacePage(PanelModel* model)
{
    const GeneralSettingsBuffers& g = model->general;
    char line[128];
    snprintf(line, sizeof line, "HTTP: %s, port %d", g.httpOn ? "on" : "off", g.httpPort);
    DrawPanelText(line);
    snprintf(line, sizeof line, "HTTPS: %s, port %d", g.httpsOn ? "on" : "off", g.httpsPort);
    DrawPanelText(line);
}
