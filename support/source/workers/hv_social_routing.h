// hv_social_routing.h - which department a new social conversation goes to:
// keyword rules first, then (when the configuration allows) an AI hook, then
// the channel's default. The AI routing budget is per sweep.
#pragma once

#include <stdint.h>

#include "db/hv_row_types.h"

class SupportStore;
struct ServiceConfig;
struct TextBuffer;

// AI routing calls left in this sweep; each sweep sets 8.
constexpr int32_t kSocialRoutingBudget = 8;
void SetSocialRoutingBudget(int32_t calls);

// Comma-separated keywords (blanks and tabs trimmed, empty ones skipped), any
// occurring in text without regard to ASCII case: 1.
int MatchRouteKeywords(const char* keywords, const char* text);

// The department the AI hook names for the text, or 0 for the channel's
// default (off, stopped, budget used up, no hook, no answer, no match).
uint32_t RouteSocialMessageByAI(SupportStore* store, const ServiceConfig* config, const DeptRowList* departments,
                                const TextBuffer* text);

// The department for a new conversation (rules, AI, channel default, first
// active); 0 when no department is active. -1 when the departments or rules
// could not be read (the line is written).
int64_t PickSocialDepartment(SupportStore* store, const ServiceConfig* config, const SocialChannelRow* channel,
                             const TextBuffer* text);
