// hv_signin_audit.cpp - the capped audit lines of failed sign-ins.
#include "agent/hv_signin_audit.h"

#include <stdio.h>

#include <mutex>

#include "agent/hv_agent_text.h"
#include "web/hv_session_store.h"

namespace {

std::mutex g_lock;
int64_t g_windowStart = 0;  // seconds since 1601 of the window's first line; 0 none yet
int32_t g_written = 0;      // lines written in the window
uint64_t g_leftOut = 0;     // lines left out in the window

}  // namespace

void WriteSignInFailureLine(const char* action, const char* actor, const char* detail)
{
    int64_t now = (int64_t)(LocalFileTimeNow() / 10000000ull);
    char summary[160];
    summary[0] = 0;
    bool write = false, capped = false;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        if (g_windowStart == 0 || now - g_windowStart >= HV_SIGNIN_AUDIT_WINDOW_SECONDS || now < g_windowStart) {
            if (g_leftOut)
                snprintf(summary, sizeof summary, "%llu failed sign-in lines left out in the last %lld seconds",
                         (unsigned long long)g_leftOut, (long long)(now - g_windowStart));
            g_windowStart = now;
            g_written = 0;
            g_leftOut = 0;
        }
        if (g_written < HV_SIGNIN_AUDIT_LINES_PER_WINDOW) {
            write = true;
            capped = ++g_written == HV_SIGNIN_AUDIT_LINES_PER_WINDOW;
        } else {
            ++g_leftOut;
        }
    }
    if (summary[0]) WriteAuditLine("failed sign-in summary", "many sign-in attempts", summary);
    if (write) WriteAuditLine(action, actor, detail);
    if (capped) {
        char line[160];
        snprintf(line, sizeof line, "further failed sign-in lines within %d seconds are counted, not written",
                 (int)HV_SIGNIN_AUDIT_WINDOW_SECONDS);
        WriteAuditLine("failed sign-in summary", "many sign-in attempts", line);
    }
}

void ResetSignInFailureLines(void)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_windowStart = 0;
    g_written = 0;
    g_leftOut = 0;
}
