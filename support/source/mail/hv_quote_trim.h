// hv_quote_trim.h - quoted-reply detection and trimming for requester replies.
//
// A reply is cut into units (lines of a plain-text body, blocks of an HTML body). Each
// unit is judged by marker lines (reply headers, our own footer, "Sent from my "), by
// ">" quoting and by five-word shingles shared with the ticket's earlier texts; the
// plan then removes quoted regions and keeps short quoted context between answers.
// All working state is per call.
#pragma once

#include "db/hv_row_types.h"
#include "mail/hv_mail_counters.h"

#include <cstdint>

struct TextBuffer;

constexpr int32_t HVMAIL_PRIOR_MAX_BYTES = 1048576;
constexpr int32_t HVMAIL_PRIOR_MAX_COUNT = 12;
constexpr int32_t HVMAIL_QUOTE_LINES_MAX = 65536;
constexpr int32_t HVMAIL_QUOTE_CONTEXT_BYTES = 600;

struct hvmail_quote_unit {
    int32_t words;
    int32_t matched;     // words lying in a shingle also found in a prior text
    int32_t angled;      // quoted with ">" (HTML: inside a cited blockquote)
    int32_t marker;      // the unit is a marker line
    int32_t continues;   // a matched shingle runs on into the next unit
    int32_t strength;    // 0 none, 1 structural, 2 textual and confirmed
    int32_t unit_class;  // 0 none, 1 reply header, 2 footer or banner
    int32_t kind;        // marker kind 1 to 9
    int32_t firstmatch;
    int32_t lastmatch;
    int32_t partial;  // a known prefix or suffix with new words added
};

// Trims a plain-text reply into `out`. Returns the number of removed lines, or -1
// (out empty) when memory ran out.
int hvmail_trim_text_quotes(const char* text, const TextItemList* priors, TextBuffer* out, hvmail_counters* counters);

// Plans actions for an HTML reply. Returns the number of units with an action and
// hands back *actions (malloc'ed, one byte per unit, for the sanitizer's unit_states;
// the caller frees it) and *unitCount; 0 when there is nothing to do; -1 when memory
// ran out.
int hvmail_detect_html_quotes(const char* html, int64_t length, const TextItemList* priors, unsigned char** actions,
                              int32_t* unitCount, hvmail_counters* counters);

// Matches the units of `text` (split at line feeds) against the priors. Returns the
// number of prior texts used, or -1.
int hvmail_match_priors(const TextItemList* priors, const char* text, int64_t length, hvmail_quote_unit* units,
                        int32_t unitCount);

// Decides one action per unit (0 keep, 1 remove, 2 context). Returns the number of
// units with an action, or -1.
int hvmail_plan_quote_actions(const hvmail_quote_unit* units, int32_t unitCount, unsigned char* actions,
                              hvmail_counters* counters);

// The length of a requester's prior text without its trailing signature block.
size_t PriorLengthWithoutSignature(const char* text, size_t length);
