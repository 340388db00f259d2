// hv_prompt_text.cpp - excerpt lines of prompt headers and source lines.
#include "search/hv_prompt_text.h"

#include "core/hv_text_buffer.h"
#include "mail/hv_mail_ids.h"

// Appends text to a buffer as one line within kExcerptLineLimit, replacing bytes one for one so
// the cut length stays true. AppendTitleExcerpt looks for a part suffix only in titles over the
// limit, sends the shortened head through AppendExcerptLine and then adds the suffix unchanged.
void AppendExcerptLine(TextBuffer* out, const char* text, int32_t length)
{
    if (!out || !text || length <= 0) return;
    int32_t keep = Utf8CutLength(text, length, kExcerptLineLimit);
    for (int32_t i = 0; i < keep; ++i) {
        char c = text[i];
        out->AppendChar(c == 0 || c == '\t' || c == '\n' || c == '\r' ? ' ' : c);
    }
}

namespace {

// Length of a " (part N)" suffix at the end of text with at least one byte
// before it, else 0.
int32_t PartSuffixLength(const char* text, int32_t length)
{
    if (length < 2 || text[length - 1] != ')') return 0;
    int32_t i = length - 2;
    while (i >= 0 && text[i] >= '0' && text[i] <= '9') --i;
    // At least one digit is required, so " (part )" is no suffix.
    if (i == length - 2) return 0;
    static const char kOpen[] = " (part ";
    const int32_t openLength = static_cast<int32_t>(sizeof kOpen - 1);
    int32_t start = i + 1 - openLength;
    if (start < 1) return 0;
    for (int32_t k = 0; k < openLength; ++k)
        if (text[start + k] != kOpen[k]) return 0;
    return length - start;
}

}  // namespace

void AppendTitleExcerpt(TextBuffer* out, const char* text, int32_t length)
{
    if (!out || !text || length <= 0) return;
    int32_t suffix = length > kExcerptLineLimit ? PartSuffixLength(text, length) : 0;
    if (suffix > 0 && suffix < kExcerptLineLimit) {
        // A 200-byte title ending " (part 12)" has a suffix of 10 bytes: its 190-byte head is cut
        // to at most 150, and the whole stays within 160.
        int32_t head = length - suffix;
        AppendExcerptLine(out, text, Utf8CutLength(text, head, kExcerptLineLimit - suffix));
        out->Append(text + head, suffix);
        return;
    }
    AppendExcerptLine(out, text, length);
}
