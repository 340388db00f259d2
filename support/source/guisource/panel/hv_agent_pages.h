// hv_agent_pages.h - the Agents tab of Support System Settings: the agent
// list, the "Agent options" window with its three tabs (agent information,
// departments and permissions, supervisory role) and their windows, and the
// directory sign-in summary with its "Agent Sign-in" window. The list cells
// are exposed for the tests and the benchmarks.
#pragma once

#include <stdint.h>

struct PanelModel;

// Tab of "Agent options" shown in the last frame (0..2), and the tab to bring
// forward in the next frame (0 none, 1..3).
extern int agentOptionsCurrentTab;
extern int agentOptionsRequestedTab;

// Cells of the agent list (context: the PanelModel), of the agent editor's
// permission list and of its supervision list (context: the PanelModel).
const char* AgentListCell(int32_t row, int32_t column, char* out, void* context);
const char* AgentPermissionCell(int32_t row, int32_t column, char* out, void* context);
const char* SupervisionCell(int32_t row, int32_t column, char* out, void* context);

void DrawAgentOptionsDialog(PanelModel* model);
void DrawAgentInformationPage(PanelModel* model);
void DrawAgentPermissionsPage(PanelModel* model);
void DrawPermissionButtons(PanelModel* model);
void DrawSupervisionPage(PanelModel* model);
void DrawSupervisionButtons(PanelModel* model);

// The summary line of the directory settings, its "Configure..." button and
// the "Agent Sign-in" window.
void DrawDirectorySignInSummary(PanelModel* model);
void DrawDirectorySignInPage(PanelModel* model);
void DrawDirectorySignInFooter(PanelModel* model);
// The summary text for the first settings row (cut to fit maxWidth pixels
// with "..." when a measure is given); *warn 1 for the orange variant.
void FormatDirectorySummary(PanelModel* model, char* out, int size, float maxWidth, int* warn);

// A button of width units (secondary or primary colours); a disabled one
// never reports a click.
int AgentPageButton(const char* label, float width, bool disabled, bool primary = false);
