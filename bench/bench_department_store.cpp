// Loading and storing one department with 200 custom fields of 20 options
// each, in a copy of 1,000 departments, against plain row copies of the same
// field and option rows out of the copy and back.
#include <benchmark/benchmark.h>

#include <string>

#include "guisource/panelcore/hv_panel_model.h"

namespace {

const int kDepartments = 1000;
const int kFields = 200;
const int kOptions = 20;

void Set(TextBuffer* t, const std::string& v)
{
    t->Assign(v.data(), (int32_t)v.size());
}

void Fill(PanelModel* m)
{
    SupportStore* s = &m->copy.lists;
    uint32_t next = 1;
    for (int d = 1; d <= kDepartments; d++) {
        DeptRowNode* row = AppendDeptRow(&s->deptList);
        row->deptid = (uint32_t)d;
        Set(&row->deptname, "Department " + std::to_string(d));
        CFieldGroupNameRowNode* g = AppendCFieldGroupNameRow(&s->cfieldGroupNameList);
        g->cfieldgroupnameid = (uint32_t)d;
        g->deptid = (uint32_t)d;
    }
    // Department 500 holds the fields.
    for (int f = 0; f < kFields; f++) {
        CFieldDefRowNode* field = AppendCFieldDefRow(&s->cfieldDefList);
        field->cfieldid = next++;
        field->cfieldgroupnameid = 500;
        field->type = 5;
        Set(&field->name, "Field " + std::to_string(f));
        Set(&field->displayname, "Field on form " + std::to_string(f));
        for (int o = 0; o < kOptions; o++) {
            CFieldSelOptDefRowNode* opt = AppendCFieldSelOptDefRow(&s->cfieldSelOptDefList);
            opt->cfieldoptid = next++;
            opt->cfieldid = field->cfieldid;
            Set(&opt->optname, "Option " + std::to_string(o));
            Set(&opt->optdisplayname, "Shown option " + std::to_string(o));
        }
    }
}

void BM_LoadAndStoreDepartment(benchmark::State& state)
{
    PanelModel m;
    m.Init();
    Fill(&m);
    const DeptRow* dept = RowListAt(&m.copy.lists.deptList, 499);
    for (auto _ : state) {
        m.LoadDepartmentIntoEditor(dept);
        m.StoreDepartmentFromEditor();
    }
    m.Release();
}

// The yardstick: every field and option row of the department copied out of
// the copy into private lists and back onto the same rows.
void BM_PlainRowCopies(benchmark::State& state)
{
    PanelModel m;
    m.Init();
    Fill(&m);
    SupportStore* s = &m.copy.lists;
    for (auto _ : state) {
        CFieldDefRowList fields{};
        CFieldSelOptDefRowList options{};
        for (const CFieldDefRowNode* f = s->cfieldDefList.first; f; f = f->next)
            if (f->cfieldgroupnameid == 500) CopyCFieldDefRow(AppendCFieldDefRow(&fields), f);
        for (const CFieldSelOptDefRowNode* o = s->cfieldSelOptDefList.first; o; o = o->next)
            CopyCFieldSelOptDefRow(AppendCFieldSelOptDefRow(&options), o);
        const CFieldDefRowNode* from = fields.first;
        for (CFieldDefRowNode* f = s->cfieldDefList.first; f && from; f = f->next, from = from->next)
            CopyCFieldDefRow(f, from);
        const CFieldSelOptDefRowNode* opt = options.first;
        for (CFieldSelOptDefRowNode* o = s->cfieldSelOptDefList.first; o && opt; o = o->next, opt = opt->next)
            CopyCFieldSelOptDefRow(o, opt);
        FreeCFieldDefRowList(&fields);
        FreeCFieldSelOptDefRowList(&options);
    }
    m.Release();
}

BENCHMARK(BM_LoadAndStoreDepartment)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainRowCopies)->Unit(benchmark::kMicrosecond);

}  // namespace
