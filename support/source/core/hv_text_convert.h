// hv_text_convert.h - small text conversions used across the service: UTF-8 checking
// and repair (every text bound to a database statement is repaired before it is sent;
// driver texts cut to a fixed size are trimmed so they do not end inside a character)
// and Base64 (attachment blocks, form values, TextBuffer::DecodeBase64InPlace).
// Repair into a TextBuffer is RepairUtf8 (hv_utf8_repair.h).
//
// All functions take byte arrays with an explicit length, allocate nothing, and never throw. UTF-8 validity is that of RFC 3629:
// no overlong forms, no surrogates, nothing above U+10FFFF; each invalid sequence
// is replaced by one U+FFFD (EF BF BD).
#pragma once

#include <cstddef>
#include <cstdint>

// 1 when a valid sequence starts at bytes, its length in *consumed; 0 when invalid,
// the length of the invalid sequence (lead plus fitting continuation bytes) in
// *consumed, at least 1. With nothing available: 0 and *consumed 0.
int32_t CheckUtf8Sequence(const void* bytes, int32_t available, int32_t* consumed);

// Number of invalid sequences. *repairedLength (may be null) gets the length the bytes
// would have with every invalid sequence replaced by EF BF BD, or -1 when that would
// exceed 0x7ffffffe. length < 1: 0 with 0; null bytes: 0 with length.
int32_t CountInvalidUtf8(const void* bytes, int32_t length, int32_t* repairedLength);

// Length of the longest well-formed prefix of n bytes; the hot path of counting
// and repair.
size_t ValidUtf8PrefixLength(const unsigned char* bytes, size_t n);

// Cuts an incomplete last character off a NUL-terminated text, in place.
void TrimPartialUtf8Tail(char* text);

// Standard alphabet with "=" padding, no line breaks. out needs 4 * ceil(length / 3) + 1
// bytes; the output length (without its NUL) goes to *outLength (may be null).
char* Base64Encode(const void* bytes, int32_t length, char* out, int32_t* outLength);

// Decodes in place, undoing %XX escapes as they are met; returns the decoded length and
// puts a NUL after the decoded bytes. A trailing partial window of < 4 chars is dropped.
int32_t Base64DecodeInPlace(char* text, int32_t length);
