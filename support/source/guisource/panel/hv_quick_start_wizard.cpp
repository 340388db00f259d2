// hv_quick_start_wizard.cpp - the Quick Start wizard's place in the frame;
// the wizard's pages are not built yet, so an opening shows nothing.
#include "guisource/panel/hv_panel_dialogs.h"

void DrawQuickStartWizard(PanelModel* model, ServiceConfig* config, int running, int* pendingAction, int* failure) {}
