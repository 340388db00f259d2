// hv_attachment_download.h - page 57: one attachment of a ticket the agent may
// see, always as a download the browser must neither sniff nor run.
#pragma once

#include <stdint.h>

struct WebRequest;

void HandleAgentAttachmentDownload(uint32_t pageId, WebRequest* request);
// 404 "Not found" for every refusal, so a missing attachment and one the agent
// may not see look the same.
void SendAgentNotFound(WebRequest* request);
