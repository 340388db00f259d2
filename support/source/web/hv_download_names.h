// hv_download_names.h - what a download may carry back to a browser: a file name
// without path, control or refused characters, a content type no browser would
// run as a page or script, the Content-Disposition header built from them, a
// readable file size, and the UTC day number of a time.
#pragma once

#include <stdint.h>

struct TextBuffer;

// A safe file name (at most 200 bytes, never empty) into out.
void SanitizeDownloadName(TextBuffer* out, const char* name);
// The content type to send for a stored type.
void SafeDownloadContentType(TextBuffer* out, const char* type);
// "attachment; filename=...; filename*=UTF-8''..." for the sanitized name.
void BuildContentDisposition(TextBuffer* out, const char* name);
// 1 for 1 to 64 characters from "!" to "~", else 0.
int IsPrintableToken(const char* text);
// "1023 B", "1.5 KB", "1.0 MB", "2.3 GB".
void FormatByteSize(TextBuffer* out, uint64_t size);
// Days since 1970-01-01 of the UTC date of a time; 0 when it cannot be broken down.
int64_t DaysFromCivil(int64_t time);
