// hv_no_case.h - ASCII case-insensitive prefix tests of the reply-unit and
// quote-trimming code (mail programs' banners and header words).
#pragma once

#include <stddef.h>
#include <string.h>

inline char AsciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Whether the n bytes at s begin with the p bytes of prefix, ignoring ASCII case.
inline bool StartsNoCase(const char* s, size_t n, const char* prefix, size_t p)
{
    if (n < p) return false;
    for (size_t i = 0; i < p; i++)
        if (AsciiLower(s[i]) != AsciiLower(prefix[i])) return false;
    return true;
}

inline bool StartsNoCase(const char* s, size_t n, const char* prefix)
{
    return StartsNoCase(s, n, prefix, strlen(prefix));
}
