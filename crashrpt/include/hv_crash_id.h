// hv_crash_id.h - whether a text has the form of a crash identifier (8-4-4-4-12
// hexadecimal digits), which is what names a crash description and its event.
//
// Readers that take such a name from another process's memory check the form
// before they build an object name or a command line from it.
#pragma once

#include <ctype.h>
#include <stddef.h>

inline bool IsCrashIdentifier(const char* text, size_t length)
{
    if (!text || length != 36) return false;
    for (size_t i = 0; i < length; ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isxdigit((unsigned char)text[i])) return false;
    }
    return true;
}
