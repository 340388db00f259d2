// hv_utf8_truncate.h - shortening a text buffer to a byte count without leaving
// half a UTF-8 character at its end (chat replies, ticket page excerpts).
#pragma once

#include <stdint.h>

struct TextBuffer;

// When 0 <= n < length: moves n back over continuation bytes (never below 0)
// and keeps the first n bytes. Any other n leaves the buffer as it is.
void TruncateUtf8(TextBuffer* buffer, int32_t n);
