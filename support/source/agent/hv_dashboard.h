// hv_dashboard.h - "My dashboard" (page 48): what needs the agent now, what
// changed lately and how the day goes, built fresh on every request.
#pragma once

#include <stdint.h>

struct AgentSession;
struct QueryRow;
struct SLAStateRow;
struct TextBuffer;
struct WebRequest;
class SupportStore;

// When a ticket is due for the agent: seconds until then, 0 or less when overdue.
struct TicketDue {
    int32_t waitingOnMe;
    int32_t hasDue;
    int64_t seconds;
};

void HandleDashboard(uint32_t pageId, WebRequest* request);
// Local midnight daysBack calendar days before the local date of now (the
// week and window starts of the page); now minus whole days when the local
// time cannot be had.
int64_t LocalMidnightDaysBack(int64_t now, int daysBack);
// The fragment for the session's agent at now, appended to out.
void BuildDashboard(SupportStore* store, const AgentSession* session, int64_t now, TextBuffer* out);
// The ticket's due at now from its SLA state (none: 4 hours after its last
// update while it waits on the agent).
TicketDue ComputeTicketDue(const QueryRow* ticket, int bucket, int64_t now, const SLAStateRow* sla);
// The rank of a ticket in "Needs attention now": lateness, escalation, a
// recent reopen and the weight of its priority.
int AttentionScore(const QueryRow* ticket, SupportStore* store, const TicketDue& due, int reopened);
