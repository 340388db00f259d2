// hv_bench_sla_copy.h - the SLA benches' editable copy: 1,000 SLAs with five
// condition rows, a schedule and ten holidays each, every list interleaved so
// one SLA's rows lie spread over the whole list.
#pragma once

#include <string>

#include "guisource/panelcore/hv_panel_model.h"

// Fills the four SLA lists of a PanelModel's copy through the Append calls, one list after
// another, with an SLA's number from 1 to 1000 as the link between its rows. The outer loops run
// over priorities or holidays, so two condition rows of one SLA stand 1000 rows apart.
#define HV_BENCH_SLAS             1000
#define HV_BENCH_HOLIDAYS_PER_SLA 10

inline void SetBenchText(TextBuffer* t, const std::string& v)
{
    t->Assign(v.data(), (int32_t)v.size());
}

inline void FillSlaCopy(PanelModel* m)
{
    SupportStore* s = &m->copy.lists;
    for (int i = 1; i <= HV_BENCH_SLAS; i++) {
        SLALotRowNode* lot = AppendSLALotRow(&s->slaLotList);
        lot->slalotid = (uint32_t)i;
        lot->displayorder = i;
        lot->isnotactive = i % 9 == 0;
        SetBenchText(&lot->name, "Service level " + std::to_string(i));
    }
    for (int p : {50, 40, 30, 20, 10})
        for (int i = 1; i <= HV_BENCH_SLAS; i++) {
            SLACondRowNode* c = AppendSLACondRow(&s->slaCondList);
            // Ids stay unique because priorities lie 10 apart: priority 50 gives 500001 to 501000,
            // priority 40 gives 400001 to 401000.
            c->slacondid = (uint32_t)(p * 10000 + i);
            c->slalotid = (uint32_t)i;
            c->priority = p;
            c->solvrespdispval = i % 10 + 1;
            c->solvrespdispunit = 35;
        }
    // Runs backwards, so schedule rows stand in the opposite order to the SLAs.
    for (int i = HV_BENCH_SLAS; i >= 1; i--) {
        SLASchedRowNode* r = AppendSLASchedRow(&s->slaSchedList);
        r->slalotid = (uint32_t)i;
        r->is24x7 = i % 3 == 0;
        r->isutc = i % 2;
    }
    for (int k = 0; k < HV_BENCH_HOLIDAYS_PER_SLA; k++)
        for (int i = 1; i <= HV_BENCH_SLAS; i++) {
            SLASchedExcRowNode* h = AppendSLASchedExcRow(&s->slaSchedExcList);
            h->slaexid = (uint32_t)(k * HV_BENCH_SLAS + i);
            h->slalotid = (uint32_t)i;
            h->displayorder = k + 1;
            // The holiday's number doubles as its month, which limits HV_BENCH_HOLIDAYS_PER_SLA to
            // 12.
            h->excludemonth = k + 1;
            h->excludeday = 1;
            SetBenchText(&h->excludedesc, "Holiday");
        }
}
