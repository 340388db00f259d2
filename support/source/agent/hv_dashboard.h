// hv_dashboard.h - "My dashboard" (page 48): what needs the agent now, what
// changed lately and how the day goes, built fresh on every request.
#pragma once

#include <stdint.h>

struct AgentSession;
struct TextBuffer;
struct WebRequest;
class SupportStore;

void HandleDashboard(uint32_t pageId, WebRequest* request);
// Local midnight daysBack calendar days before the local date of now (the
// week and window starts of the page); now minus whole days when the local
// time cannot be had.
int64_t LocalMidnightDaysBack(int64_t now, int daysBack);
// The fragment for the session's agent at now, appended to out.
void BuildDashboard(SupportStore* store, const AgentSession* session, int64_t now, TextBuffer* out);
