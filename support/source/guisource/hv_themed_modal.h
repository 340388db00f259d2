// hv_themed_modal.h - the panel's modal window: centred in the main window,
// shown only once its layout has settled, optionally fading and sliding in.
#pragma once

#include <imgui.h>

#include "guisource/hv_panel_theme.h"

// title is the popup's id text (opened elsewhere with ImGui::OpenPopup) and its
// window title. size: unscaled, used when both are above 0 (null = 0, 0).
// fadeSeconds 0 means no animation. After a 1 the caller draws the body, calls
// ImGui::EndPopup and, when fadeSeconds was above 0, ImGui::PopStyleVar once.
// After a 0 it does neither.
int BeginThemedModal(const char* title, ImGuiWindowFlags flags, const ImVec2* size, float fadeSeconds,
                     const PanelTheme* theme);
