// hv_signin_audit.h - the audit lines of failed sign-ins and lockouts, with a
// process-wide cap: a flood of failed sign-ins from many addresses would
// otherwise write a line each and roll every earlier audit line out of the log.
// Past the cap the lines are counted, and a summary line says how many were
// left out once the window has passed.
#pragma once

#include <stdint.h>

enum {
    HV_SIGNIN_AUDIT_WINDOW_SECONDS = 600,
    HV_SIGNIN_AUDIT_LINES_PER_WINDOW = 100,
};

// WriteAuditLine for a failed sign-in or a lockout, within the cap.
void WriteSignInFailureLine(const char* action, const char* actor, const char* detail);
// Forgets the window and the count (tests).
void ResetSignInFailureLines(void);
