// Frames of the list view over 2,000 rows of 3 columns (a third of the cells
// cut), against a plain library table that draws the same texts with
// TextUnformatted and only its visible rows; and the list view with the probe.
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "guisource/hv_headless_ui.h"
#include "guisource/hv_list_view.h"
#include "guisource/hv_ui_probe.h"

namespace {

const int kRows = 2000;

struct Texts {
    std::vector<std::string> cells;  // row * 3 + column
    Texts()
    {
        for (int r = 0; r < kRows; r++) {
            cells.push_back("Queue " + std::to_string(r));
            // Every row's middle cell is wider than its column: a third of all cells are cut.
            cells.push_back("requester-" + std::to_string(r) +
                            "@example.org wrote a subject line that is far too long for this column");
            cells.push_back(std::to_string(r * 3) + " open");
        }
    }
};

const Texts& AllTexts()
{
    static Texts texts;
    return texts;
}

const char* Cell(int32_t row, int32_t column, char*, void*)
{
    if (column < 0) return "0;1";
    return AllTexts().cells[(size_t)row * 3 + column].c_str();
}

const char* kTitles[] = {"Queue", "Requester", "Open"};
const int32_t kWidths[] = {160, 300};

void InMainWindow(const std::function<void()>& body)
{
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(800, 700));
    ImGui::Begin("Panel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    body();
    ImGui::End();
}

void RunListView(benchmark::State& state, bool withProbe)
{
    HeadlessUi ui;
    ui.Start(800, 700);
    UiProbe probe;
    AttachUiProbe(withProbe ? &probe : nullptr);
    int32_t selection = (int32_t)state.range(0);
    auto draw = [&] {
        probe.Clear();
        InMainWindow([&] {
            DrawListView(3, "bench_list", kRows, Cell, nullptr, kTitles, kWidths, &selection, nullptr, 0, 600, 0, 0, 0,
                         nullptr);
        });
    };
    ui.Frames(5, draw);  // settle widths and scrolling
    for (auto _ : state) ui.Frame(draw);
    AttachUiProbe(nullptr);
    state.counters["probe_items"] = (double)probe.items.size();
}

void BM_ListViewFrame(benchmark::State& state)
{
    RunListView(state, false);
}

void BM_ListViewFrameWithProbe(benchmark::State& state)
{
    RunListView(state, true);
}

// The same texts in a plain table: fixed-width columns, a header row, only
// the visible rows drawn through the list clipper.
void BM_PlainTableFrame(benchmark::State& state)
{
    HeadlessUi ui;
    ui.Start(800, 700);
    const int firstRow = (int)state.range(0) < 0 ? 0 : (int)state.range(0);
    int frame = 0;
    auto draw = [&] {
        InMainWindow([&] {
            ImGui::BeginChild("plain", ImVec2(0, 600), true);
            if (ImGui::BeginTable("##plain", 3,
                                  ImGuiTableFlags_ScrollY | ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersOuter |
                                      ImGuiTableFlags_BordersInnerV)) {
                ImGui::TableSetupScrollFreeze(0, 1);
                ImGui::TableSetupColumn(kTitles[0], ImGuiTableColumnFlags_WidthFixed, (float)kWidths[0]);
                ImGui::TableSetupColumn(kTitles[1], ImGuiTableColumnFlags_WidthFixed, (float)kWidths[1]);
                ImGui::TableSetupColumn(kTitles[2], ImGuiTableColumnFlags_WidthStretch);
                ImGui::TableHeadersRow();
                if (frame < 5) ImGui::SetScrollY(firstRow * ImGui::GetTextLineHeightWithSpacing());
                ImGuiListClipper clipper;
                clipper.Begin(kRows);
                while (clipper.Step())
                    for (int r = clipper.DisplayStart; r < clipper.DisplayEnd; r++) {
                        ImGui::TableNextRow();
                        for (int c = 0; c < 3; c++) {
                            ImGui::TableSetColumnIndex(c);
                            ImGui::TextUnformatted(AllTexts().cells[(size_t)r * 3 + c].c_str());
                        }
                    }
                ImGui::EndTable();
            }
            ImGui::EndChild();
        });
        frame++;
    };
    ui.Frames(5, draw);
    for (auto _ : state) ui.Frame(draw);
}

}  // namespace

// The argument is the selected row (the list keeps it in view): -1 top, 1000 middle.
BENCHMARK(BM_ListViewFrame)->Arg(-1)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListViewFrameWithProbe)->Arg(-1)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainTableFrame)->Arg(-1)->Arg(1000)->Unit(benchmark::kMicrosecond);
