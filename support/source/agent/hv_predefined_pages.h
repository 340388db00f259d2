// hv_predefined_pages.h - the Replies panel (page 58) and saving a reply from
// the reply box as a predefined reply (page 59).
#pragma once

#include <stdint.h>

struct WebRequest;

void HandlePredefinedRepliesPanel(uint32_t pageId, WebRequest* request);
void HandleSavePredefinedReply(uint32_t pageId, WebRequest* request);

