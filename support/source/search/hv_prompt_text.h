// hv_prompt_text.h - one-line excerpts for AI prompt parts and their source
// lines: at most 160 bytes, never splitting a UTF-8 character, with every
// NUL, tab and line break made a blank.
#pragma once

#include <cstdint>

struct TextBuffer;

constexpr int32_t kExcerptLineLimit = 160;

// Appends at most 160 bytes of text on one line.
void AppendExcerptLine(TextBuffer* out, const char* text, int32_t length);
// Like AppendExcerptLine, but a long title ending " (part N)" keeps that
// suffix whole after its shortened head.
void AppendTitleExcerpt(TextBuffer* out, const char* text, int32_t length);
