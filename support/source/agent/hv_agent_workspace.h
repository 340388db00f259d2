// hv_agent_workspace.h - the start-up call that puts the agent workspace in
// front of the agent controller: its request gate and its pages.
#pragma once

// Installs the gate and the page handlers; consoleTrace: a console run, whose
// gate prints the request trace.
void InstallAgentWorkspace(bool consoleTrace);
