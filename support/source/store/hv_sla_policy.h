// hv_sla_policy.h - choosing a ticket's SLA policy: the first active row of
// the department's policy list (lowest displayorder, then deptslaid) whose
// policy is cached and active and whose condition the ticket meets. Ticket
// creation and department moves call it; it reads only the store's cached
// department-policy and policy lists.
#pragma once

#include <stdint.h>

#include "db/hv_row_types.h"

class SupportStore;

// matchcond of a department's policy row; any other value never matches.
enum SlaMatchCondition {
    kSlaMatchAlways = 1,
    kSlaMatchEmailChannel = 2,    // the ticket arrived by e-mail (ChannelKind 2)
    kSlaMatchWebFormChannel = 3,  // the ticket arrived through the web form (ChannelKind 1)
    kSlaMatchRequesterAddress = 4,
    kSlaMatchCustomField = 5,
};

// The slalotid of the chosen policy, or 0 (no SLA). channelKind is the
// ticket's ChannelKind; requesterEmail may be empty or none, fields none.
uint32_t MatchSlaPolicy(SupportStore* store, uint32_t deptid, int32_t channelKind, const char* requesterEmail,
                        const QueryCFieldRowList* fields);
// 1 when the ticket meets the row's condition, else 0.
int32_t SlaConditionMatches(const DeptSLARow* row, int32_t channelKind, const char* requesterEmail,
                            const QueryCFieldRowList* fields);
// ASCII case-blind match where "?" is any one byte and "*" any run of bytes;
// 0 for an empty or absent pattern or an absent text.
int32_t WildcardMatch(const char* pattern, const char* text);
