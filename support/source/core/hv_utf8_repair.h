// hv_utf8_repair.h - invalid UTF-8 replaced by U+FFFD into a TextBuffer: every
// text bound to a database statement is repaired this way before it is sent.
// It allocates only when something must be replaced.
#pragma once

#include <cstdint>

struct TextBuffer;

// Writes the repaired text into target. Returns the number of sequences replaced
// (0: nothing to do, target untouched), or -1 on failure.
int32_t RepairUtf8(const void* bytes, int32_t length, TextBuffer* target);
