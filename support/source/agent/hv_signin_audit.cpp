// hv_signin_audit.cpp - the capped audit lines of failed sign-ins.
#include "agent/hv_signin_audit.h"

#include <stdio.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/hv_agent_text.h"
#include "web/hv_session_store.h"

namespace {

// Failed sign-ins against one agent in the window. Only real agents get an
// entry, so the map is as small as the agent list.
struct AgentTally {
    // Each failure adds one here and one to either written or leftOut, so failures is always their
    // sum. Lockout lines are not counted.
    uint32_t failures = 0;
    uint32_t written = 0;
    uint32_t leftOut = 0;
};

// Owns copies of its text, so lines gathered under g_lock can be written after it is released.
struct PendingLine {
    std::string action, actor, detail;
};

const char kSummary[] = "failed sign-in summary";
const char kManyAttempts[] = "many sign-in attempts";

// Guards the window counters below. It is not held while audit lines are written.
std::mutex g_lock;
int64_t g_windowStart = 0;  // seconds since 1970 of the window's first line; 0 none yet
int32_t g_written = 0;      // capped lines written in the window
uint64_t g_leftOut = 0;     // lines left out in the window
std::map<std::string, AgentTally> g_agents;

std::string AgentCountText(const AgentTally& tally, int64_t seconds)
{
    char text[200];
    snprintf(text, sizeof text,
             "%u failed sign-in attempts against this agent in the last %lld seconds, %u of "
             "them not written",
             tally.failures, (long long)seconds, tally.leftOut);
    return text;
}

// Under g_lock: when the window's time is up, its summary lines go into out
// and the next line starts a new window.
void CloseWindowIfDue(int64_t now, std::vector<PendingLine>* out)
{
    if (g_windowStart == 0) return;
    // A clock set back also closes the window, which would otherwise stay open until the time
    // caught up again.
    if (now - g_windowStart < HV_SIGNIN_AUDIT_WINDOW_SECONDS && now >= g_windowStart) return;
    int64_t seconds = now - g_windowStart;
    if (g_leftOut) {
        char text[160];
        snprintf(text, sizeof text, "%llu failed sign-in lines left out in the last %lld seconds",
                 (unsigned long long)g_leftOut, (long long)seconds);
        out->push_back({kSummary, kManyAttempts, text});
    }
    // Agents whose failures were all written get no summary line.
    for (const auto& entry : g_agents)
        if (entry.second.leftOut) out->push_back({kSummary, entry.first, AgentCountText(entry.second, seconds)});
    // Cleared only after the summary texts are built from these values. A start of 0 lets
    // OpenWindowIfNone begin the next window.
    g_windowStart = 0;
    g_written = 0;
    g_leftOut = 0;
    g_agents.clear();
}

void OpenWindowIfNone(int64_t now)
{
    if (g_windowStart == 0) g_windowStart = now;
}

void WriteAll(const std::vector<PendingLine>& lines)
{
    for (const PendingLine& l : lines) WriteAuditLine(l.action.c_str(), l.actor.c_str(), l.detail.c_str());
}

}  // namespace

void WriteSignInFailureLine(const char* action, const char* actor, const char* detail, const char* agent, int64_t now)
{
    std::vector<PendingLine> lines;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        // Closing comes before opening, so a line that arrives after the window's end is counted
        // in a new window and not in the old one.
        CloseWindowIfDue(now, &lines);
        OpenWindowIfNone(now);
        // Without an agent the line counts only toward the window's totals.
        AgentTally* tally = agent ? &g_agents[agent] : nullptr;
        if (tally) tally->failures++;
        if (g_written < HV_SIGNIN_AUDIT_LINES_PER_WINDOW) {
            lines.push_back({action, actor, detail});
            if (tally) tally->written++;
            // The line that reaches the cap brings this notice with it. g_written stops growing
            // there, so the notice appears once per window.
            if (++g_written == HV_SIGNIN_AUDIT_LINES_PER_WINDOW) {
                char text[160];
                snprintf(text, sizeof text, "further failed sign-in lines within %d seconds are counted, not written",
                         (int)HV_SIGNIN_AUDIT_WINDOW_SECONDS);
                lines.push_back({kSummary, kManyAttempts, text});
            }
        } else if (tally && tally->written == 0) {
            // Past the cap, an agent's first failure is still written, so a flood of other names
            // cannot hide it. With three such failures, one line is written and the summary
            // reports 3 attempts, 2 of them not written.
            lines.push_back({action, actor, detail});
            tally->written++;
        } else {
            ++g_leftOut;
            if (tally) tally->leftOut++;
        }
    }
    WriteAll(lines);
}

// Lockout lines pass the cap and do not use it up. The agent must not be null, as it becomes a map
// key.
void WriteAgentLockoutLine(const char* actor, const char* detail, const char* agent, int64_t now)
{
    std::vector<PendingLine> lines;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        CloseWindowIfDue(now, &lines);
        OpenWindowIfNone(now);
        lines.push_back({"login lockout", actor, detail});
        auto found = g_agents.find(agent);
        // The tally is kept, so the summary at the window's end covers these failures again.
        if (found != g_agents.end() && found->second.leftOut)
            lines.push_back({kSummary, agent, AgentCountText(found->second, now - g_windowStart)});
    }
    WriteAll(lines);
}

// Otherwise a window is closed only by the next failure or lockout line, and its summary would
// wait until then.
void WriteDueSignInSummary(int64_t now)
{
    std::vector<PendingLine> lines;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        CloseWindowIfDue(now, &lines);
    }
    WriteAll(lines);
}

int64_t SignInSecondsNow(void)
{
    // Turns 100-ns units into seconds, then takes off the 11,644,473,600 seconds between 1601 and
    // 1970.
    return (int64_t)(LocalFileTimeNow() / 10000000ull) - 11644473600ll;
}

// Drops the open window's counts without writing its summary lines.
void ResetSignInFailureLines(void)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_windowStart = 0;
    g_written = 0;
    g_leftOut = 0;
    g_agents.clear();
}
