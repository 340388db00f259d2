// The Service levels (SLA) tab and the "Configure SLA" window driven through
// the panel harness, headless: the list's cells, the toggle and Cancel of the
// dialog, the three tabs with Back / Next / Add, the combos by their ids, and
// the holiday list with its cells, Delete and Cancel.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "guisource/panel/hv_sla_pages.h"
#include "guisource/panel/hv_support_settings_tabs.h"
#include "guisource/panelcore/hv_cell_text.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "tests/gui/hv_panel_harness.h"

namespace {

void Set(TextBuffer* t, const char* v)
{
    t->Assign(v, (int32_t)strlen(v));
}

// Calls a list's cell callback directly, without drawing. The text is taken from the returned
// pointer and not from out, as the callback decides which one to return, and it is copied before
// out goes out of scope.
std::string Cell(const char* (*cell)(int32_t, int32_t, char*, void*), PanelModel* m, int32_t row, int32_t column)
{
    char out[HV_CELL_SIZE] = "";
    return cell(row, column, out, m);
}

class SlaPages : public ::testing::Test {
protected:
    // Every test starts with the "Configure Support System" dialog open on the SLA tab. The tab
    // request is a global that the dialog acts on while drawing, so frames have to run before the
    // page can be checked.
    void SetUp() override
    {
        ASSERT_EQ(h.Start(PanelHarness::Options{}), 0) << h.Error();
        m = &h.session()->model;
        h.Frames(2);
        ASSERT_EQ(h.Click("Configure Support System ..."), 0) << h.VisibleTexts();
        h.Frames(3);
        supportSettingsRequestedTab = 3;
        h.Frames(3);
        ASSERT_TRUE(h.ShowsText("A service level agreement or SLA formalizes")) << h.VisibleTexts();
    }
    // Counts the SLAs in the dialog's editable copy, not in the database.
    int32_t Slas() { return RowListCount(&m->copy.lists.slaLotList); }
    // New ..., the name, then through both tabs to Add.
    void AddSla(const char* name)
    {
        ASSERT_EQ(h.Click("New ..."), 0) << h.VisibleTexts();
        h.Frames(3);
        ASSERT_EQ(h.Type("##sla_name", name), 0) << h.VisibleTexts();
        // The first two tabs offer "Next  >" and only the last one offers "Add", so two steps are
        // needed. A failed ASSERT in here leaves just this helper, which is why callers check the
        // number of SLAs themselves.
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(h.Click("Next  >##finish_or_next_sla"), 0) << h.VisibleTexts();
            h.Frames(2);
        }
        ASSERT_EQ(h.Click("Add###finish_or_next_sla"), 0) << h.VisibleTexts();
        h.Frames(3);
    }
    PanelHarness h;
    PanelModel* m = nullptr;
};

TEST_F(SlaPages, NewDefaultSlaIsListedAndTheToggleDimsItUntilCancel)
{
    const int32_t before = Slas();
    AddSla("Gold");
    ASSERT_EQ(Slas(), before + 1);
    // New SLAs are appended, so the old count is the zero-based row of the new one.
    const int32_t row = before;
    EXPECT_STREQ(m->copy.lists.slaLotList.last->name.CStr(), "Gold");
    // The range runs from the resolution target of priority 50 to that of priority 10, here the
    // defaults of 4 hours and 7 days.
    EXPECT_EQ(Cell(SLAListCell, m, row, 1), "4 hour(s) - 7 day(s)");
    EXPECT_EQ(Cell(SLAListCell, m, row, 2), "24/7");
    EXPECT_EQ(Cell(SLAListCell, m, row, 3), "0");
    // Column -1 carries the row's state instead of a text: "0" for an active SLA, "1" for a
    // disabled one.
    EXPECT_EQ(Cell(SLAListCell, m, row, -1), "0");
    EXPECT_TRUE(h.ShowsText("4 hour(s) - 7 day(s)")) << h.VisibleTexts();

    m->slaSelectedRow = row;
    // The selection is set directly in the model, so a frame has to be drawn before the buttons
    // reflect it.
    h.Frames(1);
    ASSERT_EQ(h.Click("Disable##slalot"), 0) << h.VisibleTexts();
    EXPECT_EQ(Cell(SLAListCell, m, row, -1), "1");
    // The button names the action it would take next, so after disabling it reads "Enable".
    EXPECT_TRUE(h.FindItem("Enable##slalot")) << h.VisibleTexts();

    // Cancel of the dialog drops the copy: the unsaved SLA is gone on reopening.
    ASSERT_EQ(h.Click("Cancel##support_settings"), 0);
    h.Frames(3);
    ASSERT_EQ(h.Click("Configure Support System ..."), 0) << h.VisibleTexts();
    h.Frames(3);
    // The SLA was added to the copy but never saved, so reopening, which fills the copy afresh,
    // brings back the old count.
    EXPECT_EQ(Slas(), before);
}

TEST_F(SlaPages, ToggleOfASavedSlaIsUndoneByCancel)
{
    ASSERT_GT(Slas(), 0);
    m->slaSelectedRow = 0;
    h.Frames(1);
    // The first SLA may start out active or disabled, so the test remembers its state and clicks
    // whichever label belongs to it.
    const int32_t was = m->copy.lists.slaLotList.first->isnotactive;
    ASSERT_EQ(h.Click(was == 1 ? "Enable##slalot" : "Disable##slalot"), 0) << h.VisibleTexts();
    EXPECT_NE(m->copy.lists.slaLotList.first->isnotactive, was);
    ASSERT_EQ(h.Click("Cancel##support_settings"), 0);
    h.Frames(3);
    ASSERT_EQ(h.Click("Configure Support System ..."), 0) << h.VisibleTexts();
    h.Frames(3);
    // The row is fetched from the list again, because reopening rebuilds the copy and a pointer
    // from before Cancel could not be relied on.
    EXPECT_EQ(m->copy.lists.slaLotList.first->isnotactive, was);
}

TEST_F(SlaPages, TabsWalkAndTheCombosAnswerByTheirIds)
{
    const int32_t before = Slas();
    const int32_t conditions = RowListCount(&m->copy.lists.slaCondList);
    ASSERT_EQ(h.Click("New ..."), 0) << h.VisibleTexts();
    h.Frames(3);
    const UiProbeItem* back = h.FindItem("<  Back##sla");
    ASSERT_TRUE(back) << h.VisibleTexts();
    // On the first tab Back is drawn but disabled, while "Add" is not there at all.
    EXPECT_FALSE(back->enabled);
    EXPECT_FALSE(h.FindItem("Add###finish_or_next_sla"));
    // Rows are the priorities from 50 down to 10; columns are first response, resolution,
    // subsequent response and status. The ids are written out because they follow no single
    // pattern: the second unit row has "##mhd3u_sel" between "##mhdu2_sel" and "##mhdu4_sel".
    static const char* const valueIds[5][4] = {{"##time_sel", "##time2_sel", "##time3_sel", "##time4_sel"},
                                               {"##timeu_sel", "##timeu2_sel", "##timeu3_sel", "##timeu4_sel"},
                                               {"##timeh_sel", "##timeh2_sel", "##timeh3_sel", "##timeh4_sel"},
                                               {"##timem_sel", "##timem2_sel", "##timem3_sel", "##timem4_sel"},
                                               {"##timel_sel", "##timel2_sel", "##timel3_sel", "##timel4_sel"}};
    static const char* const unitIds[5][4] = {{"##mhd_sel", "##mhd2_sel", "##mhd3_sel", "##mhd4_sel"},
                                              {"##mhdu_sel", "##mhdu2_sel", "##mhd3u_sel", "##mhdu4_sel"},
                                              {"##mhdh_sel", "##mhdh2_sel", "##mhdh3_sel", "##mhdh4_sel"},
                                              {"##mhdm_sel", "##mhdm2_sel", "##mhdm3_sel", "##mhdm4_sel"},
                                              {"##mhdl_sel", "##mhdl2_sel", "##mhdl3_sel", "##mhdl4_sel"}};
    // Each combo shows its own entries (Emergency: 1 hour, 4 hours, 1 hour, 2 hours).
    for (int p = 0; p < 5; p++)
        for (int t = 0; t < 4; t++) {
            const UiProbeItem* v = h.FindItem(valueIds[p][t]);
            const UiProbeItem* u = h.FindItem(unitIds[p][t]);
            ASSERT_TRUE(v && u) << valueIds[p][t] << " " << unitIds[p][t] << "\n" << h.VisibleTexts();
            // Priority p starts at p * 8 and target t adds t * 2, with the unit right behind the
            // value. For p = 1 and t = 2 that is 12 for the value and 13 for the unit.
            EXPECT_EQ(v->value, kSlaValueTexts[m->slaEditor.targets[p * 8 + t * 2]]);
            EXPECT_EQ(u->value, kSlaUnitTexts[m->slaEditor.targets[p * 8 + t * 2 + 1]]);
        }
    EXPECT_EQ(h.FindItem("##time2_sel")->value, "4");
    EXPECT_EQ(h.FindItem("##mhd4_sel")->value, "hour(s)");
    // The irregular id of the Urgent row picks that row's subsequent-response unit.
    ASSERT_EQ(h.Select("##mhd3u_sel", 0), 0) << h.VisibleTexts();
    // Entry 13 is the unit of the second row's third target. A combo wired to the wrong entry
    // would change another one and leave this at its default.
    EXPECT_EQ(m->slaEditor.targets[8 + 5], 0);
    ASSERT_EQ(h.Select("##timel2_sel", 5), 0) << h.VisibleTexts();
    EXPECT_EQ(m->slaEditor.targets[32 + 2], 5);

    ASSERT_EQ(h.Click("Next  >##finish_or_next_sla"), 0);
    h.Frames(2);
    EXPECT_EQ(configureSlaCurrentTab, 1);
    EXPECT_TRUE(h.ShowsText("SLA contitions are being violated")) << h.VisibleTexts();
    // The day parts of the ids, Monday to Sunday. Thursday and Sunday take two letters so that
    // they do not clash with Tuesday and Saturday.
    static const char* const days[7] = {"m", "t", "w", "th", "f", "s", "su"};
    for (int d = 0; d < 7; d++)
        for (int i = 1; i <= 4; i++) {
            char id[24];
            snprintf(id, sizeof id, "##time_sel_%s%d", days[d], i);
            const UiProbeItem* combo = h.FindItem(id);
            ASSERT_TRUE(combo) << id << "\n" << h.VisibleTexts();
            EXPECT_TRUE(combo->enabled) << id;  // enabled around the clock too
        }
    ASSERT_EQ(h.Select("##time_sel_th2", 3), 0) << h.VisibleTexts();
    // Thursday is day 3 and the second combo is the end of span 1, so the choice lands in 3 * 4 +
    // 1 = 13.
    EXPECT_EQ(m->slaEditor.hours[3 * 4 + 1], 3);
    ASSERT_EQ(h.Click("<  Back##sla"), 0);
    h.Frames(2);
    EXPECT_EQ(configureSlaCurrentTab, 0);
    // Back led to the first tab, so two steps reach the third, whose index is 2.
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(h.Click("Next  >##finish_or_next_sla"), 0);
        h.Frames(2);
    }
    EXPECT_EQ(configureSlaCurrentTab, 2);
    EXPECT_FALSE(h.FindItem("Next  >##finish_or_next_sla"));
    // Cancel leaves the list and the conditions as they were.
    ASSERT_EQ(h.Click("Cancel##sla"), 0);
    h.Frames(3);
    // Combos were changed on two tabs before this. They changed only the editor, so the copy must
    // have the same number of SLAs and condition rows as at the start.
    EXPECT_EQ(Slas(), before);
    EXPECT_EQ(RowListCount(&m->copy.lists.slaCondList), conditions);
    // The next opening starts on the first tab; Add stores the edited SLA.
    ASSERT_EQ(h.Click("New ..."), 0) << h.VisibleTexts();
    h.Frames(3);
    EXPECT_EQ(configureSlaCurrentTab, 0);
    // 6 differs from both the default 7 and the 5 chosen before Cancel, so "6 day(s)" in the list
    // cell can only come from this choice.
    ASSERT_EQ(h.Select("##timel2_sel", 6), 0) << h.VisibleTexts();
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(h.Click("Next  >##finish_or_next_sla"), 0);
        h.Frames(2);
    }
    ASSERT_EQ(h.Click("Add###finish_or_next_sla"), 0) << h.VisibleTexts();
    h.Frames(3);
    ASSERT_EQ(Slas(), before + 1);
    // Adding an SLA brings one condition row for each of the five priorities.
    EXPECT_EQ(RowListCount(&m->copy.lists.slaCondList), conditions + 5);
    EXPECT_EQ(Cell(SLAListCell, m, before, 1), "4 hour(s) - 6 day(s)");
}

TEST_F(SlaPages, ScheduleShowsTheOffsetForLocalTime)
{
    ASSERT_EQ(h.Click("New ..."), 0) << h.VisibleTexts();
    h.Frames(3);
    ASSERT_EQ(h.Click("Next  >##finish_or_next_sla"), 0);
    h.Frames(2);
    // The new SLA runs around the clock, so no offset is shown until a weekly schedule in local
    // time is chosen.
    EXPECT_FALSE(h.ShowsText("UTC+")) << h.VisibleTexts();
    ASSERT_EQ(h.Click("Scheduled time in "), 0) << h.VisibleTexts();
    ASSERT_EQ(h.Select("##utc_sel", 1), 0) << h.VisibleTexts();
    h.Frames(1);
    EXPECT_EQ(m->slaEditor.scheduleMode, 1);
    EXPECT_EQ(m->slaEditor.timeBase, 1);
    char offset[HV_SLA_OFFSET_TEXT_SIZE];
    // The expected text is computed with the zone of the machine running the test, so no
    // particular zone is assumed.
    FormatUtcOffsetText(time(nullptr), offset, sizeof offset);
    EXPECT_TRUE(h.ShowsText(offset)) << h.VisibleTexts();
}

TEST_F(SlaPages, HolidayCellsDeleteAndCancel)
{
    // An SLA with two holidays in the copy.
    SupportStore* s = &m->copy.lists;
    SLALotRowNode* lot = AppendSLALotRow(&s->slaLotList);
    // An id from the model's temporary range, as the editor gives to a new SLA. The holidays below
    // refer to the SLA through it.
    lot->slalotid = m->TakeTempId();
    Set(&lot->name, "Holidays");
    struct {
        int32_t month, day, isutc, is24x7, start, end;
        const char* desc;
    } rows[] = {{12, 25, 0, 1, -1, -1, "Christmas"}, {1, 1, 1, 0, 540, 720, ""}, {5, 1, 0, 0, 600, 7, ""}};
    int32_t order = 1;
    for (const auto& r : rows) {
        SLASchedExcRowNode* hday = AppendSLASchedExcRow(&s->slaSchedExcList);
        hday->slaexid = m->TakeTempId();
        hday->slalotid = lot->slalotid;
        hday->displayorder = order++;
        hday->excludemonth = r.month;
        hday->excludeday = r.day;
        hday->isutc = r.isutc;
        hday->is24x7 = r.is24x7;
        hday->excludeschedstart = r.start;
        hday->excludeschedend = r.end;
        Set(&hday->excludedesc, r.desc);
    }
    // Selects the SLA just appended, the one "Edit ..." will open.
    m->slaSelectedRow = Slas() - 1;
    h.Frames(2);
    EXPECT_EQ(Cell(SLAListCell, m, Slas() - 1, 3), "3");
    ASSERT_EQ(h.Click("Edit ..."), 0) << h.VisibleTexts();
    h.Frames(3);
    // The request counts tabs from one, unlike configureSlaCurrentTab: 3 is the holidays tab,
    // which is index 2 there.
    configureSlaRequestedTab = 3;
    h.Frames(3);
    ASSERT_TRUE(h.ShowsText("The following holidays will be excluded")) << h.VisibleTexts();
    EXPECT_EQ(Cell(SLAHolidayCell, m, 0, 0), "Dec 25\nChristmas");
    // A holiday with a description fills two lines, and its state reads "0;2". The next row has no
    // description, so its cell is one line and its state is plain "0".
    EXPECT_EQ(Cell(SLAHolidayCell, m, 0, -1), "0;2");
    EXPECT_EQ(Cell(SLAHolidayCell, m, 0, 1), "All day (Local time)");
    EXPECT_EQ(Cell(SLAHolidayCell, m, 1, 0), "Jan 1");
    EXPECT_EQ(Cell(SLAHolidayCell, m, 1, -1), "0");
    EXPECT_EQ(Cell(SLAHolidayCell, m, 1, 1), "09:00 hrs to 12:00 hrs (UTC time)");
    // The end at minute 7 shows as the placeholder. Its four padding spaces and the separating one
    // make the five blanks before the bracket.
    EXPECT_EQ(Cell(SLAHolidayCell, m, 2, 1), "10:00 hrs to --:--     (Local time)");
    EXPECT_TRUE(h.ShowsText("09:00 hrs to 12:00 hrs (UTC time)")) << h.VisibleTexts();
    // Nothing is selected when the window opens, so there is nothing to delete yet.
    EXPECT_FALSE(h.FindItem("Delete##hday")->enabled);

    // Deleting the first renumbers the run behind it and keeps the selection.
    m->slaEditor.selectedHoliday = 0;
    h.Frames(1);
    ASSERT_EQ(h.Click("Delete##hday"), 0) << h.VisibleTexts();
    ASSERT_EQ(RowListCount(&m->slaEditor.holidays), 2);
    // The remaining holidays had orders 2 and 3 and move up to 1 and 2. Selection 0 now means the
    // former second holiday, so a further click would delete that one.
    EXPECT_EQ(m->slaEditor.holidays.first->displayorder, 1);
    EXPECT_EQ(m->slaEditor.holidays.last->displayorder, 2);
    EXPECT_EQ(m->slaEditor.selectedHoliday, 0);
    // A new holiday through its window.
    ASSERT_EQ(h.Click("New ...##hday"), 0) << h.VisibleTexts();
    h.Frames(3);
    ASSERT_TRUE(h.ShowsText("Each scheduled holiday is specified")) << h.VisibleTexts();
    // Both combos are zero-based: 3 is April and 4 is the fifth day, which the cell shows as "Apr
    // 5".
    ASSERT_EQ(h.Select("##md_sel", 3), 0) << h.VisibleTexts();
    ASSERT_EQ(h.Select("##mdd_sel", 4), 0) << h.VisibleTexts();
    ASSERT_EQ(h.Type("##schedexc_desc", "Spring"), 0) << h.VisibleTexts();
    ASSERT_EQ(h.Click("Add###slasched_hday"), 0) << h.VisibleTexts();
    h.Frames(2);
    ASSERT_EQ(RowListCount(&m->slaEditor.holidays), 3);
    EXPECT_EQ(Cell(SLAHolidayCell, m, 2, 0), "Apr 5\nSpring");
    // Cancel of "Configure SLA" leaves the copy's three holidays.
    ASSERT_EQ(h.Click("Cancel##sla"), 0);
    h.Frames(3);
    int32_t inCopy = 0;
    for (const SLASchedExcRowNode* hday = s->slaSchedExcList.first; hday; hday = hday->next)
        inCopy += hday->slalotid == lot->slalotid;
    // The delete and the addition changed only the editor's list. The count would be three either
    // way, two kept plus one new, so it checks that the copy neither lost nor gained a row.
    EXPECT_EQ(inCopy, 3);

    // Deleting down to none leaves no selection and the buttons disabled.
    ASSERT_EQ(h.Click("Edit ..."), 0) << h.VisibleTexts();
    h.Frames(3);
    configureSlaRequestedTab = 3;
    h.Frames(3);
    for (int i = 0; i < 3; i++) {
        // Deletes from the end, choosing rows 2, 1 and 0 in turn. The index is set again before
        // every click, so the loop does not depend on which row the delete leaves selected.
        m->slaEditor.selectedHoliday = RowListCount(&m->slaEditor.holidays) - 1;
        h.Frames(1);
        ASSERT_EQ(h.Click("Delete##hday"), 0) << h.VisibleTexts();
    }
    EXPECT_EQ(RowListCount(&m->slaEditor.holidays), 0);
    EXPECT_EQ(m->slaEditor.selectedHoliday, -1);
    for (const char* label : {"Edit ...##hday", "Delete##hday"}) {
        const UiProbeItem* item = h.FindItem(label);
        ASSERT_TRUE(item) << label;
        EXPECT_FALSE(item->enabled) << label;
    }
    // Without a selection the toggle is not drawn at all, whereas Edit and Delete stay visible but
    // disabled.
    EXPECT_FALSE(h.FindItem("Disable##hday"));
    // An existing SLA is stored with "Update" where a new one has "Add". Storing the empty list
    // must also remove the SLA's three holidays from the copy.
    ASSERT_EQ(h.Click("Update###finish_or_next_sla"), 0) << h.VisibleTexts();
    h.Frames(2);
    inCopy = 0;
    for (const SLASchedExcRowNode* hday = s->slaSchedExcList.first; hday; hday = hday->next)
        inCopy += hday->slalotid == lot->slalotid;
    EXPECT_EQ(inCopy, 0);
}

}  // namespace

namespace {

// Cells of rows that are missing or hold codes outside the lists.
TEST_F(SlaPages, CellsOfMissingRowsAndUnknownCodes)
{
    SupportStore* s = &m->copy.lists;
    SLALotRowNode* lot = AppendSLALotRow(&s->slaLotList);
    lot->slalotid = m->TakeTempId();
    Set(&lot->name, "Bare");
    h.Frames(2);
    const int32_t row = Slas() - 1;
    // Without condition rows both ends of the range are empty and only the dash is left. A missing
    // schedule row gives an empty cell.
    EXPECT_EQ(Cell(SLAListCell, m, row, 1), " - ");
    EXPECT_EQ(Cell(SLAListCell, m, row, 2), "");
    EXPECT_EQ(Cell(SLAListCell, m, row, 3), "0");
    SLACondRowNode* c = AppendSLACondRow(&s->slaCondList);
    c->slalotid = lot->slalotid;
    // Only the lowest priority has a row, so the left end stays empty. Unit 40 is not a known code
    // and adds no unit text, which leaves "3 " with its space.
    c->priority = 10;
    c->solvrespdispval = 3;
    c->solvrespdispunit = 40;
    SLASchedRowNode* r = AppendSLASchedRow(&s->slaSchedList);
    r->slalotid = lot->slalotid;
    // The row is not marked as around the clock, so the cell names the time base instead of
    // "24/7".
    r->isutc = 1;
    h.Frames(2);
    EXPECT_EQ(Cell(SLAListCell, m, row, 1), " - 3 ");
    EXPECT_EQ(Cell(SLAListCell, m, row, 2), "UTC time");
    r->isutc = 0;  // changed in place: the cell reads the row itself
    EXPECT_EQ(Cell(SLAListCell, m, row, 2), "Local time");

    // Appended straight to the editor's list with no window open, since the cell callback reads
    // the model and not the screen.
    SLASchedExcRowNode* hday = AppendSLASchedExcRow(&m->slaEditor.holidays);
    // Month 13 has no name, so the cell stays empty and no name is looked up past the end of the
    // list.
    hday->excludemonth = 13;
    hday->isnotactive = 1;
    // 1440 is one past the last minute of the day and shows the placeholder, while 15 is a valid
    // quarter hour.
    hday->excludeschedstart = 1440;
    hday->excludeschedend = 15;
    EXPECT_EQ(Cell(SLAHolidayCell, m, 0, 0), "");
    EXPECT_EQ(Cell(SLAHolidayCell, m, 0, -1), "1");
    EXPECT_EQ(Cell(SLAHolidayCell, m, 0, 1), "--:--     to 00:15 hrs (Local time)");
}

}  // namespace

namespace {

// New, "Gold", Add, then the dialog's Save: reopened from the database, the
// SLA has its real id, five condition rows and its schedule.
TEST_F(SlaPages, AddedSlaIsSavedWithFiveConditionRows)
{
    AddSla("Gold");
    supportSettingsRequestedTab = 5;
    h.Frames(3);
    ASSERT_EQ(h.Click("Save"), 0) << h.VisibleTexts();
    h.Frames(3);
    EXPECT_FALSE(h.ShowsText("A service level agreement or SLA formalizes")) << h.VisibleTexts();
    ASSERT_EQ(h.Click("Configure Support System ..."), 0) << h.VisibleTexts();
    h.Frames(3);
    SupportStore* s = &m->copy.lists;
    // Found by name, because saving gives the SLA a new id and the temporary one no longer leads
    // to it.
    const SLALotRowNode* gold = nullptr;
    for (const SLALotRowNode* lot = s->slaLotList.first; lot; lot = lot->next)
        if (!strcmp(lot->name.CStr(), "Gold")) gold = lot;
    ASSERT_TRUE(gold);
    // Ids above 2140000000 are temporary, so a lower one shows that the database id has replaced
    // it. The loop below then finds condition rows only if they were moved to the new id as well.
    EXPECT_LE(gold->slalotid, 2140000000u);
    // Collects priority, first response and resolution of every row in list order, so one
    // comparison covers the number of rows, their order and their values. "30:28800/172800" is 8
    // hours and 2 days.
    std::string seconds;
    for (const SLACondRowNode* c = s->slaCondList.first; c; c = c->next)
        if (c->slalotid == gold->slalotid)
            seconds += std::to_string(c->priority) + ":" + std::to_string(c->firstrespsecs) + "/" +
                       std::to_string(c->solvrespsecs) + " ";
    EXPECT_EQ(seconds, "50:3600/14400 40:14400/28800 30:28800/172800 20:86400/345600 10:172800/604800 ");
    // There must be exactly one schedule row, around the clock and under the new id; a row left
    // with the temporary id would give 0.
    int schedules = 0;
    for (const SLASchedRowNode* r = s->slaSchedList.first; r; r = r->next)
        schedules += r->slalotid == gold->slalotid && r->is24x7 == 1;
    EXPECT_EQ(schedules, 1);
}

}  // namespace
