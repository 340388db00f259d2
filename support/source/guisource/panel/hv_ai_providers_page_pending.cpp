// hv_ai_providers_page_pending.cpp - the AI Assistant window until its page is
// built: a line saying so and a Close button.
#include "guisource/hv_themed_widgets.h"
#include "guisource/panel/hv_ai_providers_page.h"
#include "guisource/panel/hv_dialog_draw.h"
#include "imgui.h"

void OpenAiAssistantPage(PanelModel*) {}

void DrawAiProvidersPage(PanelModel*)
{
    DrawHintText("AI connections are not available in this version of the control panel.");
    if (ImGui::Button("Close##aiclose", ImVec2(110, 0)))
        ImGui::CloseCurrentPopup();
}
