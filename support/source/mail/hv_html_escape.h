// hv_html_escape.h - escaping stored bytes for an HTML page.
#pragma once

#include <cstdint>

struct TextBuffer;

// Appends the bytes with & < > " ' written as entities; other bytes are copied
// unchanged. Nothing happens for null bytes or a length of 0 or less.
void AppendHtmlEscapedBytes(TextBuffer* buffer, const char* bytes, int64_t length);
