// hv_ai_providers_page.h - the page drawn inside the Integrations tab's
// "AI Assistant" window: the AI connections, the knowledge sources folder and
// the product brief.
#pragma once

#include <stdint.h>

struct PanelModel;

// Called when the "AI Assistant" card's button is pressed, before the window
// is first drawn: the knowledge sources folder becomes the data folder +
// "/aiknowledge" (empty when the data folder is unknown) and its status line
// is read again.
void OpenAiAssistantPage(PanelModel* model);
// One frame of the page, inside the "AI Assistant" window; the page's Close
// button closes that window.
void DrawAiProvidersPage(PanelModel* model);

// The cells of the connection list and the "Knowledge files" list (context:
// the model); column -1 gives the row style.
const char* AiHookListCell(int32_t row, int32_t column, char* out, void* context);
const char* KnowledgeFileListCell(int32_t row, int32_t column, char* out, void* context);
