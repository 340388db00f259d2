// hv_predefined_pages.h - the Replies panel (page 58) and saving a reply from
// the reply box as a predefined reply (page 59).
#pragma once

#include <stdint.h>

struct WebRequest;

void HandlePredefinedRepliesPanel(uint32_t pageId, WebRequest* request);
void HandleSavePredefinedReply(uint32_t pageId, WebRequest* request);


struct TextBuffer;
class SupportStore;
// The panel's list view as the agent would get it, without a notice.
void RenderPredefinedRepliesList(TextBuffer* out, SupportStore* store, uint64_t agentId);
