// hv_agent_gate.h - the agent controller's request gate: page id from the path,
// the session token from its carriers, the client fingerprint, the must-change
// rule and what a caller without a session gets.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct WebRequest;
class CWGUIModelViewControllerHV_Solver;

enum {
    HV_FINGERPRINT_AGENT_BYTES = 357,
    HV_FINGERPRINT_ADDRESS_BYTES = 32,
    HV_SESSION_TOKEN_LIMIT = 390,
};

// Whether the gate prints its request trace: only a console run has a console
// to print to (under systemd standard output is the journal).
void SetAgentTraceEnabled(bool enabled);
bool AgentTraceEnabled(void);

// The gate itself (what CWGUIModelViewControllerHV_Solver::ProcessInput runs). Always 0.
int ProcessAgentRequest(CWGUIModelViewControllerHV_Solver* controller, WebRequest* request);

// User-Agent (first 357 bytes) and client address (first 32) with no separator.
int ClientFingerprint(char* out, size_t size, const WebRequest* request);
bool PageNeedsSession(uint32_t page);
// Seconds left of a session started at start (LocalFileTimeNow units) with that limit.
int32_t SessionSecondsLeft(int32_t limit, uint64_t start);
// The session id a Cookie header carries in helvn_ses; 0 found, 1 none.
int FindSessionCookie(const char* cookie, char* out, size_t size);
// Whether the configuration asks for the session cookie (the default).
bool AgentCookieMode(const CWGUIModelViewControllerHV_Solver* controller);
