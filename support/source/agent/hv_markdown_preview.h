// hv_markdown_preview.h - page 47 (the composer's preview and its switch from
// rich to plain text) and small helpers the agent pages share: the "OMMD-ERR"
// answer, the short duration text and the status bucket of a ticket.
#pragma once

#include <stdint.h>

struct TextBuffer;
struct WebRequest;
class SupportStore;

// The longest plain markdown body previewed; the reply limit.
constexpr int64_t kMarkdownPreviewLimit = 65536;
// The longest rich body converted.
constexpr int64_t kRichPreviewLimit = 262144;

void HandleMarkdownPreview(uint32_t pageId, WebRequest* request);
// "OMMD-ERR\n<message>" with the HTTP status.
void AnswerMarkdownStatus(WebRequest* request, int status, const char* message);
// "%ldd %ldh", "%ldh %ldm" or "%ldm"; negative counts as 0. Replaces out.
void FormatDuration(int64_t seconds, TextBuffer* out);
// 2 resolved, 1 pending, 0 open (also for a status that is not cached).
int StatusBucketOf(SupportStore* store, uint32_t statusid);
