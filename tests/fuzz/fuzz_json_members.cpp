// Member reads bounded by their object on any bytes, as the social pollers
// read provider answers: every bound given lies inside the object, a found
// member's value is one complete value, and walking an array's objects stays
// inside the array.
// links: hv_core
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "core/hv_json_members.h"
#include "core/hv_json_text.h"
#include "core/hv_text_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 16)) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* begin = text.data();
    const char* limit = begin + text.size();
    const char* start = nullptr;
    const char* end = nullptr;
    if (!JsonWholeObject(begin, limit, &start, &end)) return 0;
    if (start < begin || end > limit || start >= end || *start != '{' || end[-1] != '}') abort();
    TextBuffer out{};
    for (const char* name : {"data", "id", "text", "from", "messages", "error", ""}) {
        const char* v = nullptr;
        const char* w = nullptr;
        if (JsonFindMember(start, end, name, &v, &w)) {
            if (v <= start || w > end || v >= w) abort();
            if (JsonSkipValue(v, w) != w) abort();
        }
        JsonMemberString(start, end, name, &out);
        const char* a = nullptr;
        const char* b = nullptr;
        if (JsonMemberObject(start, end, name, '[', &a, &b)) {
            const char* cursor = a + 1;
            const char* os = nullptr;
            const char* oe = nullptr;
            int n = 0;
            while (n < 200 && JsonNextObject(&cursor, b, &os, &oe)) {
                if (os < a || oe > b) abort();
                n++;
            }
        }
    }
    out.Release();
    return 0;
}
