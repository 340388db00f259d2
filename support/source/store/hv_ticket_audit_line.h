// hv_ticket_audit_line.h - the AUDIT ticket line every recorded event writes to
// the service log: ticket, what happened, who did it, and a detail by code.
#pragma once

#include <cstdint>

#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"

class SupportStore;

// Builds the line into out (replaced).  Texts may be null (empty).  The store
// (may be null) gives the cached status and priority names.
void BuildTicketAuditLine(TextBuffer* out, SupportStore* store, int32_t code, const QueryRow* ticket, uint64_t agentId,
                          const char* agentFirstName, const char* agentLastName, const char* agentEmail,
                          const char* requesterFirstName, const char* requesterLastName, const char* requesterEmail);

// Builds the line and hands it to the LogSink when one is set.
void WriteTicketAuditLine(SupportStore* store, int32_t code, const QueryRow* ticket, uint64_t agentId,
                          const char* agentFirstName, const char* agentLastName, const char* agentEmail,
                          const char* requesterFirstName, const char* requesterLastName, const char* requesterEmail);
