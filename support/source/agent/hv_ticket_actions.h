// hv_ticket_actions.h - pages 40 (claim, assign, unassign) and 41 (status,
// priority, escalation, transfer, merge, split, link, unlink) of the ticket
// side panel; each answers the ticket detail fragment or a notice fragment.
#pragma once

#include <stdint.h>

struct WebRequest;

void HandleTicketAssign(uint32_t pageId, WebRequest* request);
void HandleTicketAction(uint32_t pageId, WebRequest* request);
