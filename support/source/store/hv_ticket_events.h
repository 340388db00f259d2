// hv_ticket_events.h - the ticket event pipeline's free functions; the
// recorder itself and the event reads are SupportStore methods
// (SupportStore::RecordTicketEvent in db/hv_support_store.h).
#pragma once

#include <cstdint>

#include "db/hv_dbu.h"
#include "db/hv_row_types.h"

class SupportStore;

// Agent notifications keep at most this many bytes of the subject.
inline constexpr int32_t kNotifySubjectLimit = 990;

// Empties out, then reads the ticket's custom-field values in display order.
// Row count, or -1 with out empty.
int32_t SelectTicketCustomFields(CDBU* connection, QueryCFieldRowList* out, uint64_t qid);

// For a caller holding a transaction on the store's connection: the event row,
// its webhook deliveries and its notification, as RecordTicketEvent makes
// them, stopping at the first failed step. 1 when every one was stored, -1
// when any was not (the caller rolls back). Nothing is re-checked and no line
// is written. *eventId, when given, takes the event row's id (0 when none).
int32_t RecordTicketEventInTransaction(SupportStore* store, int32_t code, const QueryRow* ticket, int64_t eventTime,
                                       uint64_t agentId, const char* agentFirstName, const char* agentLastName,
                                       const char* agentEmail, uint64_t actingAgentId, uint64_t* eventId = nullptr);

// For a caller holding a transaction that a crash or the database may still
// take back: the event as RecordTicketEvent records it (a failed queue row is
// named in its line and does not fail the event; 1 when the event row was
// stored), without its AUDIT ticket line, which the caller writes
// (WriteTicketAuditLine) once the event is kept.
int32_t RecordTicketEventAuditLater(SupportStore* store, int32_t code, const QueryRow* ticket, int64_t eventTime,
                                    uint64_t agentId, const char* agentFirstName, const char* agentLastName,
                                    const char* agentEmail, const char* requesterFirstName,
                                    const char* requesterLastName, const char* requesterEmail, uint64_t actingAgentId);

// The AUDIT ticket line of such an event, written once the transaction
// committed (the requester's texts are read again).
void WriteCommittedEventAuditLine(SupportStore* store, int32_t code, const QueryRow* ticket, uint64_t agentId,
                                  const char* agentFirstName, const char* agentLastName, const char* agentEmail);
