// hv_digits_token.h - CopyDigitsToken: an expected-value token read from a form, kept
// only when it is all digits (or lower-case hex) and fits.
#pragma once

#include <cstddef>

// destination becomes "" and receives value only when its length is 1 to size - 1
// and every byte is a decimal digit, or with allowHex also "a" to "f".
void CopyDigitsToken(char* destination, size_t size, const char* value, bool allowHex);
