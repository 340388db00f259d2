// The SLA editor's load and store of one SLA on a copy of 1,000 SLAs (5,000
// condition rows, 1,000 schedules, 10,000 holidays), against plain loops
// making the same row copies over the same lists, in the same run.
#include <benchmark/benchmark.h>

#include "bench/hv_bench_sla_copy.h"
#include "guisource/panelcore/hv_panel_model.h"

namespace {

// Two benchmarks repeat a load and a store of SLA 500, each on a PanelModel of its own filled by
// FillSlaCopy: one through the editor's methods, one by walking the lists. What a pass reads it
// writes back to the same rows, so the next pass finds its rows again.
const uint32_t kEdited = 500;

void BM_LoadAndStoreSla(benchmark::State& state)
{
    PanelModel m;
    m.Init();
    FillSlaCopy(&m);
    // RowListAt takes a position, 499 here. Both benchmarks work on the same SLA only as long as
    // FillSlaCopy puts id 500 at that place.
    const SLALotRow* lot = RowListAt(&m.copy.lists.slaLotList, (int32_t)kEdited - 1);
    for (auto _ : state) {
        m.LoadSLAIntoEditor(lot);
        m.StoreSLAFromEditor();
    }
    m.Release();
}

// The same copies by plain walks: the SLA row, its targets, schedule and
// holidays out of the lists, then back into them.
void BM_PlainRowCopies(benchmark::State& state)
{
    PanelModel m;
    m.Init();
    FillSlaCopy(&m);
    SupportStore* s = &m.copy.lists;
    SLALotRow row;
    ClearSLALotRow(&row);
    SLASchedExcRowList holidays;
    // Eight slots for each of five condition rows, of which slots 0 and 2 are used: the third row
    // fills 16 and 18. The n < 5 test keeps the index inside the array.
    int32_t targets[40];
    int32_t hours[28];
    for (auto _ : state) {
        for (const SLALotRowNode* l = s->slaLotList.first; l; l = l->next)
            if (l->slalotid == kEdited) {
                CopySLALotRow(&row, l);
                break;
            }
        int n = 0;
        for (const SLACondRowNode* c = s->slaCondList.first; c; c = c->next)
            if (c->slalotid == kEdited && n < 5) {
                targets[n * 8] = c->firstrespdispval;
                targets[n * 8 + 2] = c->solvrespdispval;
                n++;
            }
        for (const SLASchedRowNode* r = s->slaSchedList.first; r; r = r->next)
            if (r->slalotid == kEdited) {
                // Reads 28 neighbouring fields as one array, so the row must keep them together,
                // in this order and of this type.
                const int32_t* columns = &r->monsched1start;
                for (int i = 0; i < 28; i++) hours[i] = columns[i];
                break;
            }
        // Emptied at each pass; otherwise the list would grow by the SLA's holidays every time and
        // the store below would copy stale ones.
        FreeSLASchedExcRowList(&holidays);
        for (const SLASchedExcRowNode* h = s->slaSchedExcList.first; h; h = h->next)
            if (h->slalotid == kEdited) CopySLASchedExcRow(AppendSLASchedExcRow(&holidays), h);

        for (SLALotRowNode* l = s->slaLotList.first; l; l = l->next)
            if (l->slalotid == kEdited) {
                CopySLALotRow(l, &row);
                break;
            }
        // The store walks in the same order with the same test as the load, so each row gets its
        // own values back.
        n = 0;
        for (SLACondRowNode* c = s->slaCondList.first; c; c = c->next)
            if (c->slalotid == kEdited && n < 5) {
                c->firstrespdispval = targets[n * 8];
                c->solvrespdispval = targets[n * 8 + 2];
                // The display value is taken as hours: 4 becomes 14,400 seconds.
                c->firstrespsecs = c->firstrespdispval * 3600;
                n++;
            }
        for (SLASchedRowNode* r = s->slaSchedList.first; r; r = r->next)
            if (r->slalotid == kEdited) {
                int32_t* columns = &r->monsched1start;
                for (int i = 0; i < 28; i++) columns[i] = hours[i];
                break;
            }
        const SLASchedExcRowNode* given = holidays.first;
        for (SLASchedExcRowNode* h = s->slaSchedExcList.first; h && given; h = h->next)
            if (h->slalotid == kEdited) {
                CopySLASchedExcRow(h, given);
                given = given->next;
            }
        benchmark::DoNotOptimize(targets);
    }
    FreeSLASchedExcRowList(&holidays);
    FreeSLALotRowStrings(&row);
    m.Release();
}

BENCHMARK(BM_LoadAndStoreSla)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainRowCopies)->Unit(benchmark::kMicrosecond);

}  // namespace
