// hv_wide_chars.h - CompareWideChars: UTF-16 texts compared unit by unit, as the
// final-path checks of folder roots need it.
#pragma once

#include <cstddef>

// -1, 0 or 1 from the first differing unit, compared as unsigned 16-bit values; 0 when
// all count units are equal (and for a count of 0).
int CompareWideChars(const char16_t* a, const char16_t* b, size_t count);
