// Frames of the Agents tab over 500 agents holding 10,000 permission rows on
// 50 departments (each cell walks the permission list), against the bare list
// view drawing the same cell texts computed beforehand, in the same run.
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "guisource/hv_headless_ui.h"
#include "guisource/hv_list_view.h"
#include "guisource/panel/hv_agent_pages.h"
#include "guisource/panel/hv_support_settings_tabs.h"
#include "guisource/panelcore/hv_panel_model.h"

namespace {

// Times frames of the live Agents tab beside frames of a list view fed with ready-made strings, so
// the two results can be compared within one run. Both benchmarks fill a PanelModel with
// FillAgents and draw through InWindow into an 800 by 700 headless window. The live one keeps its
// model until the loop is over, because DrawAgentsTab is handed it in every frame. The bare one
// copies the cell texts into Precomputed and releases the model before it draws.
const int kAgents = 500;
const int kDepartments = 50;
const int kPermissions = 10000;

void Set(TextBuffer* t, const std::string& v)
{
    t->Assign(v.c_str(), (int32_t)v.size());
}

void FillAgents(PanelModel* m)
{
    SupportStore* s = &m->copy.lists;
    for (int d = 1; d <= kDepartments; d++) {
        DeptRowNode* dept = AppendDeptRow(&s->deptList);
        dept->deptid = (uint32_t)d;
        Set(&dept->deptname, "Department " + std::to_string(d));
    }
    for (int a = 1; a <= kAgents; a++) {
        SolverRowNode* agent = AppendSolverRow(&s->solverList);
        agent->sid = (uint64_t)a;
        Set(&agent->firstname, "Agent");
        Set(&agent->lastname, "Number " + std::to_string(a));
        Set(&agent->password, "$hvs1$x");
        // Every seventh agent is inactive: 7, 14 and so on up to 497, which makes 71 of the 500.
        agent->isnotactive = a % 7 == 0;
    }
    for (int p = 0; p < kPermissions; p++) {
        PermissionsRowNode* row = AppendPermissionsRow(&s->permissionsList);
        row->permid = (uint32_t)p + 1;
        // The remainder picks the agent and the quotient the department, so no pair repeats: p =
        // 1234 gives sid 235 and deptid 3. With 10,000 rows each agent gets 20, for departments 1
        // to 20.
        row->sid = (uint64_t)(p % kAgents) + 1;
        row->deptid = (uint32_t)(p / kAgents) % kDepartments + 1;
        row->allowview = 1;
    }
    // Agents 1, 11, ... 491 each supervise the next one, 50 rows in all; the highest supervised
    // sid is 492, still an existing agent.
    for (int a = 1; a <= kAgents; a += 10) {
        SupervisionRowNode* v = AppendSupervisionRow(&s->supervisionList);
        v->sid = (uint64_t)a;
        v->supervisedsid = (uint64_t)a + 1;
        v->deptid = 1;
    }
}

void InWindow(const std::function<void()>& body)
{
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(800, 700));
    ImGui::Begin("Panel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    body();
    ImGui::End();
}

void BM_AgentsTabFrame(benchmark::State& state)
{
    PanelModel m;
    m.Init();
    FillAgents(&m);
    HeadlessUi ui;
    ui.Start(800, 700);
    auto draw = [&] { InWindow([&] { DrawAgentsTab(&m); }); };
    ui.Frames(5, draw);
    for (auto _ : state) ui.Frame(draw);
    m.Release();
}

struct Precomputed {
    std::vector<std::string> cells;  // style, then three columns per row
};

const char* PrecomputedCell(int32_t row, int32_t column, char*, void* context)
{
    const Precomputed* p = static_cast<const Precomputed*>(context);
    // Column -1 is the style slot, hence the shift by one: row 2 owns indexes 8 (style) to 11
    // (column 2).
    return p->cells[(size_t)row * 4 + (size_t)(column + 1)].c_str();
}

void BM_BareAgentListFrame(benchmark::State& state)
{
    PanelModel m;
    m.Init();
    FillAgents(&m);
    Precomputed p;
    char out[400];
    for (int32_t row = 0; row < kAgents; row++)
        for (int32_t column = -1; column < 3; column++) {
            // One buffer serves all the calls; push_back copies the text before the next call can
            // overwrite it.
            out[0] = 0;
            p.cells.push_back(AgentListCell(row, column, out, &m));
        }
    m.Release();
    static const char* const titles[3] = {"Agent", "Departments Assigned", "Is Supervisor"};
    static const int32_t widths[2] = {160, 160};
    int32_t selection = -1;
    HeadlessUi ui;
    ui.Start(800, 700);
    auto draw = [&] {
        InWindow([&] {
            DrawListView(3, "agentlist", kAgents, PrecomputedCell, &p, titles, widths, &selection, nullptr, 520, 290, 0,
                         1, 0, nullptr);
        });
    };
    ui.Frames(5, draw);
    for (auto _ : state) ui.Frame(draw);
}

BENCHMARK(BM_AgentsTabFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareAgentListFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
