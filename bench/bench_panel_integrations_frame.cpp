// Frames of the Integrations tab's five list pages (social channels, routing
// rules, webhooks, API tokens, mail screening rules), each over 1,000 rows
// with 126 departments, against a bare ImGui table of the same cell texts
// computed beforehand, in the same run.
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "guisource/hv_headless_ui.h"
#include "guisource/hv_list_view.h"
#include "guisource/panel/hv_integration_pages.h"
#include "guisource/panelcore/hv_cell_text.h"
#include "guisource/panelcore/hv_panel_model.h"

namespace {

// Times frames of five list pages and, for each, a plain ImGui table showing the same strings. The
// benchmark argument indexes kPages, which ties a page's draw function to its cell function and
// column count, so equal arguments in the two benchmarks mean the same page. FillCopy gives both
// the same rows. The live benchmark draws from the model throughout; the bare one asks the cell
// function for each text once, stores the results, releases the model and only then draws.
const int kRows = 1000;
const int kDepartments = 126;

// Both benchmarks draw through here, so the cost of the enclosing window is the same on each side.
// End must follow Begin in every frame, so body may return early but must not skip past it.
void InWindow(const std::function<void()>& body)
{
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(800, 700));
    ImGui::Begin("Panel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    body();
    ImGui::End();
}

void Set(TextBuffer* t, const std::string& v)
{
    t->Assign(v.data(), (int32_t)v.size());
}

// 126 departments and 1,000 rows in each of the five lists; every fourth row
// inactive, departments cycling through the list (and 0, and one unknown).
void FillCopy(PanelModel* m)
{
    SupportStore* s = &m->copy.lists;
    for (int i = 1; i <= kDepartments; i++) {
        DeptRowNode* d = AppendDeptRow(&s->deptList);
        d->deptid = (uint32_t)i;
        Set(&d->deptname, "Department number " + std::to_string(i));
    }
    for (int i = 0; i < kRows; i++) {
        // Row 20 gets 0, row 21 gets 999, which lies above the 126 filled ids and so matches no
        // department, and row 135 gets 135 % 126 + 1 = 10. Each of the two special cases takes 100
        // of the 1,000 rows.
        const uint32_t dept = i % 10 == 0 ? 0 : i % 10 == 1 ? 999 : (uint32_t)(i % kDepartments + 1);
        const int inactive = i % 4 == 0;
        SocialChannelRowNode* c = AppendSocialChannelRow(&s->socialChannelList);
        c->chanid = (uint32_t)i + 1;
        // The same remainder drives the inactive flag, so the inactive channels are exactly those
        // with chantype 1; the mail rules' action below is tied to it likewise.
        c->chantype = i % 4 + 1;
        c->deptid = dept;
        c->isnotactive = inactive;
        Set(&c->name, "Channel " + std::to_string(i));
        SocialRouteRowNode* r = AppendSocialRouteRow(&s->socialRouteList);
        r->srid = (uint32_t)i + 1;
        r->deptid = dept;
        r->isnotactive = inactive;
        Set(&r->keywords, "refund, chargeback, billing error " + std::to_string(i));
        WebhookRowNode* w = AppendWebhookRow(&s->webhookList);
        w->whid = (uint64_t)i + 1;
        w->deptid = dept;
        w->isnotactive = inactive;
        Set(&w->name, "Hook " + std::to_string(i));
        Set(&w->url, "https://hooks.example.test/receive/" + std::to_string(i));
        APITokenRowNode* t = AppendAPITokenRow(&s->apiTokenList);
        t->atid = (uint64_t)i + 1;
        t->deptid = dept;
        t->isnotactive = inactive;
        t->canwrite = i % 2;
        Set(&t->name, "Application " + std::to_string(i));
        MailRuleRowNode* mr = AppendMailRuleRow(&s->mailRuleList);
        mr->mrid = (uint32_t)i + 1;
        // The three cycles have lengths 7, 4 and 3, so their combinations repeat only after 84
        // rows; row 10 gets matchfield 4, action 3 and risklevel 1.
        mr->matchfield = i % 7 + 1;
        mr->action = i % 4 + 1;
        mr->risklevel = i % 3;
        mr->isnotactive = inactive;
        Set(&mr->pattern, "pattern-" + std::to_string(i) + "@example.test");
    }
}

// One page under test. draw and cell must belong to the same page, and columns bounds the column
// numbers passed to cell, which gets the PanelModel as its context.
struct Page {
    const char* name;
    void (*draw)(PanelModel*);
    ListViewCellFn cell;
    int columns;
    const char* modal;  // drawn as its own window (opened once), else null
};

// A further entry needs a larger array size and a wider DenseRange in both registrations at the
// end.
const Page kPages[5] = {
    {"social channels", DrawSocialChannelsPage, SocialChannelCell, 3, nullptr},
    {"routing rules", DrawSocialRoutingPage, SocialRouteCell, 2, "Social Routing"},
    {"webhooks", DrawWebhooksPage, WebhookCell, 3, nullptr},
    {"API tokens", DrawApiTokensPage, ApiTokenCell, 3, nullptr},
    {"mail rules", DrawMailScreeningPage, MailRuleCell, 4, nullptr},
};

void BM_IntegrationsPageFrame(benchmark::State& state)
{
    const Page& page = kPages[state.range(0)];
    state.SetLabel(page.name);
    PanelModel m;
    m.Init();
    FillCopy(&m);
    HeadlessUi ui;
    ui.Start(800, 700);
    bool opened = false;
    auto draw = [&] {
        InWindow([&] {
            // The popup is opened inside the window and before the page is drawn, because ImGui
            // derives its id from the current window. The flag lives outside the lambda, so this
            // happens in the first warm-up frame only and not in the timed ones.
            if (page.modal && !opened) {
                ImGui::OpenPopup(page.modal);
                opened = true;
            }
            page.draw(&m);
        });
    };
    ui.Frames(10, draw);
    for (auto _ : state) ui.Frame(draw);
    m.Release();
}

void BM_BareTableFrame(benchmark::State& state)
{
    const Page& page = kPages[state.range(0)];
    state.SetLabel(page.name);
    PanelModel m;
    m.Init();
    FillCopy(&m);
    std::vector<std::string> cells;
    char out[HV_CELL_SIZE];
    for (int32_t row = 0; row < kRows; row++)
        for (int32_t column = 0; column < page.columns; column++) {
            out[0] = 0;
            // Cells are stored row by row, and the copy is made before the shared buffer is
            // cleared for the next cell.
            cells.push_back(page.cell(row, column, out, &m));
        }
    // The strings now own their text, so the timed frames need nothing from the model.
    m.Release();
    HeadlessUi ui;
    ui.Start(800, 700);
    int selected = -1;
    auto draw = [&] {
        InWindow([&] {
            // When BeginTable returns false, EndTable must not be called. The return leaves just
            // the inner lambda, so InWindow still reaches its End.
            if (!ImGui::BeginTable("bare", page.columns, ImGuiTableFlags_Borders | ImGuiTableFlags_ScrollY,
                                   ImVec2(520, 340)))
                return;
            ImGuiListClipper clipper;
            clipper.Begin(kRows);
            // The clipper hands out the range of rows in view, so a frame submits a small part of
            // the 1,000 rows.
            while (clipper.Step())
                for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; row++) {
                    ImGui::TableNextRow();
                    for (int column = 0; column < page.columns; column++) {
                        ImGui::TableSetColumnIndex(column);
                        // In a page of 4 columns, row 3 and column 2 give index 14.
                        const std::string& text = cells[(size_t)row * page.columns + column];
                        if (column == 0) {
                            // The first cell spans all the columns, so a click anywhere in the row
                            // selects it; selected outlives the frame because it is captured by
                            // reference.
                            if (ImGui::Selectable(text.c_str(), selected == row, ImGuiSelectableFlags_SpanAllColumns))
                                selected = row;
                        } else {
                            ImGui::TextUnformatted(text.c_str());
                        }
                    }
                }
            ImGui::EndTable();
        });
    };
    ui.Frames(10, draw);
    for (auto _ : state) ui.Frame(draw);
}

BENCHMARK(BM_IntegrationsPageFrame)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareTableFrame)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace
