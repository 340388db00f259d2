// hv_json_text.h - reading and writing JSON text without a document tree.
//
// The REST API, AI provider formats, social channels, webhook payloads and directory
// sign-in build JSON by appending to a TextBuffer (string values escaped with
// JsonEscapeAppend), pick single string fields out with JsonGetString and walk arrays
// of objects with JsonNextObject. Nothing here validates the surrounding JSON; the
// text is expected to be UTF-8.
#pragma once

#include <cstdint>

struct TextBuffer;

// Appends length bytes as the content of a JSON string (no enclosing quotes).
void JsonEscapeAppend(TextBuffer* target, const void* bytes, int32_t length);

// Appends the decoded content of a JSON string lying in [start, end) (quotes excluded).
// Surrogate pairs are joined; a lone surrogate or \u0000 becomes U+FFFD; an escape with
// a non-hexadecimal digit becomes "?" followed by its four characters as plain text.
void JsonUnescapeAppend(TextBuffer* target, const char* start, const char* end);

// Appends a (valid) code point in UTF-8.
void JsonAppendCodePoint(TextBuffer* target, uint32_t codePoint);

// Value of four hexadecimal digits, or -1 when one of them is not a hexadecimal digit.
int32_t ParseHex4(const char* four);

// Finds the first field of that name (at any depth) whose value is a string, sets
// target to the decoded value and returns 1; otherwise 0 with target unchanged.
// json is NUL-terminated; names longer than 61 characters are not supported (0).
int32_t JsonGetString(const char* json, const char* name, TextBuffer* target);

// From *cursor, the bounds [*objectStart, *objectEnd) of the next complete object
// before end: 1, cursor moved past it. 0 when none is complete; cursor moved to
// where the scan stopped.
int32_t JsonNextObject(const char** cursor, const char* end, const char** objectStart, const char** objectEnd);

// Copies at most 159 bytes of message and a NUL into a 160-byte target; nothing when
// either is null.
inline constexpr int32_t kErrorTextSize = 160;
void CopyErrorText(char* target, const char* message);
