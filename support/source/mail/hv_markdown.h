// hv_markdown.h - the small Markdown subset agents and requesters type replies
// in, rendered to an HTML fragment. Every input byte reaches the output escaped
// unless it belongs to a construct; links only with the schemes mail allows.
#pragma once

#include <stdint.h>

struct TextBuffer;

// Empties out and writes the fragment; none or an empty text gives nothing.
// A failed append leaves out in its failed state.
void RenderMarkdown(TextBuffer* out, const char* text);
// The inline constructs of a range at a nesting depth (0 at the top).
void RenderMarkdownInline(const char* start, int64_t length, TextBuffer* out, int depth);
// & < > " ' as entities, other bytes copied, through a 512-byte staging buffer.
void AppendMarkdownEscaped(const char* start, int64_t length, TextBuffer* out);
