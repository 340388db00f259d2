// hv_config_cache_utils.cpp - the small utilities every store shares: the
// current time, cutting a text to a column's byte limit without splitting a
// UTF-8 sequence, and the ASCII-only lower-case copy used to compare keys such
// as e-mail addresses and link tags without regard to case.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "db/hv_config_cache.h"

int64_t CurrentUnixTime()
{
    return static_cast<int64_t>(time(nullptr));
}

int32_t TruncateTextAtUtf8Boundary(TextBuffer* text, int32_t maxBytes)
{
    if (!text) return 0;
    const int32_t limit = maxBytes < 0 ? 0 : maxBytes;
    const int32_t length = (text->data && text->length > 0) ? text->length : 0;
    if (length <= limit) return 0;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text->data);
    int32_t cut = limit;
    if (cut > 0) {
        // The byte at cut is the first one dropped; while it continues a sequence,
        // move the cut back to that sequence's lead byte (at most 3 steps).
        int32_t steps = 0;
        while (steps < 3 && cut > 0 && (bytes[cut] & 0xC0) == 0x80) {
            cut--;
            steps++;
        }
        // No lead byte where the walk stopped: the text is not UTF-8 here, so the
        // plain byte limit is the best cut.
        if (steps > 0 && (bytes[cut] & 0xC0) != 0xC0) cut = limit;
    }
    text->Assign(text->data, cut);
    return text->Failed() ? -1 : 1;
}

void CopyTextLowerAscii(TextBuffer* dst, const TextBuffer* src)
{
    if (!dst) return;
    dst->Free();
    const int32_t length = (src && src->data) ? src->length : 0;
    if (length <= 0) {
        dst->Assign("", 0);
        return;
    }
    if (length >= 0x7fffffff) {
        dst->flags |= TextBuffer::kFailed;
        return;
    }
    char* copy = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (!copy) {
        dst->FailAndFree();
        return;
    }
    for (int32_t i = 0; i < length; i++) {
        char c = src->data[i];
        copy[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c;
    }
    copy[length] = 0;
    dst->Adopt(copy, length);
}
