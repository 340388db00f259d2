// hv_session_standing.h - whether a session's agent still stands: the agent's
// row exists, is active, and holds the password the session began with. The
// control panel deactivates agents and sets passwords in another process, so
// the gate reads the row itself, at most a few seconds old, and a session
// whose agent no longer stands is ended and answered as no session.
#pragma once

#include <stdint.h>

struct AgentSession;
class CWGUIModelViewControllerHV_Solver;

// How old a read of the agent's row may be before the gate reads it again.
constexpr uint64_t kAgentStandingMaxAge = 2ull * 10000000ull;  // 100-ns units

// A digest of a stored password value (never the value itself).
uint64_t PasswordStamp(const char* stored);
// True when the session's agent still stands. Otherwise the stored session is
// ended (a read failure keeps it: a database outage signs nobody out).
bool AgentSessionStands(CWGUIModelViewControllerHV_Solver* controller, const AgentSession& copy);
// Records a row just read or written (sign-in, password change). Called under
// the controller lock.
void NoteAgentStandingLocked(CWGUIModelViewControllerHV_Solver* controller, uint64_t agentId, bool active,
                             uint64_t passwordStamp);
// Ends every stored session of the agent but the one with keepId (may be
// empty). Called under the controller lock.
void EndAgentSessionsLocked(CWGUIModelViewControllerHV_Solver* controller, uint64_t agentId, const char* keepId);
