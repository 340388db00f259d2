// hv_signin_attempts.h - the agent controller's counts of sign-in attempts.
// Five attempts from one name and address within 900 seconds lock that pair
// for 900 seconds. Twenty attempts at one agent's login within 900 seconds,
// from any addresses, lock the agent's sign-in for 900 seconds, so guesses
// spread over many addresses stop too; that lock ends by itself, since anyone
// who knows a login can set it, and the right password from a network where
// the agent signed in lately passes it (agent/hv_agent_desks.h). A lock is
// never given up to make room: a table full of locks grows up to a bound. The
// counts live in the controller and are touched under its lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

class CWGUIModelViewControllerHV_Solver;

enum {
    HV_SIGNIN_WINDOW_SECONDS = 900,
    HV_SIGNIN_LOCK_COUNT = 5,
    HV_SIGNIN_ACCOUNT_LOCK_COUNT = 20,
    HV_SIGNIN_ACCOUNT_LOCK_SECONDS = 900,
};

// "<name in small letters>|<address>" cut to 191 bytes.
void BuildSignInKey(char out[192], const char* typedName, const char* address);
// True when the attempt may go on, false while the key or the agent is locked out.
bool CountSignInAttempt(CWGUIModelViewControllerHV_Solver* controller, const char* typedName, const char* address);
// The same at a given time (seconds since 1970).
bool CountSignInAttemptAt(CWGUIModelViewControllerHV_Solver* controller, const char* typedName, const char* address,
                          int64_t now);
// After a successful sign-in: empties the key's slot and the agent's count
// (a lock from all addresses stays its time) and notes the agent's network.
void ClearSignInAttempts(CWGUIModelViewControllerHV_Solver* controller, const char* typedName, const char* address);
void ClearSignInAttemptsAt(CWGUIModelViewControllerHV_Solver* controller, const char* typedName, const char* address,
                           int64_t now);
