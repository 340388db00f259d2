// hv_ticket_event_codes.h - the ticket event vocabulary: codes, the words of
// the AUDIT ticket line, webhook event names and webhook mask bits, all read
// from one table, and the rule that tells whose side an event is told from.
#pragma once

#include <cstdint>

enum TicketEventCode : int32_t {
    TicketEventCreated = 100,
    TicketEventRequesterReplied = 200,
    TicketEventRequesterMailReply = 250,
    TicketEventRated = 280,
    TicketEventAgentReplied = 300,
    TicketEventNoteAdded = 350,
    TicketEventStatusChanged = 400,
    TicketEventAssigned = 500,
    TicketEventPriorityChanged = 600,
    TicketEventEscalationChanged = 650,
    TicketEventDeptTransferred = 700,
    TicketEventMergedIn = 710,
    TicketEventSplitOff = 720,
    TicketEventLinked = 730,
    TicketEventUnlinked = 740,
    TicketEventSlaFirstResponse = 800,
    TicketEventSlaNextResponse = 810,
    TicketEventSlaStatusUpdate = 820,
    TicketEventSlaResolution = 850,
};

// Bits of a webhook's event mask.
enum WebhookEventBit : uint32_t {
    WebhookEventCreated = 1,
    WebhookEventAgentReply = 2,
    WebhookEventRequesterReply = 4,
    WebhookEventStatusChanged = 8,
    WebhookEventAssigned = 16,
    WebhookEventRated = 32,
    WebhookEventSlaBreach = 64,
};

// Whose side an event is told from, in the audit line and the webhook body.
enum TicketEventActor : int32_t {
    TicketEventActorRequester = 1,
    TicketEventActorAgent = 2,
    TicketEventActorSystem = 3,  // the SLA monitor
};

// The webhook event name; "ticket.event" for codes without their own.
const char* TicketEventName(int32_t code);
// The code's mask bit, or 0 when the code never reaches a webhook.
uint32_t WebhookEventBitOf(int32_t code);
// 1 for the four SLA breach codes, else 0.
int32_t IsSlaBreachEvent(int32_t code);
// The words of the AUDIT ticket line ("ticket event" for unknown codes).
const char* TicketEventAuditWords(int32_t code);
// The side of an event with this code and event agent id.
int32_t TicketEventActorOf(int32_t code, uint64_t agentId);
