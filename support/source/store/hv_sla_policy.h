// hv_sla_policy.h - choosing a ticket's SLA policy from the department's
// policy rows (helvn_s_dept_sla) held in the store's configuration cache.
// Ticket creation and department transfer ask it; the SLA worker reuses it.
// Only cached lists are read: no statement runs.
#pragma once

#include <cstdint>

#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"

class SupportStore;

// What a policy row's matchcond asks of the ticket.
enum SlaMatchCondition : uint32_t {
    SlaMatchAlways = 1,
    SlaMatchEmailChannel = 2,
    SlaMatchWebChannel = 3,
    SlaMatchRequesterDomain = 4,
    SlaMatchCustomField = 5,
};

// The slalotid of the first active row of the department (displayorder, then
// deptslaid) whose policy is cached and active and whose condition the ticket
// meets; 0 when none applies.  email and cfields may be null.
uint32_t MatchSlaPolicy(SupportStore* store, uint32_t deptid, int32_t channeltype, const TextBuffer* email,
                        const QueryCFieldRowList* cfields);

// 1 when the ticket meets the row's condition, else 0.
int32_t SlaConditionMatches(const DeptSLARow* row, int32_t channeltype, const TextBuffer* email,
                            const QueryCFieldRowList* cfields);

// Case-blind (ASCII) match of a pattern with "?" (one byte) and "*" (any run)
// against a whole text; an empty or null pattern and a null text never match.
int32_t WildcardMatch(const char* pattern, const char* text);
