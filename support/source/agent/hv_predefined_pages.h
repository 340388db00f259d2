// hv_predefined_pages.h - the Replies panel (page 58) and saving a reply from
// the reply box as a predefined reply (page 59).
#pragma once

#include <stdint.h>

struct WebRequest;

void HandlePredefinedRepliesPanel(uint32_t pageId, WebRequest* request);
void HandleSavePredefinedReply(uint32_t pageId, WebRequest* request);

// Called by the delete between its re-read and its UPDATE; tests use it to
// change the reply from another connection at that moment.
using PredefinedDeleteHook = void (*)(uint32_t crid);
void SetPredefinedDeleteHook(PredefinedDeleteHook hook);
