// hv_quote_context.h - RebuildWithQuoteContext: the sanitizer's output rebuilt from
// its recorded events with each reply unit kept, removed or kept as quoted context.
#pragma once

#include "mail/hv_html_buffers.h"
#include "mail/hv_mail_counters.h"
#include "mail/hv_reply_recorder.h"

#include <cstdint>

// Replays the recorded events with the units' states (0 keep, 1 remove, 2 context;
// above 2 counts as 0) and writes the rebuilt HTML into `out`. `firstPass` is the
// first pass's output; `maxDepth` its stack limit; `elementsLeft` what the element
// budget still allows; `contextBudget` the bytes of context text (0 or less: no
// budget). Counts units, removed and context units, context blocks and cuts.
void RebuildWithQuoteContext(const ReplyUnitRecorder& recorder, const HtmlBytes& firstPass, const unsigned char* states,
                             int32_t stateCount, int32_t contextBudget, int maxDepth, int32_t elementsLeft,
                             HtmlBytes* out, hvmail_rich_counters* counters);
