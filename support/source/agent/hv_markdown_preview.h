// hv_markdown_preview.h - page 47 (the composer's preview and its switch from
// rich to plain text) and the "OMMD-ERR" answer other agent pages share.
#pragma once

#include <stdint.h>

struct WebRequest;

// The longest plain markdown body previewed; the reply limit.
constexpr int64_t kMarkdownPreviewLimit = 65536;
// The longest rich body converted.
constexpr int64_t kRichPreviewLimit = 262144;

void HandleMarkdownPreview(uint32_t pageId, WebRequest* request);
// "OMMD-ERR\n<message>" with the HTTP status.
void AnswerMarkdownStatus(WebRequest* request, int status, const char* message);
