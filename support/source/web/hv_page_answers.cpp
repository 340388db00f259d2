// hv_page_answers.cpp - complete page answers and HTML escaping.
#include "web/hv_page_answers.h"

#include <civetweb.h>
#include <stdio.h>
#include <string.h>

#include "core/hv_text_buffer.h"
#include "web/hv_web_request.h"

// Sends a finished HTML page and escapes text for use in HTML. SendHtmlPage must get a true
// BeginAnswer before it writes a header, then sends the head and the body in that order; its
// result is that of mg_write for the body, or 0 when it gave up earlier.
int SendHtmlPage(WebRequest* request, const char* body, int length)
{
    if (!request || !request->connection || !body || length < 0) return 0;
    if (!request->BeginAnswer(200)) return 0;
    struct mg_connection* conn = request->connection;
    char size[24];
    snprintf(size, sizeof size, "%d", length);
    mg_response_header_start(conn, 200);
    mg_response_header_add(conn, "Cache-Control", "no-cache, no-store, must-revalidate, private, max-age=0", -1);
    mg_response_header_add(conn, "Expires", "0", -1);
    mg_response_header_add(conn, "Pragma", "no-cache", -1);
    mg_response_header_add(conn, "Content-Type", "text/html", -1);
    // The size comes from the caller's length, not from a NUL in the body, so length must match
    // the bytes readable at body.
    mg_response_header_add(conn, "Content-Length", size, -1);
    mg_response_header_add(conn, "Content-Security-Policy",
                           "object-src 'none'; base-uri 'none'; img-src 'self' data: blob:; frame-ancestors 'self'; "
                           "form-action 'self'",
                           -1);
    mg_response_header_add(conn, "X-Frame-Options", "SAMEORIGIN", -1);
    mg_response_header_send(conn);
    return mg_write(conn, body, (size_t)length);
}

// Copies unescaped runs whole and puts an entity between them: a<b is appended as "a", "&lt;",
// "b". Text that is already escaped gets escaped again, & becoming &amp; each time.
void AppendHtmlEscaped(TextBuffer* out, const char* text)
{
    if (!out || !text || !text[0]) return;
    const char* start = text;
    for (const char* p = text; *p; ++p) {
        const char* entity = nullptr;
        switch (*p) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        case '\'': entity = "&#39;"; break;
        default: continue;
        }
        out->Append(start, (int32_t)(p - start));
        out->AppendCStr(entity);
        start = p + 1;
    }
    // Appends what follows the last escaped character, which is the whole text when there was
    // none.
    out->AppendCStr(start);
}
