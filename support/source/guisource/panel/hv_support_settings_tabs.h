// hv_support_settings_tabs.h - the pages of the Support System Settings
// dialog's five tabs, each drawn inside its tab item once a frame, and the
// dialog's process-wide tab state.
#pragma once

struct PanelModel;

// Tab shown in the last frame: 0 Departments ... 4 Customization.
extern int supportSettingsCurrentTab;
// 0 none; 1..5 the tab to bring forward in the next frame.
extern int supportSettingsRequestedTab;

void DrawDepartmentsPage(PanelModel* model);
void DrawAgentsTab(PanelModel* model);
void DrawSLATab(PanelModel* model);
void DrawIntegrationsTab(PanelModel* model);
void DrawCustomizationPage(PanelModel* model);

// The Save checks of the Customization page: 0 the settings may be saved;
// otherwise the number of errors of the full page template, with the first
// one's text in first (256 bytes). Then the branding row is stored into the
// copy. The pages that are not built yet check nothing and store nothing.
int CheckPageTemplateForSave(PanelModel* model, char* first, unsigned size);
void StoreBrandingForSave(PanelModel* model);
