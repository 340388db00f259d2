// hv_json_members.cpp - member reads bounded by their object.
#include "core/hv_json_members.h"

#include <cstring>

#include "core/hv_json_text.h"
#include "core/hv_text_buffer.h"

namespace {

// Returns end when nothing but blanks is left, so callers compare with end before they read the
// byte.
const char* SkipBlanks(const char* p, const char* end)
{
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) p++;
    return p;
}

// p at an opening quote: past the closing one, or null.
const char* SkipString(const char* p, const char* end)
{
    for (p++; p < end; p++) {
        if (*p == '\\') {
            p++;
            continue;
        }
        if (*p == '"') return p + 1;
    }
    return nullptr;
}

}  // namespace

// Strings are skipped whole, so brackets inside them do not count. Commas and colons between the
// brackets are not checked.
const char* JsonSkipValue(const char* p, const char* end)
{
    p = SkipBlanks(p, end);
    if (p >= end) return nullptr;
    if (*p == '"') return SkipString(p, end);
    if (*p == '{' || *p == '[') {
        // Holds the closing bracket expected at each level, so "[}" fails at once. 256 levels fit;
        // one more opening bracket makes the value count as broken.
        char stack[256];
        int depth = 0;
        for (; p < end; p++) {
            char c = *p;
            if (c == '"') {
                p = SkipString(p, end);
                if (!p) return nullptr;
                // SkipString returns the byte after the closing quote; stepping back lets the
                // loop's p++ land there.
                p--;
            } else if (c == '{' || c == '[') {
                if (depth == static_cast<int>(sizeof stack)) return nullptr;
                stack[depth++] = c == '{' ? '}' : ']';
            } else if (c == '}' || c == ']') {
                if (depth == 0 || stack[depth - 1] != c) return nullptr;
                if (--depth == 0) return p + 1;
            }
        }
        return nullptr;
    }
    const char* start = p;
    while (p < end && *p != ',' && *p != '}' && *p != ']' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') p++;
    // An empty run means a delimiter stood where the value should be, as in {"a":}, and gives
    // null.
    return p > start ? p : nullptr;
}

// Text after the object is not judged; a caller that cares looks from *objectEnd on. On 0 the
// outputs are not written.
int32_t JsonWholeObject(const char* text, const char* end, const char** start, const char** objectEnd)
{
    const char* p = SkipBlanks(text, end);
    if (p >= end || *p != '{') return 0;
    const char* after = JsonSkipValue(p, end);
    if (!after) return 0;
    *start = p;
    *objectEnd = after;
    return 1;
}

// Walks the members in order and skips each value as a unit, so names inside nested objects cannot
// match. The first of several equal names wins, and nothing after it is examined.
int32_t JsonFindMember(const char* objectStart, const char* objectEnd, const char* name, const char** valueStart,
                       const char** valueEnd)
{
    if (!objectStart || objectStart >= objectEnd || *objectStart != '{' || !name) return 0;
    size_t nameLength = strlen(name);
    const char* p = SkipBlanks(objectStart + 1, objectEnd);
    while (p < objectEnd && *p == '"') {
        const char* keyEnd = SkipString(p, objectEnd);
        if (!keyEnd) return 0;
        // keyEnd is past the closing quote, so 2 takes off both quotes: "id" spans 4 bytes, length
        // 2. Keys are compared undecoded, so a key written with escapes does not match its plain
        // name.
        bool match = static_cast<size_t>(keyEnd - p - 2) == nameLength && memcmp(p + 1, name, nameLength) == 0;
        p = SkipBlanks(keyEnd, objectEnd);
        if (p >= objectEnd || *p != ':') return 0;
        const char* value = SkipBlanks(p + 1, objectEnd);
        const char* after = JsonSkipValue(value, objectEnd);
        if (!after) return 0;
        if (match) {
            *valueStart = value;
            *valueEnd = after;
            return 1;
        }
        p = SkipBlanks(after, objectEnd);
        if (p < objectEnd && *p == ',') p = SkipBlanks(p + 1, objectEnd);
    }
    return 0;
}

// target is emptied before the search, so the JSON text must not be held in it.
int32_t JsonMemberString(const char* objectStart, const char* objectEnd, const char* name, TextBuffer* target)
{
    target->Free();
    const char* value = nullptr;
    const char* after = nullptr;
    if (!JsonFindMember(objectStart, objectEnd, name, &value, &after) || *value != '"') return 0;
    // The bounds include both quotes; moving each in by one leaves the raw content to decode.
    JsonUnescapeAppend(target, value + 1, after - 1);
    return 1;
}

// open is '{' or '['. Testing the first byte is enough, because the skip has already matched its
// closing bracket.
int32_t JsonMemberObject(const char* objectStart, const char* objectEnd, const char* name, char open,
                         const char** valueStart, const char** valueEnd)
{
    const char* value = nullptr;
    const char* after = nullptr;
    if (!JsonFindMember(objectStart, objectEnd, name, &value, &after) || *value != open) return 0;
    *valueStart = value;
    *valueEnd = after;
    return 1;
}
