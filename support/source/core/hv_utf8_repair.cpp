// hv_utf8_repair.cpp - RepairUtf8 (see hv_utf8_repair.h).
#include "core/hv_utf8_repair.h"

#include <cstring>

#include "core/hv_text_buffer.h"
#include "core/hv_text_convert.h"

namespace {
constexpr unsigned char kReplacement[3] = {0xEF, 0xBF, 0xBD};
}

int32_t RepairUtf8(const void* bytes, int32_t length, TextBuffer* target)
{
    int32_t repaired = 0;
    const int32_t invalid = CountInvalidUtf8(bytes, length, &repaired);
    if (invalid == 0) return 0;
    if (!target) return -1;
    if (repaired < 0) {
        target->Free();
        return -1;
    }
    // Repairing a buffer's own content into itself: sizing the target would destroy
    // the input, so build the result aside and hand its storage over.
    const char* in = static_cast<const char*>(bytes);
    const bool aliased = target->data && in >= target->data && in <= target->data + target->capacity;
    TextBuffer aside{};
    TextBuffer* out = aliased ? &aside : target;
    out->ResizeZeroed(repaired);
    if (!out->data) {
        if (aliased) aside.Release();
        return -1;
    }
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    unsigned char* w = reinterpret_cast<unsigned char*>(out->data);
    const size_t n = static_cast<size_t>(length);
    size_t i = 0;
    while (i < n) {
        const size_t run = ValidUtf8PrefixLength(p + i, n - i);
        std::memcpy(w, p + i, run);
        w += run;
        i += run;
        if (i == n) break;
        int32_t used;
        CheckUtf8Sequence(p + i, static_cast<int32_t>(n - i), &used);
        std::memcpy(w, kReplacement, 3);
        w += 3;
        i += static_cast<size_t>(used);
    }
    if (aliased) {
        target->Adopt(aside.data, aside.length);
        target->flags &= ~TextBuffer::kFailed;
    }
    return invalid;
}
