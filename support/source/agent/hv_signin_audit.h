// hv_signin_audit.h - the audit lines of failed sign-ins and lockouts, with a
// process-wide cap: a flood of failed sign-ins from many addresses would
// otherwise write a line each and roll every earlier audit line out of the log.
// The cap holds for lines about names no agent has. A real agent's lockout is
// always written, and so is its first failed sign-in of a window, so that a
// flood of made-up names never hides an attack on an agent. Past the cap the
// lines are counted, and when the window ends summary lines say how many were
// left out, in all and per agent. Times are seconds since 1970.
#pragma once

#include <stdint.h>

enum {
    HV_SIGNIN_AUDIT_WINDOW_SECONDS = 600,
    HV_SIGNIN_AUDIT_LINES_PER_WINDOW = 100,
};

// WriteAuditLine for a failed sign-in or an unknown name's lockout. agent is
// the login of the real agent the line is about, or null for an unknown name;
// a line about an agent is written within the cap, or past it when it is the
// agent's first of the window.
void WriteSignInFailureLine(const char* action, const char* actor, const char* detail, const char* agent, int64_t now);
// A real agent's lockout line, always written; when some of that agent's lines
// were left out in the window, a line with the count of its failures follows.
void WriteAgentLockoutLine(const char* actor, const char* detail, const char* agent, int64_t now);
// Ends the window once its time has passed, writing its summary lines even
// when no further failure comes; called now and then by the service.
void WriteDueSignInSummary(int64_t now);
// The sign-in clock: LocalFileTimeNow as seconds since 1970.
int64_t SignInSecondsNow(void);
// Forgets the window and the counts (tests).
void ResetSignInFailureLines(void);
