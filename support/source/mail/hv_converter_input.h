// hv_converter_input.h - filling the converter's input from a received message or
// from a held mail's stored bodies and attachments, and undoing format=flowed.
#pragma once

#include <cstdint>

#include "mail/hv_converter_records.h"

struct FetchedMessage;
struct TextBuffer;

// The number of parts taken, or -1 (null message, out of memory, a data copy of the
// wrong length); priors are left as they are.
int hvmail_input_from_recv(FetchedMessage* msg, hvmail_input* in);
// html and text NUL-terminated (either may be null); parts may be null.
int hvmail_input_from_held(const char* html, const char* text, const AttachmentPartList* parts, hvmail_input* in);
// RFC 3676 unwrapping into out (replacing it); 1, or -1 with out empty.
int hvmail_unflow_text(const char* text, int64_t length, int delsp, TextBuffer* out);
