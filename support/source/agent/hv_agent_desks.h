// hv_agent_desks.h - the networks an agent signed in from lately. The lock on
// an agent's login from all addresses can be set by anyone who knows the
// login; the right password from a network where the agent signed in within
// the last 30 days still passes it, so a stranger cannot keep the agent out.
// An IPv6 address counts by its /64. A few networks per agent are kept, in
// memory only: after a restart the list starts empty. Called under the
// controller lock; times are seconds since 1970.
#pragma once

#include <stdint.h>

class CWGUIModelViewControllerHV_Solver;

enum {
    HV_AGENT_DESK_SECONDS = 30 * 24 * 3600
};

// True when the agent signed in from the address's network within 30 days.
bool IsAgentDeskLocked(CWGUIModelViewControllerHV_Solver* controller, uint64_t agentId, const char* address,
                       int64_t now);
// Records a sign-in from the address's network; the stalest place gives way.
void NoteAgentDeskLocked(CWGUIModelViewControllerHV_Solver* controller, uint64_t agentId, const char* address,
                         int64_t now);
