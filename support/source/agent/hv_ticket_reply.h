// hv_ticket_reply.h - page 39: an agent's reply or internal note posted from
// the composer, stored, delivered to the requester and answered with the
// ticket detail fragment and an outcome line.
#pragma once

#include <stdint.h>

struct WebRequest;

void HandleTicketReply(uint32_t pageId, WebRequest* request);
