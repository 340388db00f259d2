// Frames of the Service levels (SLA) tab over 1,000 SLAs with 5,000
// condition rows, 1,000 schedules and 10,000 holidays, against the bare list
// view drawing the same cell texts computed beforehand, in the same run.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <functional>
#include <vector>

#include "bench/hv_bench_sla_copy.h"
#include "guisource/hv_headless_ui.h"
#include "guisource/hv_list_view.h"
#include "guisource/panel/hv_sla_pages.h"
#include "guisource/panel/hv_support_settings_tabs.h"
#include "guisource/panelcore/hv_panel_model.h"

namespace {

// Times frames of the live SLA tab against a list view that draws stored strings. Both benchmarks
// start from a model filled by FillSlaCopy and draw in the same window through InWindow. The bare
// one runs the tab's cell function once per cell, keeps the texts and the inactive flags in
// Precomputed, and releases the model before any frame is drawn.
const int kSlas = HV_BENCH_SLAS;

void InWindow(const std::function<void()>& body)
{
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(800, 700));
    ImGui::Begin("Panel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    body();
    ImGui::End();
}

void BM_SlaTabFrame(benchmark::State& state)
{
    PanelModel m;
    m.Init();
    FillSlaCopy(&m);
    HeadlessUi ui;
    ui.Start(800, 700);
    auto draw = [&] { InWindow([&] { DrawSLATab(&m); }); };
    ui.Frames(5, draw);
    for (auto _ : state) ui.Frame(draw);
    m.Release();
}

struct Precomputed {
    std::vector<std::string> cells;
    std::vector<int> inactive;
};

const char* PrecomputedCell(int32_t row, int32_t column, char*, void* context)
{
    const Precomputed* p = static_cast<const Precomputed*>(context);
    // A negative column asks for the row's inactive flag, not a text, so it must be handled before
    // the index is formed; row 2, column 3 reads cell 11.
    if (column < 0) return p->inactive[(size_t)row] ? "1" : "0";
    return p->cells[(size_t)row * 4 + column].c_str();
}

void BM_BareSlaListFrame(benchmark::State& state)
{
    PanelModel m;
    m.Init();
    FillSlaCopy(&m);
    Precomputed p;
    char out[400];
    for (int32_t row = 0; row < kSlas; row++) {
        for (int32_t column = 0; column < 4; column++) {
            out[0] = 0;
            p.cells.push_back(SLAListCell(row, column, out, &m));
        }
        // Read while the model is still filled, and stored as a number that does not depend on the
        // row node.
        p.inactive.push_back(RowListAt(&m.copy.lists.slaLotList, row)->isnotactive);
    }
    m.Release();
    static const char* const titles[4] = {"SLA Name", "Resolution Timeline", "Schedule", "Holidays"};
    static const int32_t widths[3] = {80, 150, 100};
    int32_t selection = -1;
    HeadlessUi ui;
    ui.Start(800, 700);
    auto draw = [&] {
        InWindow([&] {
            // The list view gets the address of p as its context, so p must stay unchanged in
            // place until the last frame.
            DrawListView(4, "slalist", kSlas, PrecomputedCell, &p, titles, widths, &selection, nullptr, 520, 340, 0, 1,
                         0, nullptr);
        });
    };
    // Five untimed frames take the first-use work, such as creating the window, out of the
    // measurement.
    ui.Frames(5, draw);
    for (auto _ : state) ui.Frame(draw);
}

BENCHMARK(BM_SlaTabFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSlaListFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
