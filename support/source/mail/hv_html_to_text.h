// hv_html_to_text.h - hvmail_html_to_text: an HTML body as plain text or light markdown.
//
// The sanitizer's own pass decides what survives (same classes, skipping, link checks
// and limits); a text writer turns its output calls into lines. The text is then
// tidied and cut to a byte limit with a "[...]" mark.
#pragma once

#include <cstdint>

struct TextBuffer;

constexpr int32_t HVMAIL_TEXT_DEFAULT_LIMIT = 65536;
constexpr int32_t HVMAIL_TEXT_MIN_LIMIT = 64;

// Empties `out` and writes the text; `markdown` nonzero for the markdown style; `limit`
// in bytes (0 or less 65,536, below 64 becomes 64); `cut` (may be null) is set to 1
// when the text was cut. Returns the text's length, or -1 (null out, length negative
// or over 8 MiB, null html with a positive length, or a buffer failure).
int hvmail_html_to_text(TextBuffer* out, const char* html, int64_t length, int markdown, int32_t limit, int* cut);
