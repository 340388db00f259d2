// hv_integrations_tab.cpp - the Integrations tab of Support System Settings:
// five cards, each opening the window of one page.
#include <imgui.h>

#include "guisource/hv_themed_modal.h"
#include "guisource/hv_themed_widgets.h"
#include "guisource/panel/hv_ai_providers_page.h"
#include "guisource/panel/hv_dialog_draw.h"
#include "guisource/panel/hv_integration_pages.h"
#include "guisource/panel/hv_panel_style.h"
#include "guisource/panel/hv_support_settings_tabs.h"
#include "guisource/panelcore/hv_panel_model.h"

// The tab is a stack of cards, each of which draws itself at *y and moves *y on to where the next
// one starts. A pressed button opens a popup named by the card's title, and DrawIntegrationsTab
// then draws the page of whichever popup is open. Opening and drawing must happen in the same
// window and ID scope, since ImGui derives the popup's ID from both.
int DrawIntegrationCard(float* y, const char* title, const char* description, const char* button, const char* modal)
{
    PanelTheme* theme = GetPanelTheme();
    const float s = theme->scale;
    const float right = ImGui::GetWindowContentRegionMax().x;
    ImGui::SetCursorPos(ImVec2(20 * s, *y));
    ImGui::PushFont(PanelFont(kFontBold16));
    DrawPanelText(title);
    ImGui::PopFont();
    ImGui::SetCursorPos(ImVec2(20 * s, *y + 1.4f * ImGui::GetTextLineHeight()));
    ImGui::PushTextWrapPos(right - 162 * s);
    DrawHintText(description);
    ImGui::PopTextWrapPos();
    // Turns the description's screen position into window coordinates, as *y is: 500 on screen, in
    // a window at 100 scrolled by 50, gives 450.
    const float bottom = ImGui::GetItemRectMax().y - ImGui::GetWindowPos().y + ImGui::GetScrollY();
    ImGui::SetCursorPos(ImVec2(right - 144 * s, *y + 8 * s));
    const ImVec2 size(120, 0);
    int pressed = ThemedButton(button, &size, &theme->secondaryButton, theme);
    if (pressed) ImGui::OpenPopup(modal);
    // A card takes at least 40 units, so a short description cannot pull the next card up over the
    // button. From y = 100 at scale 1, text ending at 130 puts the next card at 158, and text
    // ending at 160 puts it at 178.
    const float titleBottom = *y + 40 * s;
    *y = (bottom > titleBottom ? bottom : titleBottom) + 18 * s;
    return pressed;
}

void DrawIntegrationsTab(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    const float s = theme->scale;
    const float top = ImGui::GetCursorPosY();
    ImGui::SetCursorPosX(10 * s);
    DrawPanelText("Connect external services and manage API access.\n"
                  "Changes take effect when you save Support System Settings.");
    float y = top + 3 * ImGui::GetTextLineHeightWithSpacing();
    struct Card {
        const char* title;
        const char* description;
        const char* button;
        void (*page)(PanelModel*);
    };
    // The part after ## is not shown but keeps the IDs of the equally labelled buttons apart.
    static const Card cards[5] = {
        {HV_CARD_AI, "Draft replies with Claude, ChatGPT, Grok, or a custom provider.", "Configure...##ai",
         DrawAiProvidersPage},
        {HV_CARD_SOCIAL, "Inbound X / Messenger / Instagram message channels.", "Configure...##social",
         DrawSocialChannelsPage},
        {HV_CARD_WEBHOOK, "Outbound HTTP notifications for ticket lifecycle events.", "Configure...##wh",
         DrawWebhooksPage},
        {HV_CARD_TOKENS, "Access tokens for the inbound /api/v1 REST interface.", "Configure...##api",
         DrawApiTokensPage},
        {HV_CARD_MAIL, "Block / allow / hold rules applied to inbound email.", "Configure...##mail",
         DrawMailScreeningPage},
    };
    for (int i = 0; i < 5; i++)
        if (DrawIntegrationCard(&y, cards[i].title, cards[i].description, cards[i].button, cards[i].title) && i == 0)
            OpenAiAssistantPage(model);
    const ImVec2 size(620, 560);
    for (const Card& card : cards) {
        if (!BeginThemedModal(card.title, ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings, &size, 0,
                              theme))
            continue;
        card.page(model);
        ImGui::EndPopup();
    }
}
