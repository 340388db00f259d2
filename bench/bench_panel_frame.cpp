// Headless frames of the control panel's main window (the whole frame: theme,
// service watch, main window with its probe detached) against plain library
// calls that draw the same texts and buttons at the same places.
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "guisource/hv_headless_ui.h"
#include "guisource/panel/hv_main_window.h"
#include "guisource/panel/hv_panel_session.h"
#include "guisource/panel/hv_panel_style.h"
#include "guisource/panelcore/hv_service_control.h"

namespace {

// Draws whole frames of the panel's main window without a display and, as a yardstick, frames made
// of direct ImGui calls. The panel's service operations are replaced by the stubs in kQuiet, which
// return fixed answers: the service exists and is stopped. Headless prepares the window, fonts and
// theme in the same way for both benchmarks. The panel benchmark installs the stubs before its
// first frame and takes them out after the session is deleted.
int NotRunning(int* exists)
{
    if (exists) *exists = 1;
    return HV_SERVICE_STOPPED;
}
int IsRunning()
{
    return 0;
}
int Nothing()
{
    return 0;
}
void NoMode(const ServiceConfig*) {}
// The initialisers go by position, so their order must follow the fields of PanelServiceOps. The
// table has static storage, so the pointer handed to SetPanelServiceOps stays valid between calls.
const PanelServiceOps kQuiet = {NotRunning, IsRunning, Nothing, Nothing, NoMode};

struct Headless {
    HeadlessUi ui;
    Headless()
    {
        ui.Start(800, 700);
        LoadEmbeddedFonts();
        ApplyThemeToStyle(GetPanelTheme());
        // One empty frame outside the timed loop, run once fonts and style are in place.
        ui.Frame([] {});
    }
};

void BM_PanelMainWindowFrame(benchmark::State& state)
{
    SetPanelServiceOps(&kQuiet);
    Headless h;
    PanelSession* session = new PanelSession();
    session->model.Init();
    session->config.Init();
    // Set after Init so that this value is the one the frames see.
    session->config.showquickstart = 0;
    for (auto _ : state) h.ui.Frame([&] { DrawPanelFrame(session); });
    // The session's two parts are released by hand before delete, matching the two Init calls
    // above.
    session->config.Release();
    session->model.Release();
    delete session;
    SetPanelServiceOps(nullptr);
}
BENCHMARK(BM_PanelMainWindowFrame);

// The same items with the library's own calls: a full-size window, eight
// centred texts in three fonts, two links, seven buttons and a separator.
void BM_PlainLibraryFrame(benchmark::State& state)
{
    Headless h;
    auto centred = [](const char* text, float y) {
        // CalcTextSize measures with the current font, so a PushFont has to come before the call.
        // A text 300 wide starts at x = 250.
        ImGui::SetCursorPos(ImVec2((800 - ImGui::CalcTextSize(text).x) / 2, y));
        ImGui::TextUnformatted(text);
    };
    for (auto _ : state)
        h.ui.Frame([&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(800, 700));
            ImGui::Begin("Plain", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
            ImGui::PushFont(PanelFont(kFontRegular32));
            // The two escaped bytes are the UTF-8 form of the registered sign; the space after
            // them also ends the hex escape, which would otherwise swallow following hex digits.
            centred("Helvane\xC2\xAE Support Server", 10);
            ImGui::PopFont();
            centred("Help desk server for e-mail, web requests and live chat", 58);
            centred("Made by Helvane", 82);
            centred("Version 1.0.0", 106);
            ImGui::SetCursorPos(ImVec2(235, 138));
            ImGui::TextUnformatted("Agent access login     (local): ");
            ImGui::SameLine(0, 0);
            ImGui::TextColored(ImVec4(0, 0.5f, 1, 1), "https://127.0.0.1/agent/");
            ImGui::SetCursorPos(ImVec2(235, 162));
            ImGui::TextUnformatted("Support request page (local): ");
            ImGui::SameLine(0, 0);
            ImGui::TextColored(ImVec4(0, 0.5f, 1, 1), "https://127.0.0.1/");
            ImGui::PushFont(PanelFont(kFontBold16));
            centred("The Support server is stopped", 194);
            ImGui::PopFont();
            ImGui::SetCursorPos(ImVec2(290, 218));
            ImGui::Button("Quick Start ...", ImVec2(220, 28));
            ImGui::SetCursorPos(ImVec2(290, 266));
            ImGui::Button("Configure Support System ...", ImVec2(220, 28));
            ImGui::SetCursorPos(ImVec2(190, 314));
            ImGui::Button("General Settings ...", ImVec2(170, 28));
            // The row is centred by its numbers: 190 + 170 + 15 puts the next button at 375 and
            // the last at 500, ending at 610, which leaves 190 on the right as well.
            ImGui::SameLine(0, 15);
            ImGui::Button("Start Server", ImVec2(110, 28));
            ImGui::SameLine(0, 15);
            ImGui::Button("Stop Server", ImVec2(110, 28));
            ImGui::Separator();
            ImGui::SetCursorPos(ImVec2(312, 370));
            ImGui::Button("Close", ImVec2(80, 28));
            ImGui::SameLine(0, 15);
            ImGui::Button("Help", ImVec2(80, 28));
            ImGui::End();
        });
}
BENCHMARK(BM_PlainLibraryFrame);

}  // namespace
