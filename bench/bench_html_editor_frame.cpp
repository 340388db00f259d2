// Headless frames of the "Custom Page HTML" window over a 128 KB full page
// template (the Customization page beneath it included), against a bare
// multi-line input over the same text in a window of the same size, in the
// same run. The editor box measures its text only when the length changes.
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>

#include "guisource/hv_headless_ui.h"
#include "guisource/panel/hv_support_settings_tabs.h"
#include "guisource/panelcore/hv_panel_model.h"

namespace {

// Lines of markup up to just under 128 KB, the content marker in the middle.
std::string LongPage()
{
    std::string page = "<!DOCTYPE html><html lang=\"en\"><head><meta name=\"viewport\" content=\"width=device-width\">"
                       "</head><body>\n";
    char line[96];
    for (int i = 0; page.size() < HV_BRAND_PAGE_LIMIT - 200; i++) {
        snprintf(line, sizeof line, "<div class=\"acme-row\" id=\"r%d\"><span>Row %d of the page</span></div>\n", i, i);
        page += line;
        if (i == 800) page += "<!--hv:content-->\n";
    }
    return page + "</body></html>\n";
}

void InWindow(const std::function<void()>& body)
{
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(800, 700));
    ImGui::Begin("Panel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    body();
    ImGui::End();
}

void BM_HtmlEditorFrame(benchmark::State& state)
{
    const std::string page = LongPage();
    PanelModel* m = new PanelModel();
    m->Init();
    m->LoadBrandingIntoEditor();
    BrandingEditor& b = m->branding;
    b.brandEnabled = true;
    b.pageMode = 1;
    b.undoPageValid = 1;
    b.requestedTab = 3;
    memcpy(b.pageHtml.data, page.data(), page.size());
    HeadlessUi ui;
    ui.Start(800, 700);
    bool open = true;
    auto draw = [&] {
        InWindow([&] {
            // The same id stack as the page's own Edit... button.
            if (open) ImGui::OpenPopup("Custom Page HTML");
            open = false;
            DrawCustomizationPage(m);
        });
    };
    ui.Frames(8, draw);
    for (auto _ : state) ui.Frame(draw);
    state.counters["bytes"] = (double)strlen(b.pageHtml.data);
    m->Release();
    delete m;
}

void BM_BareMultilineFrame(benchmark::State& state)
{
    const std::string page = LongPage();
    std::string buffer(HV_BRAND_PAGE_SIZE, '\0');
    memcpy(&buffer[0], page.data(), page.size());
    HeadlessUi ui;
    ui.Start(800, 700);
    auto draw = [&] {
        InWindow([&] {
            ImGui::InputTextMultiline("##bare_page", &buffer[0], buffer.size(), ImVec2(580, 300),
                                      ImGuiInputTextFlags_AllowTabInput);
        });
    };
    ui.Frames(8, draw);
    for (auto _ : state) ui.Frame(draw);
    state.counters["bytes"] = (double)page.size();
}

BENCHMARK(BM_HtmlEditorFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareMultilineFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
