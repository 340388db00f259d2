// Frames of the Departments page over 1,000 departments and 20,000
// permission rows, against the bare list view over the same cell texts
// computed beforehand. The page's counts come from one pass over the
// permissions per frame.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <string>
#include <vector>

#include "guisource/hv_headless_ui.h"
#include "guisource/hv_list_view.h"
#include "guisource/panel/hv_support_settings_tabs.h"
#include "guisource/panelcore/hv_panel_model.h"

namespace {

const int kDepartments = 1000;
const int kPermissions = 20000;
const int kAgents = 400;

void Set(TextBuffer* t, const std::string& v)
{
    t->Assign(v.data(), (int32_t)v.size());
}

// Fills the model's lists, which must have been initialised. Every seventh department and every
// fifth agent is inactive.
void Fill(PanelModel* m)
{
    SupportStore* s = &m->copy.lists;
    for (int d = 1; d <= kDepartments; d++) {
        DeptRowNode* row = AppendDeptRow(&s->deptList);
        row->deptid = (uint32_t)d;
        row->isnotactive = d % 7 == 0;
        Set(&row->deptname, "Department " + std::to_string(d));
        ChannelEmailRowNode* ch = AppendChannelEmailRow(&s->channelEmailList);
        ch->emailchid = (uint32_t)d;
        ch->deptid = (uint32_t)d;
        Set(&ch->retrieveuser, "box" + std::to_string(d) + "@example.org");
        Set(&ch->sendemail, "reply" + std::to_string(d) + "@example.org");
    }
    for (int a = 1; a <= kAgents; a++) {
        SolverRowNode* row = AppendSolverRow(&s->solverList);
        row->sid = (uint64_t)a;
        row->isnotactive = a % 5 == 0;
    }
    // Each department gets 20 rows, but only two different agents: the pairs repeat after 2,000
    // rows. Department 1 meets agents 1 and 201, both active; department 5 meets 5 and 205, both
    // inactive.
    for (int p = 0; p < kPermissions; p++) {
        PermissionsRowNode* row = AppendPermissionsRow(&s->permissionsList);
        row->deptid = (uint32_t)(p % kDepartments + 1);
        row->sid = (uint64_t)(p % kAgents + 1);
    }
}

// Draws body in a window that covers the whole 800 by 700 display, so both benchmarks share the
// same surroundings. ImGui wants End called whatever Begin returned.
void InWindow(const std::function<void()>& body)
{
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(800, 700));
    ImGui::Begin("Panel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    body();
    ImGui::End();
}

void BM_DepartmentsPageFrame(benchmark::State& state)
{
    PanelModel m;
    m.Init();
    Fill(&m);
    HeadlessUi ui;
    ui.Start(800, 700);
    auto draw = [&] { InWindow([&] { DrawDepartmentsPage(&m); }); };
    // Five untimed frames let the window and its first-use work settle before measuring.
    ui.Frames(5, draw);
    for (auto _ : state) ui.Frame(draw);
    m.Release();
}

// Cell texts lie row after row, three per department, so row 2, column 1 is cells[7]; inactive has
// one entry per row.
struct Precomputed {
    std::vector<std::string> cells;
    std::vector<int> inactive;
};

// Cell callback for the list view. A negative column asks for the row's state string instead of a
// text. The returned pointers lead into the vectors, so these must not change while frames are
// drawn.
const char* PrecomputedCell(int32_t row, int32_t column, char*, void* context)
{
    const Precomputed* p = static_cast<const Precomputed*>(context);
    if (column < 0) return p->inactive[(size_t)row] ? "1;1" : "0;1";
    return p->cells[(size_t)row * 3 + column].c_str();
}

void BM_BareListViewFrame(benchmark::State& state)
{
    PanelModel m;
    m.Init();
    Fill(&m);
    Precomputed p;
    SupportStore* s = &m.copy.lists;
    // The per-department counting happens here, ahead of the timed loop. Three pushes per row, in
    // column order, keep the index arithmetic of PrecomputedCell right.
    for (const DeptRowNode* d = s->deptList.first; d; d = d->next) {
        p.cells.push_back(d->deptname.CStr());
        p.cells.push_back(std::to_string(CountDeptPermissions(s, d->deptid)) + " (" +
                          std::to_string(CountActiveAgentsInDept(s, d->deptid)) + " active)");
        p.cells.push_back("box@example.org / reply@example.org");
        p.inactive.push_back(d->isnotactive);
    }
    // The texts were copied into p, so the model is no longer needed for drawing.
    m.Release();
    static const char* const titles[3] = {"Department", "Agent Count", "Mailbox / Reply Email"};
    static const int32_t widths[2] = {170, 110};
    int32_t selection = -1;
    HeadlessUi ui;
    ui.Start(800, 700);
    auto draw = [&] {
        InWindow([&] {
            // The row count must equal the departments stored in p, because the callback indexes
            // without a bounds check.
            DrawListView(3, "deptlist", kDepartments, PrecomputedCell, &p, titles, widths, &selection, nullptr, 520,
                         340, 0, 1, 0, nullptr);
        });
    };
    ui.Frames(5, draw);
    for (auto _ : state) ui.Frame(draw);
}

BENCHMARK(BM_DepartmentsPageFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareListViewFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
