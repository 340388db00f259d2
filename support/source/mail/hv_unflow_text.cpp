// hv_unflow_text.cpp - hvmail_unflow_text: joining the soft-broken lines of a
// format=flowed text body (RFC 3676), quote depth by quote depth.
#include "mail/hv_converter_input.h"

#include "core/hv_text_buffer.h"

#include <cstring>

// Joins soft-broken lines by walking the text line by line, remembering whether the previous line
// ended softly and at which quote depth. A paragraph's quote marks are written once: "> a "
// followed by "> b" gives "> a b", or "> ab" with delsp. The result is built in a separate buffer,
// so out stays empty on failure.
int hvmail_unflow_text(const char* text, int64_t length, int delsp, TextBuffer* out)
{
    out->Free();
    if (!text || length <= 0) return 1;
    TextBuffer w;
    w.Init();
    w.Reserve(length > TextBuffer::kMaxLength ? TextBuffer::kMaxLength : static_cast<int32_t>(length));
    int64_t pos = 0;
    bool prevSoft = false;
    int64_t prevDepth = 0;
    // A text ending in a line feed ends with an empty last line.
    while (pos <= length) {
        const char* lf = static_cast<const char*>(memchr(text + pos, '\n', static_cast<size_t>(length - pos)));
        int64_t lineEnd = lf ? lf - text : length;
        bool last = !lf;
        bool hadCr = lf && lineEnd > pos && text[lineEnd - 1] == '\r';
        int64_t contentEnd = hadCr ? lineEnd - 1 : lineEnd;
        int64_t p = pos;
        int64_t depth = 0;
        while (p < contentEnd && text[p] == '>') {
            depth++;
            p++;
        }
        if (p < contentEnd && text[p] == ' ') p++;  // space-stuffing
        const char* content = text + p;
        int64_t n = contentEnd - p;
        // The signature separator ends in a space but is a fixed line of its own, so it must not
        // be joined with the next line.
        bool isSigSep = n == 3 && memcmp(content, "-- ", 3) == 0;
        bool soft = n > 0 && !isSigSep && content[n - 1] == ' ';
        // A change of quote depth ends the paragraph even after a soft line, which wrote no line
        // break itself.
        if (prevSoft && depth != prevDepth) w.AppendChar('\n');
        if ((!prevSoft || depth != prevDepth) && depth > 0) {
            for (int64_t k = 0; k < depth; k++) w.AppendChar('>');
            if (n > 0) w.AppendChar(' ');
        }
        w.Append(content, static_cast<int32_t>(soft && delsp ? n - 1 : n));
        if (!soft && !last) {
            if (hadCr) w.AppendChar('\r');
            w.AppendChar('\n');
        }
        prevSoft = soft;
        prevDepth = depth;
        pos = lf ? lineEnd + 1 : length + 1;
    }
    if (w.Failed()) {
        w.Release();
        return -1;
    }
    out->Release();
    *out = w;
    return 1;
}
