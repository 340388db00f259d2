// hv_html_references.h - UTF-8 decoding with repair, and HTML character references.
//
// Both never fail: a bad UTF-8 sequence becomes U+FFFD with one byte consumed, so the
// decoder resynchronises on the next byte; an "&" that starts no reference is text.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes the sequence at *pos and advances; on a bad sequence returns U+FFFD,
// advances one byte and adds one to *repairs.
uint32_t DecodeUtf8At(const unsigned char* bytes, size_t length, size_t* pos, int32_t* repairs);

// Parses a reference at bytes[pos] == '&'. On success sets *cp and *next (the
// position after it) and returns true.
bool ParseCharReference(const char* bytes, size_t length, size_t pos, uint32_t* cp, size_t* next);
