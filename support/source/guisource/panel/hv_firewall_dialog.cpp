// hv_firewall_dialog.cpp - the Firewall dialog; it is asked for only after a
// port change in General Settings, which is not built yet, so nothing shows.
#include "guisource/panel/hv_panel_dialogs.h"

void DrawFirewallDialog(PanelModel* model) {}
