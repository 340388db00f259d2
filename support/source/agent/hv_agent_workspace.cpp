// hv_agent_workspace.cpp - installs the agent workspace at start.
#include "agent/hv_agent_workspace.h"

#include "agent/hv_agent_gate.h"
#include "agent/hv_mail_screening_page.h"
#include "agent/hv_report_pages.h"
#include "agent/hv_session_pages.h"
#include "web/hv_page_controllers.h"

void InstallAgentWorkspace(bool consoleTrace)
{
    SetAgentTraceEnabled(consoleTrace);
    InstallSessionPages();
    InstallReportPages();
    InstallMailScreeningPage();
    SetAgentRequestGate(ProcessAgentRequest);
}
