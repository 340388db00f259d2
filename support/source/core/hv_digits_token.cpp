// hv_digits_token.cpp - CopyDigitsToken.
#include "core/hv_digits_token.h"

#include <cstring>

// Checks the whole value before copying, so a bad byte or a value of size bytes or more leaves ""
// rather than a shortened token. strnlen reads at most size bytes.
void CopyDigitsToken(char* destination, size_t size, const char* value, bool allowHex)
{
    if (!destination || size == 0) return;
    destination[0] = 0;
    if (!value) return;
    size_t n = strnlen(value, size);
    if (n < 1 || n >= size) return;
    for (size_t i = 0; i < n; i++) {
        char c = value[i];
        if (!((c >= '0' && c <= '9') || (allowHex && c >= 'a' && c <= 'f'))) return;
    }
    memcpy(destination, value, n);
    destination[n] = 0;
}
