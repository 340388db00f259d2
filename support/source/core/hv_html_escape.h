// hv_html_escape.h - escaping text for HTML element content and attribute values.
#pragma once

#include <stdint.h>

struct TextBuffer;

// Appends n bytes of text with the ampersand, less-than, greater-than, double
// quote and apostrophe written "&amp;", "&lt;", "&gt;", "&quot;", "&#39;";
// every other byte is copied as it is.
void AppendHtmlEscaped(TextBuffer* out, const char* text, int32_t n);
