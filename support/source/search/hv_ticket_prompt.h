// hv_ticket_prompt.h - the text an AI hook receives about one ticket: leading
// instructions, the ticket's fields, its conversation (oldest first, within a
// fixed weight), optional reference material and the task.
#pragma once

#include <cstdint>

#include "db/hv_row_types.h"

struct TextBuffer;
class SupportStore;

// The task when the caller gives none.
extern const char kDefaultPromptTask[];
// Bounds of the prompt's parts.
constexpr int32_t kPromptLeadingLimit = 262144;
constexpr int32_t kPromptConversationWeight = 49152;
constexpr int32_t kPromptMessageOverhead = 96;

// Empties prompt and writes it. leading, reference: may be null or empty;
// task: null or empty gives kDefaultPromptTask. messages oldest first.
// Names of status, priority and department come from the store's cached rows
// (empty when not found). An allocation failure shows as prompt->Failed().
void BuildTicketPrompt(TextBuffer* prompt, SupportStore* store, const QueryRow* ticket, const MessageRowList* messages,
                       const char* leading, const char* task, const char* reference);
