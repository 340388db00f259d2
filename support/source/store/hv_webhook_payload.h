// hv_webhook_payload.h - the JSON body queued for every webhook that takes an
// event: event name and code, time, the ticket's state and the actor.
#pragma once

#include <cstdint>

#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"

class SupportStore;

// Replaces out with the body.  Keys in a fixed order, no white space, texts
// escaped whole (never cut).  A failed buffer is left failed for the caller.
void BuildWebhookPayload(TextBuffer* out, SupportStore* store, int32_t code, const QueryRow* ticket, int64_t eventTime,
                         uint64_t agentId, const char* agentFirstName, const char* agentLastName,
                         const char* agentEmail, const char* requesterFirstName, const char* requesterLastName,
                         const char* requesterEmail);
