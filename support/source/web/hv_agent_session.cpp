// hv_agent_session.cpp - the agent session record and its store callbacks.
#include "web/hv_agent_session.h"

#include <string.h>

#include "web/hv_session_store.h"

void AgentSession::Init()
{
    // Clearing the whole record at once works because its members are plain numbers, char arrays
    // and pointers.
    memset(this, 0, sizeof *this);
    extensionsLeft = HV_SESSION_EXTENSIONS;
}

void CreateAgentSessionData(SessionStore* store, SessionNode* node)
{
    AgentSession* session = new AgentSession;
    session->Init();
    session->owner = store ? static_cast<CWGUIModelViewControllerHV_Solver*>(store->owner) : nullptr;
    node->data = session;
}

void DeleteSessionData(SessionStore* store, SessionNode* node)
{
    (void)store;
    // node->data is untyped, so this cast must match the type CreateAgentSessionData allocates.
    delete static_cast<AgentSession*>(node->data);
    node->data = nullptr;
}
