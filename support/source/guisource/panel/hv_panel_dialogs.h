// hv_panel_dialogs.h - the dialogs the main window calls once per frame. Each
// draws its own opening button where it has one and decides itself whether
// it is open; each lives in a file of its own.
#pragma once

struct PanelModel;
struct ServiceConfig;

// "Configure Support System ..." and the Support System Settings dialog.
void DrawSupportSystemSettingsDialog(PanelModel* model);
// "General Settings ..." and the General Settings dialog.
void DrawGeneralSettingsDialog(PanelModel* model);
// The Firewall dialog (no button of its own).
void DrawFirewallDialog(PanelModel* model);
// The Quick Start wizard, shown while model->quickStartShown is set.
void DrawQuickStartWizard(PanelModel* model, ServiceConfig* config, int running, int* pendingAction, int* failure);
