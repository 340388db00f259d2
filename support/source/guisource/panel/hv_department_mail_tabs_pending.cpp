// hv_department_mail_tabs_pending.cpp - the department's three mail tabs
// until they are built: a line saying so. Each is replaced by its own page.
#include "guisource/panel/hv_department_tabs.h"
#include "guisource/panel/hv_dialog_draw.h"

void DrawEmailSupportTab(PanelModel*)
{
    DrawHintText("Email support settings are not available in this version of the control panel.");
}

void DrawEmailSendTab(PanelModel*)
{
    DrawHintText("Email sending settings are not available in this version of the control panel.");
}

void DrawAutoReplyTab(PanelModel*)
{
    DrawHintText("Auto-reply settings are not available in this version of the control panel.");
}
