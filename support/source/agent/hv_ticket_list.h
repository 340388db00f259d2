// hv_ticket_list.h - the Tickets section: the queue rows of every ticket the
// agent may see (page 33) with the change signature the page script polls
// with, and the full-text search rows (page 50). Both answer table rows only.
#pragma once

#include <stdint.h>

#include <string>

#include "db/hv_row_types.h"

struct TextBuffer;
struct WebRequest;
class SupportStore;

void HandleTicketList(uint32_t pageId, WebRequest* request);
void HandleTicketSearch(uint32_t pageId, WebRequest* request);

// One table row. requester (may be null) names the ticket's requester in the
// third cell and the search key.
void om_append_queue_row(TextBuffer* out, SupportStore* store, const QueryRow* ticket, uint64_t agentId,
                         const SLAStateRow* sla, int64_t now, const AskerRow* requester);
void om_sla_chip(TextBuffer* out, int64_t due, int64_t now);
// The earliest pending deadline, 0 for none or a resolved ticket.
int64_t TicketSlaDue(const SLAStateRow* sla, int resolved);
// The first row of the ticket in list order, or none.
const SLAStateRow* FindSlaStateOfTicket(const SLAStateRowList* list, uint64_t qid);
void SendTicketListAnswer(WebRequest* request, int status, const char* body, int length, const std::string& sig,
                          int64_t now);

// The rows of page 33 into body (emptied first); the number of visible tickets,
// or -1 when the tickets could not be read. Clears sig when a part of the
// answer could not be read.
int BuildTicketList(SupportStore* store, uint64_t agentId, int64_t now, TextBuffer* body, std::string* sig);

// The parts of the list signature: the table summary ("%llu.%lld.%llu.%llu")
// with one retry; 0 read, -1 failed.
int ReadTicketTableSummary(SupportStore* store, std::string* summary);
// FNV-1a over the agent's cached permission rows (active or not).
uint32_t HashAgentPermissions(SupportStore* store, uint64_t agentId);
// The whole signature, empty when a part could not be read.
std::string MakeTicketListSignature(SupportStore* store, uint64_t agentId);
