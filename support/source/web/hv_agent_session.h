// hv_agent_session.h - AgentSession, one signed-in agent as the agent
// controller's session store keeps it, and the store callbacks that make and
// delete it. Each request works on its own copy; changes that must last are made
// on the stored record under the controller lock.
#pragma once

#include <stdint.h>

struct SessionStore;
struct SessionNode;
class CWGUIModelViewControllerHV_Solver;

enum {
    HV_SESSION_TEXT_ROOM = 391,  // 390 bytes and a NUL
    HV_SESSION_EXTENSIONS = 10,
};

struct AgentSession {
    char fingerprint[HV_SESSION_TEXT_ROOM];  // User-Agent and client address
    char sessionId[HV_SESSION_TEXT_ROOM];
    uint64_t agentId;  // sid
    char firstName[HV_SESSION_TEXT_ROOM];
    char lastName[HV_SESSION_TEXT_ROOM];
    char loginName[HV_SESSION_TEXT_ROOM];
    uint32_t mustChangePassword;
    uint64_t startTime;  // LocalFileTimeNow of the sign-in or the last extension
    int32_t extensionsLeft;
    CWGUIModelViewControllerHV_Solver* owner;
    // A digest of the agent's stored password when the session began (or when
    // this session changed it): another value in the row ends the session.
    uint64_t passwordStamp;
    // The stamp of the new password while this session is changing it.
    uint64_t pendingPasswordStamp;

    // Empty texts, zero numbers, ten extensions left.
    void Init();
};

// The agent store's callbacks: a new initialised record for a new token; the
// record deleted and the node's data cleared when the token goes.
void CreateAgentSessionData(SessionStore* store, SessionNode* node);
void DeleteSessionData(SessionStore* store, SessionNode* node);
