/*
 * hv_bounded_text.cpp - bounded formatting and copying, error texts and UTC times.
 */
#include "dev/source/hv_bounded_text.h"

#include <openssl/crypto.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Turns formatted values, outside text, errno codes and times into terminated text in buffers the
// caller owns. The printf-style functions let vsnprintf do the cutting, while system error texts
// and times are prepared in local arrays and then pass through CopyPrintableText, which replaces
// control bytes and drops a half-copied UTF-8 character. Nothing is kept between calls.
void FormatTextTerminated(char* buffer, size_t size, const char* format, ...)
{
    if (!buffer || size == 0) return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, size, format, args);
    va_end(args);
    if (n < 0) buffer[0] = 0;
}

void FixedText::AppendFormat(const char* format, ...)
{
    if (!data || capacity == 0 || length + 1 >= capacity) return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(data + length, capacity - length, format, args);
    va_end(args);
    if (n < 0) {
        data[length] = 0;
        return;
    }
    // vsnprintf returns the length the whole text would have had, so it is clamped to what was
    // stored. With capacity 16 and length 10, a 9-byte text adds only 5; length becomes 15 and
    // later calls return at once.
    length += (size_t)n < capacity - length ? (size_t)n : capacity - length - 1;
}

void CopyPrintableText(char* out, size_t size, const char* text, ptrdiff_t length)
{
    if (!out || size == 0) return;
    size_t n = 0;
    if (text) {
        size_t limit = length < 0 ? (size_t)-1 : (size_t)length;
        for (size_t i = 0; i < limit && n + 1 < size; ++i) {
            unsigned char c = (unsigned char)text[i];
            if (c == 0) break;
            out[n++] = (c < 32 || c == 127) ? '?' : (char)c;
        }
    }
    if (n + 1 == size && n > 0) {
        /* Drop a character whose bytes did not all fit: walk back over the
           continuation bytes to its lead and check the lead's length. */
        size_t lead = n;
        while (lead > 0 && ((unsigned char)out[lead - 1] & 0xC0) == 0x80 && n - lead < 3) --lead;
        if (lead > 0) {
            unsigned char c = (unsigned char)out[lead - 1];
            // The lead byte tells how many bytes the character needs. Copying "ab" and a
            // three-byte character into 4 bytes leaves n at 3 with only the lead stored; 1 is less
            // than 3, so n falls back to 2.
            size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (need > 1 && n - (lead - 1) < need) n = lead - 1;
        }
    }
    out[n] = 0;
}

void WipeAndFree(void* block, size_t size)
{
    if (!block) return;
    OPENSSL_cleanse(block, size);
    free(block);
}

void FormatWindowsError(int code, char out[HV_ERROR_TEXT_BYTES])
{
    char text[HV_ERROR_TEXT_BYTES];
    char unknown[64];
    // The returned pointer need not point into the local array, so only message is read
    // afterwards.
    const char* message = strerror_r(code, text, sizeof text);
    snprintf(unknown, sizeof unknown, "Unknown error %d", code);
    if (!message || !message[0] || strcmp(message, unknown) == 0) {
        snprintf(out, HV_ERROR_TEXT_BYTES, "error %d", code);
        return;
    }
    size_t n = strnlen(message, HV_ERROR_TEXT_BYTES - 1);
    while (n > 0 && strchr("\r\n .", message[n - 1])) --n;
    CopyPrintableText(out, HV_ERROR_TEXT_BYTES, message, (ptrdiff_t)n);
}

void FormatUtcTime(char out[HV_UTC_TIME_BYTES], int64_t seconds)
{
    int64_t days = seconds / 86400;
    int64_t secondOfDay = seconds % 86400;
    // Division truncates toward zero, so times before 1970 need a borrowed day: -1 becomes day -1,
    // second 86399, which prints as 1969-12-31 23:59:59.
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        days -= 1;
    }
    /* Civil date from a day number, eras of 146,097 days counted from 0000-03-01. */
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t dayOfEra = z - era * 146097;
    int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    int64_t mp = (5 * dayOfYear + 2) / 153;
    int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
    // Years are counted from March, which puts the leap day last; January and February therefore
    // belong to the next civil year. Second 0 gives yearOfEra 369 in era 4, dayOfYear 306 and mp
    // 10: month 1, day 1, year 369 + 1600 + 1 = 1970.
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    int64_t year = yearOfEra + era * 400 + (month <= 2);
    char text[64];
    snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d UTC", (long long)year, (int)month, (int)day,
             (int)(secondOfDay / 3600), (int)(secondOfDay / 60 % 60), (int)(secondOfDay % 60));
    CopyPrintableText(out, HV_UTC_TIME_BYTES, text, -1);
}
