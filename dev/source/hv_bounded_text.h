/*
 * hv_bounded_text.h - text formatting and copying into fixed buffers for the
 * certificate code: every function cuts what does not fit, always terminates
 * its output and never fails.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* Formats into at most size - 1 bytes and terminates; nothing for a null buffer
   or a size of 0. */
void FormatTextTerminated(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

/* A text growing inside a caller's fixed buffer. */
struct FixedText {
    char* data;
    size_t capacity;
    size_t length;

    /* Appends formatted text; what does not fit is cut at the capacity (one
       byte stays for the NUL). Nothing once the text is full or without data. */
    void AppendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

/* Copies at most size - 1 bytes of text (length -1: up to its NUL; a NUL ends
   the copy anyway), control characters (1 to 31, 127) as "?". When the copy
   filled the buffer, a UTF-8 character cut at the end is removed whole. */
void CopyPrintableText(char* out, size_t size, const char* text, ptrdiff_t length);

/* Overwrites size bytes with zeros and frees the block (malloc'ed); nothing for null. */
void WipeAndFree(void* block, size_t size);

enum {
    HV_ERROR_TEXT_BYTES = 512,
    HV_UTC_TIME_BYTES = 32
};

/* The system's text for an errno value, trailing dots, blanks and line breaks
   removed, control characters as "?"; "error %d" when the system has none. */
void FormatWindowsError(int code, char out[HV_ERROR_TEXT_BYTES]);

/* "%04d-%02d-%02d %02d:%02d:%02d UTC" of signed seconds since 1970 (proleptic
   Gregorian calendar, so times before 1970 print correctly). */
void FormatUtcTime(char out[HV_UTC_TIME_BYTES], int64_t seconds);
