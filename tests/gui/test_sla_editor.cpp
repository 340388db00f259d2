// The SLA editor over the panel's editable copy, without a window: the
// conversion table, a new SLA's defaults, round trips of targets, weekly
// hours and holidays, an SLA left with fewer than five condition rows, the
// UTC offset text, and what the service reads back from a saved SQLite file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "core/hv_service_config.h"
#include "db/hv_dbu.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "guisource/panelcore/hv_sla_editor.h"
#include "workers/hv_sla_calendar.h"

namespace {

// The zone belongs to the whole process: setenv changes TZ and tzset makes the C library read it
// again, so mktime and localtime_r follow it from here on. A test that calls this sets "UTC" again
// at its end, because the setting would otherwise carry over into the tests that run after it.
void SetZone(const char* zone)
{
    setenv("TZ", zone, 1);
    tzset();
}

// Reads wall-clock text in the zone set by SetZone. strptime fills just the fields named in the
// format, so the zeroed struct supplies the seconds, and tm_isdst = -1 lets mktime work out
// whether summer time applies. In Europe/Berlin "2026-06-12 16:00" becomes 14:00 UTC; with 0 it
// would be taken as winter time, an hour off.
int64_t Local(const char* text)
{
    struct tm t = {};
    strptime(text, "%Y-%m-%d %H:%M", &t);
    t.tm_isdst = -1;
    return (int64_t)mktime(&t);
}

// The reverse of Local, for comparing due times as text. The zone abbreviation is part of the
// result, so an expected value also states whether summer time is in force.
std::string Show(int64_t when)
{
    time_t t = (time_t)when;
    struct tm parts;
    localtime_r(&t, &parts);
    char text[40];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M %Z", &parts);
    return text;
}

class SlaModel : public ::testing::Test {
protected:
    // Each test gets its own freshly initialised model. s points into m, at the editable copy that
    // LoadSLAIntoEditor reads and StoreSLAFromEditor writes, so it must not be used once m is
    // released.
    void SetUp() override
    {
        m.Init();
        s = &m.copy.lists;
    }
    void TearDown() override { m.Release(); }

    // Sets nothing but the id. Small ids such as 7 stand for saved SLAs, while rows the editor
    // creates get ids above 2140000000, which lets the tests tell the two apart.
    SLALotRowNode* AddSla(uint32_t id)
    {
        SLALotRowNode* lot = AppendSLALotRow(&s->slaLotList);
        lot->slalotid = id;
        return lot;
    }
    // Gives all four targets the same value and unit but leaves the seconds fields alone. Seconds
    // found there later must therefore come from StoreSLAFromEditor. The id is taken after the
    // append, so the first row gets 101.
    SLACondRowNode* AddCondition(uint32_t sla, int32_t priority, int32_t value, int32_t unit)
    {
        SLACondRowNode* c = AppendSLACondRow(&s->slaCondList);
        c->slacondid = 100 + (uint32_t)RowListCount(&s->slaCondList);
        c->slalotid = sla;
        c->priority = priority;
        c->firstrespdispval = c->solvrespdispval = c->nextrespdispval = c->statrespdispval = value;
        c->firstrespdispunit = c->solvrespdispunit = c->nextrespdispunit = c->statrespdispunit = unit;
        return c;
    }
    int32_t CountConditions(uint32_t sla)
    {
        int32_t n = 0;
        for (const SLACondRowNode* c = s->slaCondList.first; c; c = c->next) n += c->slalotid == sla;
        return n;
    }
    PanelModel m;
    SupportStore* s = nullptr;
};

TEST(SlaConversions, ValuesUnitsSecondsAndTimes)
{
    // The list holds 0 to 10 one by one and then coarser values, from 15 at index 11 to 90 at
    // index 26. A value between two entries takes the lower one, so 17 gives 11, while values
    // outside 0 to 90 give index 0.
    struct {
        int32_t value, index;
    } values[] = {{0, 0}, {1, 1}, {7, 7}, {10, 10}, {15, 11}, {17, 11}, {90, 26}, {-1, 0}, {91, 0}};
    for (const auto& c : values) EXPECT_EQ(SlaValueToIndex(c.value), c.index) << c.value;
    for (int32_t i = 0; i <= 10; i++) EXPECT_EQ(SlaIndexToValue(i), i);
    EXPECT_EQ(SlaIndexToValue(11), 15);
    EXPECT_EQ(SlaIndexToValue(26), 90);
    EXPECT_EQ(SlaIndexToValue(27), 0);
    EXPECT_EQ(SlaIndexToValue(-1), 0);
    EXPECT_STREQ(kSlaValueTexts[SlaValueToIndex(17)], "15");

    EXPECT_EQ(SlaUnitCodeToIndex(25), 0);
    EXPECT_EQ(SlaUnitCodeToIndex(35), 1);
    EXPECT_EQ(SlaUnitCodeToIndex(45), 2);
    // A code that is none of the three, here 0, falls to days, and so does an index past the list
    // in the other direction (7 gives 45).
    EXPECT_STREQ(kSlaUnitTexts[SlaUnitCodeToIndex(0)], "day(s)");
    EXPECT_EQ(SlaIndexToUnitCode(0), 25);
    EXPECT_EQ(SlaIndexToUnitCode(1), 35);
    EXPECT_EQ(SlaIndexToUnitCode(7), 45);

    EXPECT_EQ(SlaTargetSeconds(2, 35), 7200);
    EXPECT_EQ(SlaTargetSeconds(3, 25), 180);
    EXPECT_EQ(SlaTargetSeconds(7, 45), 604800);
    EXPECT_EQ(SlaTargetSeconds(0, 35), 0);
    EXPECT_EQ(SlaTargetSeconds(-2, 35), 0);
    // The seconds are stricter than the combo index: an unknown unit gives 0, meaning no target,
    // and is not counted as days.
    EXPECT_EQ(SlaTargetSeconds(2, 40), 0);
    // The same rule as the service's reading of a target.
    for (int32_t unit : {0, 25, 35, 40, 45})
        for (int32_t value : {-1, 0, 1, 90}) EXPECT_EQ(SlaTargetSeconds(value, unit), SlaDisplayToSeconds(value, unit));

    // Index 0 is "no time", so midnight is 1 and a quarter hour is minutes / 15 + 1: 480 / 15 + 1
    // = 33. Minutes off the quarter-hour grid (7, 1430) or outside the day (-1, 1440) give 0.
    struct {
        int32_t minutes, index;
    } times[] = {{0, 1}, {480, 33}, {1020, 69}, {1425, 96}, {1430, 0}, {-1, 0}, {1440, 0}, {7, 0}};
    for (const auto& c : times) EXPECT_EQ(SlaMinutesToTimeIndex(c.minutes), c.index) << c.minutes;
    // "No time" is stored as -1 and not as 0, since 0 minutes is midnight and a valid start.
    EXPECT_EQ(SlaTimeIndexToMinutes(0), -1);
    EXPECT_EQ(SlaTimeIndexToMinutes(33), 480);
    // The four trailing spaces bring the placeholder to the nine characters of "00:00 hrs", so
    // they are part of the expected text.
    EXPECT_STREQ(SlaTimeTexts()[0], "--:--    ");
    EXPECT_STREQ(SlaTimeTexts()[1], "00:00 hrs");
    EXPECT_STREQ(SlaTimeTexts()[96], "23:45 hrs");
    EXPECT_STREQ(SlaTimeText(540), "09:00 hrs");
    EXPECT_STREQ(SlaTimeText(541), "--:--    ");
}

TEST_F(SlaModel, NewSlaStoredUntouchedGetsFiveDefaultRowsAndARoundTheClockSchedule)
{
    // A null row asks for a new SLA: the editor takes a fresh id and fills in its defaults. Only
    // the name is set before storing, so every other value checked here is a default.
    m.LoadSLAIntoEditor(nullptr);
    EXPECT_EQ(m.slaEditor.isNew, 1);
    const uint32_t id = m.slaEditor.sla.slalotid;
    EXPECT_GT(id, 2140000000u);
    snprintf(m.slaEditor.name, sizeof m.slaEditor.name, "Gold");
    m.StoreSLAFromEditor();

    ASSERT_EQ(RowListCount(&s->slaLotList), 1);
    EXPECT_STREQ(s->slaLotList.first->name.CStr(), "Gold");
    ASSERT_EQ(RowListCount(&s->slaCondList), 5);
    // The rows are appended in the editor's slot order, highest priority first. That is why first
    // and last can be read as priorities 50 and 10 further down.
    const int32_t priorities[5] = {50, 40, 30, 20, 10};
    int i = 0;
    for (const SLACondRowNode* c = s->slaCondList.first; c; c = c->next, i++) {
        EXPECT_EQ(c->priority, priorities[i]);
        EXPECT_EQ(c->slalotid, id);
        EXPECT_GT(c->slacondid, 2140000000u);
    }
    const SLACondRowNode* p50 = s->slaCondList.first;
    // The defaults for priority 50 are 1 hour, 4 hours, 1 hour and 2 hours. Seconds are stored
    // beside the display value and unit: 4 with code 35 gives 4 * 3600 = 14400.
    EXPECT_EQ(p50->firstrespsecs, 3600);
    EXPECT_EQ(p50->solvrespsecs, 14400);
    EXPECT_EQ(p50->nextrespsecs, 3600);
    EXPECT_EQ(p50->statrespsecs, 7200);
    EXPECT_EQ(p50->solvrespdispval, 4);
    EXPECT_EQ(p50->solvrespdispunit, 35);
    const SLACondRowNode* p10 = s->slaCondList.last;
    EXPECT_EQ(p10->firstrespsecs, 172800);
    EXPECT_EQ(p10->solvrespsecs, 604800);
    EXPECT_EQ(p10->nextrespsecs, 172800);
    EXPECT_EQ(p10->statrespsecs, 345600);
    EXPECT_EQ(p10->solvrespdispunit, 45);

    ASSERT_EQ(RowListCount(&s->slaSchedList), 1);
    const SLASchedRowNode* r = s->slaSchedList.first;
    EXPECT_EQ(r->slalotid, id);
    EXPECT_EQ(r->is24x7, 1);
    EXPECT_EQ(r->isutc, 1);
    // Walks the week as one array: seven days, two spans each, a start and an end, 28 values in
    // all. This works only while those fields stay adjacent int32_t members in that order, with
    // monsched1start first.
    const int32_t* minutes = &r->monsched1start;
    for (int k = 0; k < 28; k++) EXPECT_EQ(minutes[k], -1) << k;
}

TEST_F(SlaModel, StoredTargetsAndWeeklyHoursRoundTrip)
{
    AddSla(7);
    const int32_t priorities[5] = {10, 20, 30, 40, 50};
    // The rows run from priority 10 up, the reverse of the editor's slots, so loading has to match
    // them by priority and not by position. Priority 10 gets 2 minutes and priority 50 gets 6.
    for (int i = 0; i < 5; i++) AddCondition(7, priorities[i], i + 2, 25);
    s->slaCondList.first->solvrespdispval = 17;  // between two list entries
    s->slaCondList.first->solvrespdispunit = 35;
    m.LoadSLAIntoEditor(s->slaLotList.first);
    const SLAEditor& e = m.slaEditor;
    EXPECT_EQ(e.isNew, 0);
    // Priority 10 (the last slot) shows its own rows' values; 17 shows as "15".
    EXPECT_EQ(e.targets[32], 2);
    EXPECT_EQ(e.targets[33], 0);
    EXPECT_EQ(e.targets[34], 11);
    EXPECT_EQ(e.targets[35], 1);
    EXPECT_EQ(e.targets[0], 6);  // priority 50

    // Weekly hours in local time: Monday 08:00-17:00, span 2 left at "--:--".
    m.slaEditor.scheduleMode = 1;
    m.slaEditor.timeBase = 1;
    // Each day has four entries: start and end of span 1, then of span 2. Entries 0 and 1 are
    // therefore Monday's first span, and 27 is the end of Sunday's second.
    m.slaEditor.hours[0] = SlaMinutesToTimeIndex(480);
    m.slaEditor.hours[1] = SlaMinutesToTimeIndex(1020);
    m.slaEditor.hours[27] = SlaMinutesToTimeIndex(1425);
    m.StoreSLAFromEditor();
    ASSERT_EQ(CountConditions(7), 5);
    // The editor keeps list indexes and not the original number, so storing writes 15 even though
    // nobody touched this combo. The seconds follow the new value.
    EXPECT_EQ(s->slaCondList.first->solvrespdispval, 15);
    EXPECT_EQ(s->slaCondList.first->solvrespsecs, 15 * 3600);
    // No schedule row was set up for this SLA, so the store has to create one.
    const SLASchedRowNode* r = s->slaSchedList.first;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->is24x7, 0);
    // The two fields run opposite ways: time base index 1 is local time and is stored as isutc 0.
    EXPECT_EQ(r->isutc, 0);
    EXPECT_EQ(r->monsched1start, 480);
    EXPECT_EQ(r->monsched1end, 1020);
    EXPECT_EQ(r->monsched2start, -1);
    EXPECT_EQ(r->sunsched2end, 1425);

    // Loading what was just stored must give the same indexes again, with -1 turning back into
    // index 0.
    m.LoadSLAIntoEditor(s->slaLotList.first);
    EXPECT_EQ(m.slaEditor.scheduleMode, 1);
    EXPECT_EQ(m.slaEditor.timeBase, 1);
    EXPECT_EQ(m.slaEditor.hours[0], 33);
    EXPECT_EQ(m.slaEditor.hours[1], 69);
    EXPECT_EQ(m.slaEditor.hours[2], 0);
    EXPECT_EQ(m.slaEditor.hours[27], 96);
}

TEST_F(SlaModel, FourConditionRowsShowTheirTargetsAndGetTheFifthBack)
{
    AddSla(7);
    SLALotRowNode* lot = s->slaLotList.first;
    // Priority 30 is missing, as after a save that stopped halfway.
    for (int32_t p : {50, 40, 20, 10}) AddCondition(7, p, 9, 25);
    m.LoadSLAIntoEditor(lot);
    // Slots 0, 8, 24 and 32 are priorities 50, 40, 20 and 10; slot 16, priority 30, has no row. A
    // load that went by row position would put 9 into slot 16 and defaults into slot 32.
    for (int slot : {0, 8, 24, 32}) {
        EXPECT_EQ(m.slaEditor.targets[slot], 9) << slot;
        EXPECT_EQ(m.slaEditor.targets[slot + 1], 0) << slot;
    }
    // Priority 30 shows the defaults: 8 hours, 2 days, 8 hours, 1 day.
    const int32_t defaults30[8] = {8, 1, 2, 2, 8, 1, 1, 2};
    for (int k = 0; k < 8; k++) EXPECT_EQ(m.slaEditor.targets[16 + k], defaults30[k]) << k;

    snprintf(m.slaEditor.name, sizeof m.slaEditor.name, "Renamed");
    m.StoreSLAFromEditor();
    ASSERT_EQ(CountConditions(7), 5);
    for (const SLACondRowNode* c = s->slaCondList.first; c; c = c->next) {
        // The missing row is appended with an id above 2140000000 and the defaults it showed. The
        // other four keep their 9 minutes and now have seconds, 9 * 60 = 540.
        if (c->priority == 30) {
            EXPECT_EQ(c->solvrespdispval, 2);
            EXPECT_EQ(c->solvrespdispunit, 45);
            EXPECT_EQ(c->solvrespsecs, 172800);
            EXPECT_GT(c->slacondid, 2140000000u);
        } else {
            EXPECT_EQ(c->firstrespdispval, 9);
            EXPECT_EQ(c->firstrespsecs, 540);
        }
    }
    // lot was taken before the store, so this also shows that an existing SLA is changed in place
    // and not added again.
    EXPECT_STREQ(lot->name.CStr(), "Renamed");
}

TEST_F(SlaModel, TwoRowsOfOnePriorityLoadTheFirstAndUpdateBoth)
{
    AddSla(7);
    // Two rows share priority 50, with 3 and 5 hours. The editor has one slot for them: it shows
    // the 3 of the first row, and storing 4 writes both, so they no longer disagree.
    AddCondition(7, 50, 3, 35);
    AddCondition(7, 50, 5, 35);
    AddCondition(8, 40, 6, 35);  // another SLA's row stays as it is
    AddCondition(7, 60, 6, 35);  // an unknown priority keeps its targets
    m.LoadSLAIntoEditor(s->slaLotList.first);
    EXPECT_EQ(m.slaEditor.targets[0], 3);
    m.slaEditor.targets[0] = 4;
    m.StoreSLAFromEditor();
    int p50 = 0;
    for (const SLACondRowNode* c = s->slaCondList.first; c; c = c->next) {
        if (c->slalotid == 8) {
            // AddCondition leaves the seconds at 0, so a 0 here proves the store did not touch the
            // other SLA's row.
            EXPECT_EQ(c->firstrespsecs, 0);
        }
        if (c->slalotid == 7 && c->priority == 60) {
            EXPECT_EQ(c->firstrespdispval, 6);
            // Priority 60 has no slot in the editor, so its display values stay, but its seconds
            // are still worked out from them.
            EXPECT_EQ(c->firstrespsecs, 6 * 3600);
        }
        if (c->slalotid != 7 || c->priority != 50) continue;
        p50++;
        EXPECT_EQ(c->firstrespdispval, 4);
        EXPECT_EQ(c->firstrespsecs, 4 * 3600);
    }
    EXPECT_EQ(p50, 2);
    // 40, 30, 20 and 10 were missing and were added.
    EXPECT_EQ(CountConditions(7), 7);
}

TEST_F(SlaModel, HolidaysStoreDaysTimeBasesAndTheirYear)
{
    // A new holiday follows the SLA: around the clock in UTC, or weekly in local time.
    struct {
        // The last two columns are the holiday's combos: duration 0 is all day and 1 is from-to,
        // time base 0 is UTC and 1 is local. The third case, weekly hours in UTC, keeps isutc 1
        // while the duration changes.
        int32_t scheduleMode, timeBase, isutc, is24x7, durationIndex, timeBaseIndex;
    } starts[] = {{0, 0, 1, 1, 0, 0}, {1, 1, 0, 0, 1, 1}, {1, 0, 1, 0, 1, 0}};
    for (const auto& c : starts) {
        m.LoadSLAIntoEditor(nullptr);
        m.slaEditor.scheduleMode = c.scheduleMode;
        m.slaEditor.timeBase = c.timeBase;
        m.LoadHolidayIntoEditor(nullptr);
        const HolidayEditor& h = m.holidayEditor;
        EXPECT_EQ(h.isNew, 1);
        EXPECT_EQ(h.holiday.slalotid, m.slaEditor.sla.slalotid);
        EXPECT_EQ(h.holiday.isutc, c.isutc);
        EXPECT_EQ(h.holiday.is24x7, c.is24x7);
        EXPECT_EQ(h.durationIndex, c.durationIndex);
        EXPECT_EQ(h.timeBaseIndex, c.timeBaseIndex);
        EXPECT_EQ(h.monthIndex, 0);
        EXPECT_EQ(h.dayIndex, 0);
    }

    // month is the zero-based combo index and day the number picked. A day the month lacks is
    // lowered to its last one, so 31 April becomes 30. February goes up to 29, since these
    // holidays carry no year that could rule it out.
    struct {
        int32_t month, day, storedDay;
    } days[] = {{1, 31, 29}, {3, 31, 30}, {11, 31, 31}, {0, 31, 31}};
    for (const auto& c : days) {
        m.LoadHolidayIntoEditor(nullptr);
        m.holidayEditor.monthIndex = c.month;
        m.holidayEditor.dayIndex = c.day - 1;
        m.StoreHolidayFromEditor();
        const SLASchedExcRowNode* row = m.slaEditor.holidays.last;
        EXPECT_EQ(row->excludemonth, c.month + 1);
        EXPECT_EQ(row->excludeday, c.storedDay) << c.month;
    }
    ASSERT_EQ(RowListCount(&m.slaEditor.holidays), 4);

    // Edit one with a year: the year stays, the times and base are stored.
    SLASchedExcRowNode* first = m.slaEditor.holidays.first;
    first->excludeyear = 2027;
    m.LoadHolidayIntoEditor(first);
    EXPECT_EQ(m.holidayEditor.isNew, 0);
    m.holidayEditor.durationIndex = 1;
    m.holidayEditor.timeBaseIndex = 1;
    m.holidayEditor.startIndex = SlaMinutesToTimeIndex(540);
    m.holidayEditor.endIndex = 0;
    snprintf(m.holidayEditor.description, sizeof m.holidayEditor.description, "Inventory");
    m.StoreHolidayFromEditor();
    // Still four rows: editing writes into the row that was loaded, so first stays valid for the
    // checks below.
    ASSERT_EQ(RowListCount(&m.slaEditor.holidays), 4);
    EXPECT_EQ(first->excludeyear, 2027);
    EXPECT_EQ(first->is24x7, 0);
    EXPECT_EQ(first->isutc, 0);
    EXPECT_EQ(first->excludeschedstart, 540);
    EXPECT_EQ(first->excludeschedend, -1);
    EXPECT_STREQ(first->excludedesc.CStr(), "Inventory");

    // The copy takes the list with the SLA, and loads it back.
    const uint32_t id = m.slaEditor.sla.slalotid;
    // Until this call the holidays live in the editor's own list; storing puts them into the copy
    // under the SLA's id.
    m.StoreSLAFromEditor();
    int32_t inCopy = 0;
    for (const SLASchedExcRowNode* h = s->slaSchedExcList.first; h; h = h->next) inCopy += h->slalotid == id;
    EXPECT_EQ(inCopy, 4);
    // The selected row survives loading an existing SLA that still has that row, while a new SLA,
    // with no holidays, resets it to -1.
    m.slaEditor.selectedHoliday = 2;
    m.LoadSLAIntoEditor(s->slaLotList.last);
    ASSERT_EQ(RowListCount(&m.slaEditor.holidays), 4);
    EXPECT_EQ(m.slaEditor.holidays.first->excludeyear, 2027);
    EXPECT_EQ(m.slaEditor.selectedHoliday, 2);
    m.LoadSLAIntoEditor(nullptr);
    EXPECT_EQ(m.slaEditor.selectedHoliday, -1);
}

TEST_F(SlaModel, LongNamesAreCutAtACharacterBoundary)
{
    SLALotRowNode* lot = AddSla(7);
    std::string name(389, 'a');
    name += "\xc3\xa9\xc3\xa9";  // the first two-byte character would end at byte 391
    lot->name.Assign(name.data(), (int32_t)name.size());
    m.LoadSLAIntoEditor(lot);
    // The name is 393 bytes long. The cut has to fall before the first two-byte character, at 389,
    // because keeping just its lead byte would leave invalid UTF-8.
    EXPECT_EQ(strlen(m.slaEditor.name), 389u);
    SLASchedExcRowNode* h = AppendSLASchedExcRow(&m.slaEditor.holidays);
    h->excludedesc.Assign(name.data(), (int32_t)name.size());
    m.LoadHolidayIntoEditor(h);
    EXPECT_EQ(strlen(m.holidayEditor.description), 389u);
}

TEST(SlaOffsetText, SignHoursAndMinutesOfTheZone)
{
    // POSIX zone strings count the offset westwards, so "IST-5:30" lies east of UTC and reads
    // +05:30. None of these zones has a summer time rule, so the current time can be used without
    // the result changing over the year.
    struct {
        const char* zone;
        const char* text;
    } cases[] = {
        {"IST-5:30", "UTC+05:30"}, {"<-03>3", "UTC-03:00"}, {"UTC", "UTC+00:00"}, {"<+1245>-12:45", "UTC+12:45"}};
    for (const auto& c : cases) {
        SetZone(c.zone);
        char text[HV_SLA_OFFSET_TEXT_SIZE];
        FormatUtcOffsetText(time(nullptr), text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.zone;
    }
    SetZone("UTC");
}

// The panel writes the SLA into a real SQLite file; a fresh store of the
// service reads its targets and counts business time with its schedule and
// holiday. A shifted day column or an inverted isutc moves the due times.
TEST_F(SlaModel, TheServiceReadsWhatThePanelSaved)
{
    SetZone("Europe/Berlin");
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/hvsla64.XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string file = std::string(dir) + "/helvn.db";
    ASSERT_EQ(m.OpenStore(1, 0, "", "", "", file.c_str(), 29), 0);
    int32_t created = 0;
    ASSERT_EQ(m.ConnectDatabase(), 0);
    ASSERT_EQ(m.SetUpDatabaseTables(&created), 0);
    ASSERT_EQ(m.ConnectDatabase(), 0);
    ASSERT_EQ(m.LoadSupportConfiguration(), 0);

    m.LoadSLAIntoEditor(nullptr);
    snprintf(m.slaEditor.name, sizeof m.slaEditor.name, "Office hours");
    m.slaEditor.targets[24 + 2] = 8;  // priority 20, resolution: 8 hours
    m.slaEditor.targets[24 + 3] = 1;
    m.slaEditor.scheduleMode = 1;
    m.slaEditor.timeBase = 1;
    // Monday to Friday, 09:00 to 17:00: eight business hours a day, exactly the resolution target
    // set above.
    for (int d = 0; d < 5; d++) {
        m.slaEditor.hours[d * 4] = SlaMinutesToTimeIndex(540);
        m.slaEditor.hours[d * 4 + 1] = SlaMinutesToTimeIndex(1020);
    }
    m.StoreSLAFromEditor();

    // The ASSERT macros return from the enclosing function without a value, so the lambda has to
    // return void and hands the due time out through a pointer.
    auto readBack = [&](int64_t start, int64_t* resolution) {
        ASSERT_EQ(m.SaveSupportConfiguration(), 0);
        // Saving first and reading with a separate store means that only what reached the file
        // counts, not what the panel still has in memory.
        SupportStore fresh;
        fresh.Open(1);
        ASSERT_EQ(fresh.connection->Connect(file.c_str()), 0);
        ASSERT_EQ(fresh.LoadConfiguration(), 0);
        uint32_t id = 0;
        for (const SLALotRowNode* lot = fresh.slaLotList.first; lot; lot = lot->next)
            if (!strcmp(lot->name.CStr(), "Office hours")) id = lot->slalotid;
        // The SLA is looked up by name because the id the editor gave it need not be the one it
        // has in the file. 0 means it was not found.
        ASSERT_NE(id, 0u);
        SlaTargets targets;
        ReadSlaTargets(&fresh, id, 20, &targets);
        *resolution = AddBusinessTime(&fresh, id, start, targets.resolution);
        EXPECT_EQ(targets.resolution, 28800);
        // First response was not edited, so this is the default for priority 20, one day.
        EXPECT_EQ(targets.firstResponse, 86400);
        fresh.Close();
    };
    const int64_t friday = Local("2026-06-12 16:00");
    int64_t due = 0;
    readBack(friday, &due);
    // Friday 16:00 leaves one hour until 17:00 and the weekend counts nothing. The other seven
    // hours run from Monday 09:00 to 16:00.
    EXPECT_EQ(Show(due), "2026-06-15 16:00 CEST");

    // A whole-day local holiday on that Monday, any year.
    m.LoadSLAIntoEditor(m.copy.lists.slaLotList.last);
    m.LoadHolidayIntoEditor(nullptr);
    // Both indexes are zero-based: 5 is June and 14 is the 15th. The time base is not set here,
    // since a new holiday takes local time from this SLA.
    m.holidayEditor.monthIndex = 5;
    m.holidayEditor.dayIndex = 14;
    m.holidayEditor.durationIndex = 0;
    m.StoreHolidayFromEditor();
    m.StoreSLAFromEditor();
    readBack(friday, &due);
    // With Monday excluded, the seven remaining hours move to Tuesday, again ending at 16:00.
    EXPECT_EQ(Show(due), "2026-06-16 16:00 CEST");

    // The model is released before its database folder is deleted, then initialised again because
    // TearDown releases it once more.
    m.Release();
    m.Init();
    std::string command = std::string("rm -rf ") + dir;  // the test's own folder
    (void)!system(command.c_str());
    SetZone("UTC");
}

}  // namespace
