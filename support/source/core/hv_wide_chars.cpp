// hv_wide_chars.cpp - CompareWideChars.
#include "core/hv_wide_chars.h"

int CompareWideChars(const char16_t* a, const char16_t* b, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        auto x = static_cast<unsigned short>(a[i]);
        auto y = static_cast<unsigned short>(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}
