// hv_requester_status.h - how a requester sees a ticket's status: four plain
// classes instead of the help desk's own status names, as a badge and as one
// line that says whether anything is expected of the requester.
#pragma once

#include <stdint.h>

#include "db/hv_row_types.h"
#include "portal/hv_portal_ticket_view.h"  // ClassifyRequesterStatus

struct TextBuffer;

// <span class="sv-badge sv-badge--..."> with the class's text; a status id not
// in the list reads "In progress".
void AppendStatusBadge(TextBuffer* out, const StatusRowList* statuses, uint32_t statusid);
// The state line of the ticket's class, with its last update date.
void AppendStateLine(TextBuffer* out, const StatusRowList* statuses, const QueryRow* ticket);
