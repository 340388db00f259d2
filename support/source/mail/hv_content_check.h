// hv_content_check.h - the checks stored rich content must pass, looking at the content alone.
//
// Stored content must be 7-bit, have closed tags, carry nothing that could run or
// fetch anything inside a tag, and be a fixed point of the store-mode sanitizer. The
// self-test and the fuzz targets share this one implementation.
#pragma once

#include <cstdint>

struct TextBuffer;

enum : uint32_t {
    HVMAIL_CHECK_7BIT = 1,
    HVMAIL_CHECK_TAGS_CLOSED = 2,
    HVMAIL_CHECK_FORBIDDEN = 4,  // forbidden texts inside a tag
    HVMAIL_CHECK_ON_ATTR = 8,    // an on*= event attribute
    HVMAIL_CHECK_IDEMPOTENT = 16,
    HVMAIL_CHECK_ALL = 31,
};

// Runs the selected checks; every failing check appends its message and a line feed
// to `messages` (optional). Returns the set of failed checks, 0 when all passed.
uint32_t hvmail_check_content(const char* content, int64_t length, uint32_t checks, TextBuffer* messages);
