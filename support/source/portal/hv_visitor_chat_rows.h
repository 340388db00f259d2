// hv_visitor_chat_rows.h - what the visitor's chat widget shows of the chat
// ticket: one HTML row per visitor, agent or assistant turn (never notes), the
// file chips the widget fetches by POST, the card of the article an assistant
// answer was grounded on, and the clock time of a turn.
#pragma once

#include <stdint.h>

#include "db/hv_row_types.h"

struct TextBuffer;
class SupportStore;

// The local time as "%I:%M %p" into out (emptied first); empty when the time
// cannot be converted.
void FormatChatTime(int64_t time, TextBuffer* out);

// The message's file chips (nothing for a message without files).
void AppendVisitorFileChips(TextBuffer* out, SupportStore* store, const MessageRow* message);

// Every row of the list except notes, in list order, appended to out.
void RenderVisitorChatRows(TextBuffer* out, SupportStore* store, const MessageRowList* rows);
