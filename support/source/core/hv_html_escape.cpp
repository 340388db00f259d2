// hv_html_escape.cpp - the five-character HTML escape.
#include "core/hv_html_escape.h"

#include "core/hv_text_buffer.h"

// Copies unchanged bytes in runs and puts an entity between them: "a<b" is appended as "a",
// "&lt;", "b". Text that is already escaped is escaped again, "&amp;" becoming "&amp;amp;", so
// callers pass raw text once.
void AppendHtmlEscaped(TextBuffer* out, const char* text, int32_t n)
{
    int32_t run = 0;  // start of the bytes not yet copied
    for (int32_t i = 0; i < n; i++) {
        const char* entity;
        switch (text[i]) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        case '\'': entity = "&#39;"; break;
        default: continue;
        }
        out->Append(text + run, i - run);
        out->AppendCStr(entity);
        run = i + 1;
    }
    out->Append(text + run, n - run);
}
