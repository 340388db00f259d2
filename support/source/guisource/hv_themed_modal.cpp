// hv_themed_modal.cpp - modal popups that stay hidden while their auto-fitted
// layout settles (so the user never sees a box jump), then fade in.
//
// The modal's state lives in the calling window's storage under keys derived
// from the popup id, so it follows the window that draws it and needs no
// registry of its own.
#include "guisource/hv_themed_modal.h"

#include <float.h>
#include <imgui_internal.h>

#include "guisource/hv_ui_probe.h"

namespace {
struct ModalKeys {
    ImGuiID frame, ready, stable, attempts, progress, grabbed, width, height, x, y;
};

ModalKeys KeysFor(ImGuiID id)
{
    ModalKeys k;
    k.frame = ImHashStr("modal.frame", 0, id);
    k.ready = ImHashStr("modal.ready", 0, id);
    k.stable = ImHashStr("modal.stable", 0, id);
    k.attempts = ImHashStr("modal.attempts", 0, id);
    k.progress = ImHashStr("modal.progress", 0, id);
    k.grabbed = ImHashStr("modal.grabbed", 0, id);
    k.width = ImHashStr("modal.width", 0, id);
    k.height = ImHashStr("modal.height", 0, id);
    k.x = ImHashStr("modal.x", 0, id);
    k.y = ImHashStr("modal.y", 0, id);
    return k;
}

void ReportModal(const char* title, ImGuiWindow* window, float alpha)
{
    UiProbe* probe = AttachedUiProbe();
    if (!probe) return;
    UiProbeItem* item = ReportProbeItem(probe, "modal", title, window->Pos,
                                        ImVec2(window->Pos.x + window->Size.x, window->Pos.y + window->Size.y));
    item->idPath = window->Name;
    item->open = true;
    item->alpha = alpha;
}
}  // namespace

int BeginThemedModal(const char* title, ImGuiWindowFlags flags, const ImVec2* size, float fadeSeconds,
                     const PanelTheme* theme)
{
    ImGuiContext& g = *GImGui;
    ImGuiWindow* caller = g.CurrentWindow;
    const ImGuiID id = caller->GetID(title);
    ImGuiStorage* store = &caller->StateStorage;
    const ModalKeys k = KeysFor(id);

    const bool isOpen = ImGui::IsPopupOpen(id, ImGuiPopupFlags_None);
    const int frame = ImGui::GetFrameCount();
    if (isOpen && store->GetInt(k.frame, -2) != frame - 1) {
        store->SetInt(k.ready, 0);
        store->SetInt(k.stable, 0);
        store->SetInt(k.attempts, 0);
        store->SetFloat(k.progress, 0);
        store->SetInt(k.grabbed, 0);
    }
    store->SetInt(k.frame, isOpen ? frame : -2);

    const bool fading = fadeSeconds > 0;
    const bool ready = store->GetInt(k.ready) != 0;
    ImGuiWindow* popup = ImGui::FindWindowByName(title);
    float eased = 1, slide = 0;
    bool fadeDoneBefore = true;
    bool grabbed = store->GetInt(k.grabbed) != 0;
    if (fading && ready) {
        const float before = store->GetFloat(k.progress);
        fadeDoneBefore = before >= 1;
        const float progress = ImMin(1.0f, before + ImMin(g.IO.DeltaTime, 0.1f) / fadeSeconds);
        store->SetFloat(k.progress, progress);
        eased = progress * progress * (3 - 2 * progress);
        slide = theme->modalSlide * theme->scale * (1 - eased);
        if (grabbed || (popup && g.MovingWindow && g.MovingWindow->RootWindow == popup->RootWindow)) {
            grabbed = true;
            store->SetInt(k.grabbed, 1);
            slide = 0;
        }
    }

    if (size && size->x > 0 && size->y > 0)
        ImGui::SetNextWindowSize(ImVec2(size->x * theme->scale, size->y * theme->scale), ImGuiCond_Always);
    const ImVec2 centre(caller->Pos.x + caller->Size.x / 2, caller->Pos.y + caller->Size.y / 2 + slide);
    const bool pinned = !ready || (fading && !fadeDoneBefore && !grabbed);
    ImGui::SetNextWindowPos(centre, pinned ? ImGuiCond_Always : ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    if (fading) ImGui::PushStyleVar(ImGuiStyleVar_Alpha, eased);

    if (!isOpen) {
        g.NextWindowData.ClearFlags();
        if (fading) ImGui::PopStyleVar();
        return 0;
    }
    // The library ends a popup it refuses to begin itself.
    if (!ImGui::BeginPopupModal(title, nullptr, flags)) {
        if (fading) ImGui::PopStyleVar();
        return 0;
    }
    ImGuiWindow* window = g.CurrentWindow;
    if (fading && ImGui::GetTopMostPopupModal() == window)
        g.DimBgRatio = !ready ? 0.0f : (eased < 1 ? ImMin(g.DimBgRatio, eased) : g.DimBgRatio);
    if (ready) {
        ReportModal(title, window, eased);
        return 1;
    }

    const bool autoFitting = window->AutoFitFramesX > 0 || window->AutoFitFramesY > 0;
    // In the frame the library measures a new popup, its centred position is
    // still pending; compare where it is being put, not where it was.
    ImVec2 pos = window->Pos;
    if (window->SetWindowPosVal.x != FLT_MAX)
        pos = ImFloor(ImVec2(window->SetWindowPosVal.x - window->Size.x * window->SetWindowPosPivot.x,
                             window->SetWindowPosVal.y - window->Size.y * window->SetWindowPosPivot.y));
    const bool same = store->GetFloat(k.width, -1) == window->Size.x &&
                      store->GetFloat(k.height, -1) == window->Size.y && store->GetFloat(k.x, -1e9f) == pos.x &&
                      store->GetFloat(k.y, -1e9f) == pos.y && store->GetInt(k.attempts) > 0;
    const int stable = (autoFitting || !same) ? 0 : store->GetInt(k.stable) + 1;
    store->SetInt(k.stable, stable);
    store->SetFloat(k.width, window->Size.x);
    store->SetFloat(k.height, window->Size.y);
    store->SetFloat(k.x, pos.x);
    store->SetFloat(k.y, pos.y);
    const int attemptsBefore = store->GetInt(k.attempts);
    store->SetInt(k.attempts, attemptsBefore + 1);
    if (stable > 1 || attemptsBefore > 5) {
        store->SetInt(k.ready, 1);
        if (!fading) {
            ReportModal(title, window, eased);
            return 1;
        }
    }
    // Laid out but not drawn this frame. Begin has already read the window's
    // hidden-frame counters, so the flag itself is set; raising a counter
    // here would hide the next frame as well.
    window->Hidden = true;
    ReportModal(title, window, eased);
    return 1;
}
