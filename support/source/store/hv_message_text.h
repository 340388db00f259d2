// hv_message_text.h - the message select for the search indexer's feed, whose
// text is capped in SQL (differently per back end), and the small text
// functions that finish that cap on the client side.
#pragma once

#include <cstdint>

#include "core/hv_text_buffer.h"

// Bytes of textcontent the indexer's feed keeps per message (0x40000).
inline constexpr int32_t kIndexerTextCap = 262144;

// A message select (every column, content empty, textcontent capped at
// textCap bytes by the back end's own means) with rowLimit rows and the tail
// (" WHERE ... ORDER BY ..." without ";"); replaces out.
void BuildMessageListSelect(TextBuffer* out, int32_t backEnd, int32_t rowLimit, int32_t textCap, const char* tail);

// Cuts a text longer than limit to limit bytes, moving back over every UTF-8
// continuation byte at the cut.  0, or -1 when the text had failed.
int32_t CutTextAtCharBoundary(TextBuffer* text, int32_t limit);

// Removes a last UTF-8 sequence that announces more bytes than remain (looking
// back over at most three continuation bytes); anything else is left.  0 or -1.
int32_t DropIncompleteLastChar(TextBuffer* text);

// 1 when the text, ASCII letters lower-cased, holds the (lower-case) needle;
// an empty needle is always found, an empty text never holds one.
int32_t ContainsFoldedText(const TextBuffer* text, const TextBuffer* needle);
