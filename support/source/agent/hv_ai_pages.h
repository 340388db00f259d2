// hv_ai_pages.h - the agent pages that ask an AI hook about the ticket on
// screen (reply draft 42, summary 43) and keep each agent's own instructions
// and product brief per hook (60).
#pragma once

#include <stdint.h>

struct WebRequest;

void HandleAIDraftRequest(uint32_t pageId, WebRequest* request);
void HandleAISummaryRequest(uint32_t pageId, WebRequest* request);
void HandleAIPromptRequest(uint32_t pageId, WebRequest* request);
void InstallAIPages();

// The change token of a text: 64-bit FNV-1a from the basis 1469598103934665603,
// as 16 lower-case hexadecimal digits and a NUL.
void TextChangeToken(const char* text, int32_t length, char out[17]);

extern const char kSummaryTask[];
