// hv_page_answers.h - the answer writers and text helpers every page shares:
// the complete agent page with its no-cache and framing headers, and HTML
// escaping of the five characters that matter.
#pragma once

#include <stddef.h>

struct WebRequest;
struct TextBuffer;

// Answers 200 with a complete page: no caching, Content-Security-Policy and
// X-Frame-Options SAMEORIGIN. Nothing is sent without a request, connection or
// body, or with a negative length.
int SendHtmlPage(WebRequest* request, const char* body, int length);

// Appends the text with & < > " ' escaped; nothing for none or an empty text.
void AppendHtmlEscaped(TextBuffer* out, const char* text);
