// hv_ticket_events.h - the ticket event pipeline's free functions; the
// recorder itself and the event reads are SupportStore methods
// (SupportStore::RecordTicketEvent in db/hv_support_store.h).
#pragma once

#include <cstdint>

#include "db/hv_dbu.h"
#include "db/hv_row_types.h"

// Agent notifications keep at most this many bytes of the subject.
inline constexpr int32_t kNotifySubjectLimit = 990;

// Empties out, then reads the ticket's custom-field values in display order.
// Row count, or -1 with out empty.
int32_t SelectTicketCustomFields(CDBU* connection, QueryCFieldRowList* out, uint64_t qid);
