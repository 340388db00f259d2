// hv_utf8_truncate.cpp - TruncateUtf8.
#include "core/hv_utf8_truncate.h"

#include "core/hv_text_buffer.h"

void TruncateUtf8(TextBuffer* buffer, int32_t n)
{
    if (!buffer || !buffer->data || n < 0 || n >= buffer->length) return;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(buffer->data);
    while (n > 0 && (bytes[n] & 0xC0) == 0x80) n--;
    buffer->length = n;
    buffer->data[n] = 0;
}
