// hv_portal_frame.h - what every full portal page shares when it is answered:
// the slot markers of the embedded page templates, the wrapping of a rendered
// page in the organisation's own full-page template, the error-page title, the
// out-of-memory answer, embed mode, and the chat launcher's presence and
// department choice.
//
// The organisation's template and branding HTML are never compiled as page
// templates: they are values and byte ranges spliced as they stand, so include
// comments or "##name##" in them stay literal text.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct WebRequest;
struct TextBuffer;
struct PageTemplate;
struct CustomPageFrame;
class SupportStore;

// The 119-byte body of the out-of-memory answer.
extern const char kOutOfMemoryBody[];

// Answers the rendered page (200, text/html), wrapped in the organisation's
// template when the frame says so and the page's markers allow it; any doubt
// answers the page unwrapped. extraHeader (one "Name: value" line, or none) is
// added to the answer: a referrer policy for pages whose address carries a token.
int SendPortalPage(WebRequest* request, const char* page, int32_t length, const CustomPageFrame* frame,
                   const char* extraHeader = nullptr);
// The same with "Error: " written at the start of the page title.
int SendPortalErrorPage(WebRequest* request, const char* page, int32_t length, const CustomPageFrame* frame);
// Logs the page (default "portal page") and answers 500 text/plain without
// caching: the page could not be built completely and is never sent truncated.
int SendOutOfMemoryPage(WebRequest* request, const char* what);

// Byte position of a marker at or after start, or -1; the last one, or -1.
int32_t FindMarker(const char* text, int32_t length, int32_t start, const char* marker);
int32_t FindLastMarker(const char* text, int32_t length, const char* marker);
// Appends text[start, end) with every "<!--hv:title-->" replaced by the title.
void AppendTemplateRange(TextBuffer* out, const char* text, int32_t start, int32_t end, const char* title,
                         int32_t titleLength);
// Appends the text with & < > " ' escaped; nothing for none.
void AppendHtmlEscapedText(TextBuffer* out, const char* text);

// Whether the page is shown inside another site: a POST's form field "embed"
// decides when present, else the query value; '1' means embedded.
int IsEmbedRequest(WebRequest* request);
void SetEmbedVars(PageTemplate* page, int embed);
// The chat launcher: zone chaton, chatpresence, chatdotcls and chatdeptfield
// (nothing when showChat is 0 or no department is active).
void SetChatPresence(PageTemplate* page, SupportStore* store, int showChat);
