// hv_charset_decode.h - received text in any declared (or undeclared) character set
// to UTF-8.
//
// Conversion is lenient, as mail clients are: a byte the charset cannot map becomes
// U+FFFD and the rest of the text still comes through. A declared charset that
// cannot convert the bytes cleanly gives way to detection, then to the fixed table
// of charset names that mail is known to carry.
#pragma once

#include <cstdint>

struct TextBuffer;

// Converts `length` bytes from `charset` (an iconv or MIME name) into UTF-8,
// replacing undecodable bytes with U+FFFD; an incomplete sequence at the very end
// is dropped (the data may have been cut). 1 converted, 0 unknown charset, -1 out of
// memory. `invalid` (may be null) receives the number of replaced bytes.
int ConvertCharsetLenient(const char* data, int64_t length, const char* charset, TextBuffer* out, int64_t* invalid);

// The part-text decoding: the declared charset when it converts without a fault,
// else detection of the bytes, else the fixed table, else a lenient reading of the
// declared charset (or UTF-8). `out` empty when nothing came of it. 1 with text, 0
// without, -1 out of memory.
int DecodeTextToUtf8(const char* data, int64_t length, const char* declaredCharset, TextBuffer* out);

// Looks the declared name up in the table of 56 charset names mail carries and
// converts through that entry; the text is kept when it is 1 to `limit` characters.
// 1 with text, 0 not in the table or nothing came of it.
int DecodeWithCharsetTable(const char* data, int64_t length, const char* declaredCharset, int64_t limit,
                           TextBuffer* out);

// Number of UTF-8 characters (lead bytes) in the text.
int64_t CountUtf8Characters(const char* text, int64_t length);
