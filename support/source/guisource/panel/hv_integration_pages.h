// hv_integration_pages.h - the pages of the Integrations tab, each drawn
// inside its card's window, with the cell functions of their lists.
#pragma once

#include <stdint.h>

struct PanelModel;

// The card's window titles, which are also the windows' names.
#define HV_CARD_AI      "AI Assistant"
#define HV_CARD_SOCIAL  "Social Channels"
#define HV_CARD_WEBHOOK "Webhooks"
#define HV_CARD_TOKENS  "REST API Tokens"
#define HV_CARD_MAIL    "Mail Screening"

// One card: the title, the description under it, the button at the right;
// opens the window named modal when pressed (1). Moves *y below the card.
int DrawIntegrationCard(float* y, const char* title, const char* description, const char* button, const char* modal);

void DrawSocialChannelsPage(PanelModel* model);
void DrawSocialRoutingPage(PanelModel* model);
void DrawWebhooksPage(PanelModel* model);
void DrawApiTokensPage(PanelModel* model);
void DrawMailScreeningPage(PanelModel* model);

// List cells (context: the PanelModel); "" for a row outside the list.
const char* SocialChannelCell(int32_t row, int32_t column, char* out, void* context);
const char* SocialRouteCell(int32_t row, int32_t column, char* out, void* context);
const char* WebhookCell(int32_t row, int32_t column, char* out, void* context);
const char* ApiTokenCell(int32_t row, int32_t column, char* out, void* context);
const char* MailRuleCell(int32_t row, int32_t column, char* out, void* context);
