// hv_json_members.h - reading the members of one JSON object by name at its
// own top level, inside its bounds. JsonGetString searches at any depth and
// past the object's end, which lets a key of a nested object or of the next
// array element stand in for a missing one; readers of provider answers whose
// fields must belong to the object use these instead.
#pragma once

#include <cstdint>

struct TextBuffer;

// From p (blanks skipped), the end of one complete JSON value before end, or
// null when the value is not complete or not well-formed in its brackets and
// strings (numbers and literals are taken as runs of their characters).
const char* JsonSkipValue(const char* p, const char* end);

// The bounds [*start, *end) of the object that text begins with (after
// blanks): 1, or 0 when it is not one complete object.
int32_t JsonWholeObject(const char* text, const char* end, const char** start, const char** objectEnd);

// The value of the member named name at the top level of the object
// [objectStart, objectEnd) (objectStart at its '{'): 1 with the value's
// bounds, 0 when there is none or the object is broken.
int32_t JsonFindMember(const char* objectStart, const char* objectEnd, const char* name, const char** valueStart,
                       const char** valueEnd);

// The member's value when it is a string, decoded into target (replacing
// it): 1; 0 with target emptied otherwise.
int32_t JsonMemberString(const char* objectStart, const char* objectEnd, const char* name, TextBuffer* target);

// The member's value when it is an object (or array, with the brackets):
// 1 with its bounds; 0 otherwise.
int32_t JsonMemberObject(const char* objectStart, const char* objectEnd, const char* name, char open,
                         const char** valueStart, const char** valueEnd);
