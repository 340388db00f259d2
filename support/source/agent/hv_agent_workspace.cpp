// hv_agent_workspace.cpp - installs the agent workspace at start.
#include "agent/hv_agent_workspace.h"

#include "agent/hv_agent_gate.h"
#include "agent/hv_ai_pages.h"
#include "agent/hv_attachment_download.h"
#include "agent/hv_chat_console.h"
#include "agent/hv_dashboard.h"
#include "agent/hv_kb_pages.h"
#include "agent/hv_mail_screening_page.h"
#include "agent/hv_markdown_preview.h"
#include "agent/hv_predefined_pages.h"
#include "agent/hv_report_pages.h"
#include "agent/hv_session_pages.h"
#include "agent/hv_ticket_actions.h"
#include "agent/hv_ticket_detail.h"
#include "agent/hv_ticket_list.h"
#include "agent/hv_ticket_reply.h"
#include "web/hv_page_controllers.h"
#include "web/hv_page_dispatch.h"

// Connects page numbers to their handlers when the program starts, partly here and partly through
// the install functions of single page groups. A handler runs for the number it is registered
// under, so the numbers must match those the requests carry. The trace switch is set first and the
// request gate last.
void InstallAgentWorkspace(bool consoleTrace)
{
    SetAgentTraceEnabled(consoleTrace);
    InstallSessionPages();
    SetPageHandler(33, HandleTicketList);
    SetPageHandler(50, HandleTicketSearch);
    SetPageHandler(57, HandleAgentAttachmentDownload);
    SetPageHandler(47, HandleMarkdownPreview);
    SetPageHandler(38, HandleTicketDetail);
    SetPageHandler(48, HandleDashboard);
    SetPageHandler(39, HandleTicketReply);
    SetPageHandler(40, HandleTicketAssign);
    SetPageHandler(41, HandleTicketAction);
    InstallReportPages();
    InstallKnowledgeBasePages();
    InstallMailScreeningPage();
    SetPageHandler(58, HandlePredefinedRepliesPanel);
    SetPageHandler(59, HandleSavePredefinedReply);
    InstallAIPages();
    SetPageHandler(46, HandleAgentChat);
    // Set after the pages, so that by the time ProcessAgentRequest receives a request the handlers
    // above are in place.
    SetAgentRequestGate(ProcessAgentRequest);
}
