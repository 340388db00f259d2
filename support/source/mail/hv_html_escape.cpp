// hv_html_escape.cpp - AppendHtmlEscapedBytes: runs of plain bytes are appended whole.
#include "mail/hv_html_escape.h"

#include "core/hv_text_buffer.h"

void AppendHtmlEscapedBytes(TextBuffer* buffer, const char* bytes, int64_t length)
{
    if (!buffer || !bytes || length <= 0) return;
    int64_t run = 0;
    for (int64_t i = 0; i < length; i++) {
        const char* entity = nullptr;
        switch (bytes[i]) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        case '\'': entity = "&#39;"; break;
        default: continue;
        }
        if (i > run) buffer->Append(bytes + run, static_cast<int32_t>(i - run));
        buffer->AppendCStr(entity);
        run = i + 1;
    }
    if (length > run) buffer->Append(bytes + run, static_cast<int32_t>(length - run));
}
