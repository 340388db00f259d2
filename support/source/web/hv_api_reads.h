// hv_api_reads.h - the two list reads the REST API writes itself: the newest
// unmerged tickets and one page of the ticket event stream. Each statement is
// built per dialect (TOP on SQL Server, LIMIT elsewhere) with every value
// bound, and read with the select retry rule.
#pragma once

#include <stdint.h>

#include "db/hv_row_types.h"

class SupportStore;
struct TextBuffer;

// Rows of one ticket list and one event page.
inline constexpr int32_t kApiTicketListRows = 100;
inline constexpr int32_t kApiEventPageRows = 500;

// The newest unmerged tickets by last update (at most rows).
void BuildApiTicketListSql(TextBuffer* out, int32_t backEnd, int32_t rows);
// One event page ordered by qeid: after an event id when afterQeid is set
// (one bound value), else from a time on (one bound value).
void BuildApiEventPageSql(TextBuffer* out, int32_t backEnd, int32_t rows, bool afterEvent);

// Row count, or -1 with out empty.
int32_t ReadApiTicketList(SupportStore* store, QueryRowList* out);
// Events after the cursor: qeid > afterQeid when afterQeid is not 0, else
// adddate >= since; row count, or -1 with out empty.
int32_t ReadApiEventPage(SupportStore* store, int64_t since, uint64_t afterQeid, QueryEventRowList* out);
