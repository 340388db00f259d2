// hv_agent_signin.h - signing an agent in (stored password or the directory),
// and the agent's own password change. Database, directory and hashing work
// runs without the controller lock; the cache and the sessions are touched
// under it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

struct AgentSession;
class CWGUIModelViewControllerHV_Solver;

enum {
    HV_SIGNIN_DB_UNAVAILABLE = 2,
    HV_PASSWORD_MIN_LENGTH = 8,
};

// 1 signed in (a new session in the store, its copy in *out); 0 otherwise, with
// *code 2 when the agent's row could not be read from the database.
int SignInAgent(CWGUIModelViewControllerHV_Solver* controller, const char* typedName, const char* password,
                const char* fingerprint, AgentSession* out, int* code);
// 0 changed; 1 wrong current password; 2 directory agent; 3 any other failure.
int SetAgentPassword(CWGUIModelViewControllerHV_Solver* controller, uint64_t agentId, const char* sessionId,
                     const char* currentPassword, const char* newPassword);
// 1 when the name is an agent's login (case ignored), 2 when it is an agent's
// directory name; the agent's login in *login. 0 for neither.
int FindAgentLoginForName(CWGUIModelViewControllerHV_Solver* controller, const char* typedName, std::string* login);
// Who an audit line names for a typed name: the agent's login, its login
// "(typed as its directory name)", or "an unknown name (N characters)". The
// login goes into login (empty for an unknown name).
void DescribeTypedName(CWGUIModelViewControllerHV_Solver* controller, const char* typedName, char* out, size_t size,
                       std::string* login);
// The name an agent binds with: its login when it holds "@", else login "@" suffix.
std::string DirectoryNameOf(const std::string& login, const std::string& suffix);
