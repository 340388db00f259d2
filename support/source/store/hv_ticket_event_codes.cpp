// hv_ticket_event_codes.cpp - the one table of ticket event codes.
#include "store/hv_ticket_event_codes.h"

namespace {

// Answers questions about a ticket event code by finding its row in one constant table and
// returning one column of it. The public functions share that lookup and keep no state, so they
// can be called in any order. A code without a row gets a fallback row instead of an error, so
// callers need no check for a missing result.
enum EventSide : int32_t {
    SideByAgentId = 0,  // agent's side when the event names an agent, else the requester's
    SideRequester = 1,
    SideAgent = 2,
    SideSystem = 3,
};

struct EventInfo {
    int32_t code;
    const char* auditWords;
    const char* webhookName;
    // Zero makes RecordEventSteps skip both the payload and the delivery queue.
    uint32_t bit;
    int32_t side;
};

// The four SLA rows share one mask bit, so a webhook takes all of them or none and tells them
// apart by name.
const EventInfo kEvents[] = {
    {100, "ticket created", "ticket.created", WebhookEventCreated, SideByAgentId},
    {200, "requester replied", "ticket.asker_reply", WebhookEventRequesterReply, SideRequester},
    {250, "requester replied (via mail)", "ticket.event", 0, SideRequester},
    {280, "rating submitted", "ticket.rated", WebhookEventRated, SideRequester},
    {300, "agent replied", "ticket.agent_reply", WebhookEventAgentReply, SideByAgentId},
    {350, "internal note added", "ticket.event", 0, SideByAgentId},
    {400, "status changed", "ticket.status_changed", WebhookEventStatusChanged, SideByAgentId},
    {500, "assignment changed", "ticket.assigned", WebhookEventAssigned, SideAgent},
    {600, "priority changed", "ticket.event", 0, SideByAgentId},
    {650, "escalation changed", "ticket.event", 0, SideByAgentId},
    {700, "department transferred", "ticket.event", 0, SideByAgentId},
    {710, "ticket merged in", "ticket.event", 0, SideByAgentId},
    {720, "split off another ticket", "ticket.event", 0, SideByAgentId},
    {730, "added to a link tag", "ticket.event", 0, SideByAgentId},
    {740, "removed from a link tag", "ticket.event", 0, SideByAgentId},
    {800, "SLA violation recorded", "ticket.sla_breach_first_response", WebhookEventSlaBreach, SideSystem},
    {810, "SLA violation recorded", "ticket.sla_breach_next_response", WebhookEventSlaBreach, SideSystem},
    {820, "SLA violation recorded", "ticket.sla_breach_update", WebhookEventSlaBreach, SideSystem},
    {850, "SLA violation recorded", "ticket.sla_breach_resolution", WebhookEventSlaBreach, SideSystem},
};

const EventInfo kUnknownEvent = {0, "ticket event", "ticket.event", 0, SideByAgentId};

const EventInfo& FindEvent(int32_t code)
{
    // The first match wins, so a second row with the same code would never be reached.
    for (const EventInfo& e : kEvents)
        if (e.code == code) return e;
    return kUnknownEvent;
}

}  // namespace

const char* TicketEventName(int32_t code)
{
    return FindEvent(code).webhookName;
}

uint32_t WebhookEventBitOf(int32_t code)
{
    return FindEvent(code).bit;
}

int32_t IsSlaBreachEvent(int32_t code)
{
    // Decided by side, not by code range: a new SideSystem row would also make RecordEventSteps
    // queue an agent notification.
    return FindEvent(code).side == SideSystem ? 1 : 0;
}

const char* TicketEventAuditWords(int32_t code)
{
    return FindEvent(code).auditWords;
}

int32_t TicketEventActorOf(int32_t code, uint64_t agentId)
{
    switch (FindEvent(code).side) {
    case SideSystem: return TicketEventActorSystem;
    case SideAgent: return TicketEventActorAgent;
    case SideRequester: return TicketEventActorRequester;
    // Code 300 with agent id 7 gives the agent, with 0 the requester; code 500 gives the agent
    // even with 0.
    default: return agentId != 0 ? TicketEventActorAgent : TicketEventActorRequester;
    }
}
