// SLA business time under TZ=Europe/Berlin: the schedule's windows, exception
// days, daylight saving, the 400-day limit, and the SLA lookups (targets,
// priority weight, finished statuses), over a store's cached lists.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "db/hv_support_store.h"
#include "workers/hv_sla_calendar.h"

namespace {

// Set before any thread starts.
const bool kZoneSet = [] {
    // The 1 overwrites a TZ already in the environment, so the expected local times also hold on a
    // machine set to another zone.
    setenv("TZ", "Europe/Berlin", 1);
    // localtime_r is not required to read TZ by itself, so the zone is loaded here before Local or
    // Show converts a time.
    tzset();
    return true;
}();

// Turns a Berlin wall-clock time, written as "2026-06-10 10:00", into epoch seconds. The text must
// follow that form.
int64_t Local(const char* text)
{
    // strptime sets just the fields named in the format; the zeroed struct supplies the seconds.
    struct tm t = {};
    strptime(text, "%Y-%m-%d %H:%M", &t);
    // With -1 mktime works out from the date whether daylight saving applies. The 0 left by the
    // zeroing would read a June time as winter time and land an hour off.
    t.tm_isdst = -1;
    return (int64_t)mktime(&t);
}

// The reverse of Local. The zone abbreviation is printed too, so an expected text also pins
// whether the result falls in CET or CEST.
std::string Show(int64_t when)
{
    time_t t = (time_t)when;
    struct tm parts;
    localtime_r(&t, &parts);
    char text[40];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M %Z", &parts);
    return text;
}

// Up to two counting windows of one day, in minutes from midnight: 540 to 1020 is 09:00 to 17:00.
// A pair of zeros is a window that is not used.
struct Window {
    int32_t start1, end1, start2, end2;
};
// Schedule takes this for the weekend by default, so a case that wants Saturday or Sunday to count
// must pass its windows.
const Window kNone = {0, 0, 0, 0};
const Window kNineToFive = {540, 1020, 0, 0};

// A store whose cache holds only what a case puts there.
class SlaStore {
public:
    // The lists are set up before a case appends a row and cleared with the object, so no case
    // sees another's rows.
    SlaStore() { store.InitLists(); }
    ~SlaStore() { store.ClearLists(); }

    // Schedule of policy 1: the same windows Monday to Friday, others at the weekend.
    void Schedule(const Window& weekday, const Window& weekend = kNone, int32_t isutc = 0, int32_t is24x7 = 0)
    {
        // The append hands back the row that is already in the store's list, so its fields are
        // filled in place.
        SLASchedRowNode* s = AppendSLASchedRow(&store.slaSchedList);
        s->slalotid = 1;
        s->isutc = isutc;
        s->is24x7 = is24x7;
        // Monday comes first here and in the column table below. The loop pairs the two by index,
        // so both must keep the same order.
        const Window days[7] = {weekday, weekday, weekday, weekday, weekday, weekend, weekend};
        // The row has a separately named column for each day and window edge; pointers to them let
        // one loop fill all 28.
        int32_t* columns[7][4] = {
            {&s->monsched1start, &s->monsched1end, &s->monsched2start, &s->monsched2end},
            {&s->tuesched1start, &s->tuesched1end, &s->tuesched2start, &s->tuesched2end},
            {&s->wedsched1start, &s->wedsched1end, &s->wedsched2start, &s->wedsched2end},
            {&s->thusched1start, &s->thusched1end, &s->thusched2start, &s->thusched2end},
            {&s->frisched1start, &s->frisched1end, &s->frisched2start, &s->frisched2end},
            {&s->satsched1start, &s->satsched1end, &s->satsched2start, &s->satsched2end},
            {&s->sunsched1start, &s->sunsched1end, &s->sunsched2start, &s->sunsched2end},
        };
        for (int d = 0; d < 7; d++) {
            *columns[d][0] = days[d].start1;
            *columns[d][1] = days[d].end1;
            *columns[d][2] = days[d].start2;
            *columns[d][3] = days[d].end2;
        }
    }
    // Adds an excluded day or part of a day to policy 1. Year 0 matches whatever year is being
    // counted. The row is returned so that a case can change it further, for example to make it
    // inactive.
    SLASchedExcRowNode* Exception(int32_t month, int32_t day, int32_t start = 0, int32_t end = 0, int32_t year = 0)
    {
        SLASchedExcRowNode* e = AppendSLASchedExcRow(&store.slaSchedExcList);
        e->slalotid = 1;
        e->excludeyear = year;
        e->excludemonth = month;
        e->excludeday = day;
        // With no times given the row excludes the whole day; otherwise just the minutes from
        // start to end.
        e->is24x7 = start == 0 && end == 0;
        e->excludeschedstart = start;
        e->excludeschedend = end;
        return e;
    }

    SupportStore store;
};

// Each case fills a new store, adds the duration in seconds to a local start time and compares the
// due time as text.
TEST(SlaCalendar, DueTimesOfTheEdgeCases)
{
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture; they get the
        // case's store as an argument.
        void (*setup)(SlaStore*);
        const char* start;
        int64_t duration;
        const char* due;
    };
    const Case cases[] = {
        {"no schedule: elapsed time", [](SlaStore*) {}, "2026-06-10 10:00", 4 * 3600, "2026-06-10 14:00 CEST"},
        {"Friday 16:00 + 8 h", [](SlaStore* s) { s->Schedule(kNineToFive); }, "2026-06-12 16:00", 8 * 3600,
         "2026-06-15 16:00 CEST"},
        {"that Monday excluded",
         [](SlaStore* s) {
             s->Schedule(kNineToFive);
             // Friday gives one hour, 16:00 to 17:00. The other seven would run on Monday from
             // 09:00 to 16:00, but with June 15 excluded they move to Tuesday.
             s->Exception(6, 15);
         },
         "2026-06-12 16:00", 8 * 3600, "2026-06-16 16:00 CEST"},
        {"12:00-13:00 exception moves 12:30 to 13:30",
         [](SlaStore* s) {
             s->Schedule(kNineToFive);
             // 720 to 780 is 12:00 to 13:00. Three hours are counted by noon, the hour is skipped,
             // and the last 30 minutes end at 13:30.
             s->Exception(6, 15, 720, 780);
         },
         "2026-06-15 09:00", 3 * 3600 + 1800, "2026-06-15 13:30 CEST"},
        {"without the exception it is 12:30", [](SlaStore* s) { s->Schedule(kNineToFive); }, "2026-06-15 09:00",
         3 * 3600 + 1800, "2026-06-15 12:30 CEST"},
        {"UTC exception under a local schedule",
         [](SlaStore* s) {
             s->Schedule(kNineToFive);
             s->Exception(6, 15, 600, 660)->isutc = 1;  // 12:00-13:00 in Berlin
         },
         "2026-06-15 09:00", 3 * 3600 + 1800, "2026-06-15 13:30 CEST"},
        {"Saturday 08:00 counts from Monday 09:00", [](SlaStore* s) { s->Schedule(kNineToFive); }, "2026-06-13 08:00",
         3600, "2026-06-15 10:00 CEST"},
        {"windows used in start order",
         [](SlaStore* s) {
             // 14:00-18:00 stands in the first pair and 08:00-12:00 in the second. Taken by start
             // time, the morning gives four hours and the fifth ends at 15:00; taken in column
             // order the result would differ.
             s->Schedule({840, 1080, 480, 720}, {840, 1080, 480, 720});
         },
         "2026-06-10 07:00", 5 * 3600, "2026-06-10 15:00 CEST"},
        {"end 1,500 counts to midnight",
         [](SlaStore* s) {
             // 1200 is 20:00 and 1500 would be 01:00 the next day. The window is cut at minute
             // 1440, which leaves four hours.
             s->Schedule({1200, 1500, 0, 0}, {1200, 1500, 0, 0});
         },
         "2026-06-10 20:00", 4 * 3600, "2026-06-11 00:00 CEST"},
        {"and the next hour is the next evening's",
         [](SlaStore* s) {
             // The same evening gives four hours up to midnight; the fifth waits for 20:00 the
             // next day and ends at 21:00.
             s->Schedule({1200, 1500, 0, 0}, {1200, 1500, 0, 0});
         },
         "2026-06-10 20:00", 5 * 3600, "2026-06-11 21:00 CEST"},
        {"start 1,441 never counts",
         [](SlaStore* s) {
             // A start past minute 1440 lies outside the day, so the second pair alone counts:
             // from 09:00, one hour ends at 10:00.
             s->Schedule({1441, 1500, 540, 1020});
         },
         "2026-06-10 08:00", 3600, "2026-06-10 10:00 CEST"},
        {"end not after start never counts",
         [](SlaStore* s) {
             // An empty window, 600 to 600, is passed over and does not stop the search for the
             // next one.
             s->Schedule({600, 600, 540, 1020});
         },
         "2026-06-10 08:00", 3600, "2026-06-10 10:00 CEST"},
        {"exception end not after start excludes nothing",
         [](SlaStore* s) {
             s->Schedule(kNineToFive);
             // Start 13:00 lies after end 12:00, so the row has no effect and the due time equals
             // that of the case without an exception.
             s->Exception(6, 15, 780, 720);
         },
         "2026-06-15 09:00", 3 * 3600 + 1800, "2026-06-15 12:30 CEST"},
        {"no valid window: midnight 400 days on plus the duration",
         [](SlaStore* s) {
             // A negative start, a start past 1440 and an end before its start: not one of these
             // windows counts. The search stops after 400 days, at midnight of 2027-07-15, and the
             // hour is added there as elapsed time.
             s->Schedule({-5, 100, 1441, 1500}, {700, 600, 0, 0});
         },
         "2026-06-10 10:00", 3600, "2027-07-15 01:00 CEST"},
        {"24x7 schedule", [](SlaStore* s) { s->Schedule(kNone, kNone, 0, 1); }, "2026-06-12 16:00", 8 * 3600,
         "2026-06-13 00:00 CEST"},
        {"duration 0 is the start", [](SlaStore* s) { s->Schedule(kNineToFive); }, "2026-06-13 08:00", 0,
         "2026-06-13 08:00 CEST"},
        {"exceptions of another policy or inactive are ignored",
         [](SlaStore* s) {
             s->Schedule(kNineToFive);
             // Both rows name the Monday that would matter, one for policy 2 and one switched off,
             // so the due time stays on that Monday.
             s->Exception(6, 15)->slalotid = 2;
             s->Exception(6, 15)->isnotactive = 1;
         },
         "2026-06-12 16:00", 8 * 3600, "2026-06-15 16:00 CEST"},
        {"excludeyear 2027 misses 2026",
         [](SlaStore* s) {
             s->Schedule(kNineToFive);
             s->Exception(6, 15, 0, 0, 2027);
         },
         "2026-06-12 16:00", 8 * 3600, "2026-06-15 16:00 CEST"},
        {"excludeyear 2026 hits",
         [](SlaStore* s) {
             s->Schedule(kNineToFive);
             s->Exception(6, 15, 0, 0, 2026);
         },
         "2026-06-12 16:00", 8 * 3600, "2026-06-16 16:00 CEST"},
        // Daylight saving starts at 02:00 on Sunday 2026-03-29: 00:00-03:00 holds two hours.
        {"00:00-03:00 on the short Sunday",
         [](SlaStore* s) {
             // The clock jumps from 02:00 to 03:00, so the 7,200 seconds after midnight end
             // exactly at the window's end, shown as 03:00 CEST.
             s->Schedule({0, 180, 0, 0}, {0, 180, 0, 0});
         },
         "2026-03-29 00:00", 7200, "2026-03-29 03:00 CEST"},
        {"3 h from that Sunday's midnight",
         [](SlaStore* s) {
             // Sunday's window holds two of the three hours; the last runs from 00:00 to 01:00 on
             // Monday.
             s->Schedule({0, 180, 0, 0}, {0, 180, 0, 0});
         },
         "2026-03-29 00:00", 3 * 3600, "2026-03-30 01:00 CEST"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlaStore s;
        c.setup(&s);
        EXPECT_EQ(Show(AddBusinessTime(&s.store, 1, Local(c.start), c.duration)), c.due);
    }
}

TEST(SlaCalendar, DaylightSavingShortensTheCountedDay)
{
    // The window's wall-clock hours stay; in seconds the day is an hour short.
    EXPECT_EQ(MakeSlaTime(2026, 3, 29, 180, 0) - MakeSlaTime(2026, 3, 29, 0, 0), 7200);
    // In October the hour from 02:00 to 03:00 occurs twice, so the same three wall-clock hours
    // last four.
    EXPECT_EQ(MakeSlaTime(2026, 10, 25, 180, 0) - MakeSlaTime(2026, 10, 25, 0, 0), 4 * 3600);
    // The last argument 1 reads the fields as UTC, which has no clock change, so the span keeps
    // its three hours.
    EXPECT_EQ(MakeSlaTime(2026, 3, 29, 180, 1) - MakeSlaTime(2026, 3, 29, 0, 1), 3 * 3600);
    // Fields roll over: day 32 and minute 1,440.
    EXPECT_EQ(MakeSlaTime(2026, 1, 32, 0, 1), MakeSlaTime(2026, 2, 1, 0, 1));
    // Minute 1,440 is the next day's midnight, which is what lets a window end there.
    EXPECT_EQ(MakeSlaTime(2026, 6, 10, 1440, 0), Local("2026-06-11 00:00"));
}

TEST(SlaCalendar, AtMostThirtyTwoExceptionIntervalsADay)
{
    SlaStore s;
    s.Schedule(kNineToFive);
    // Five-minute exceptions every ten minutes from 09:00. Row k = 31 starts at minute 540 + 310 =
    // 850, which is 14:10; k = 32 starts at 14:20 and is one too many.
    for (int32_t k = 0; k < 33; k++) s.Exception(6, 15, 540 + 10 * k, 545 + 10 * k);
    // The arrays hold exactly the limit, so collecting a 33rd interval would write past their end.
    int64_t starts[HV_SLA_MAX_EXCEPTION_INTERVALS], ends[HV_SLA_MAX_EXCEPTION_INTERVALS];
    const int64_t day = Local("2026-06-15 00:00");
    ASSERT_EQ(32, CollectSlaExceptionIntervals(&s.store, 1, day, Local("2026-06-16 00:00"), starts, ends));
    EXPECT_EQ(starts[31], Local("2026-06-15 14:10"));
    // Clipped to the span.
    EXPECT_EQ(1, CollectSlaExceptionIntervals(&s.store, 1, Local("2026-06-15 09:02"), Local("2026-06-15 09:08"), starts,
                                              ends));
    // The first exception, 09:00 to 09:05, is cut at the span's start; the next begins at 09:10,
    // after the span has ended.
    EXPECT_EQ(starts[0], Local("2026-06-15 09:02"));
    EXPECT_EQ(ends[0], Local("2026-06-15 09:05"));
    // The 33rd row (14:20-14:25) is not used: that time still counts.
    EXPECT_EQ(Show(AddBusinessTime(&s.store, 1, Local("2026-06-15 14:20"), 300)), "2026-06-15 14:25 CEST");
    // 14:10 to 14:15 is the last exception still used, so five minutes from 14:10 are counted from
    // 14:15 to 14:20.
    EXPECT_EQ(Show(AddBusinessTime(&s.store, 1, Local("2026-06-15 14:10"), 300)), "2026-06-15 14:20 CEST");
}

TEST(SlaCalendar, TargetsWeightsAndFinishedStatuses)
{
    EXPECT_EQ(7200, SlaDisplayToSeconds(2, kSlaUnitHours));
    EXPECT_EQ(1500, SlaDisplayToSeconds(25, kSlaUnitMinutes));
    EXPECT_EQ(172800, SlaDisplayToSeconds(2, kSlaUnitDays));
    EXPECT_EQ(0, SlaDisplayToSeconds(0, kSlaUnitHours));
    EXPECT_EQ(0, SlaDisplayToSeconds(-3, kSlaUnitHours));
    // A unit that is not recognised gives 0, the same as no target, instead of a guessed number of
    // seconds.
    EXPECT_EQ(0, SlaDisplayToSeconds(2, 36));

    SlaStore s;
    PriorityRowNode* p = AppendPriorityRow(&s.store.priorityList);
    p->priorityid = 4;
    p->weight = 40;
    // Priority 0 and an id without a row both fall back to weight 20; a known id gives its row's
    // weight.
    EXPECT_EQ(20, SlaPriorityWeight(&s.store, 0));
    EXPECT_EQ(20, SlaPriorityWeight(&s.store, 9));
    EXPECT_EQ(40, SlaPriorityWeight(&s.store, 4));

    // Same policy but another priority weight. It stands first in the list, so a lookup that
    // ignored the weight would return its nine days.
    SLACondRowNode* other = AppendSLACondRow(&s.store.slaCondList);
    other->slalotid = 1;
    other->priority = 20;
    other->firstrespdispval = 9;
    other->firstrespdispunit = kSlaUnitDays;
    SLACondRowNode* c = AppendSLACondRow(&s.store.slaCondList);
    c->slalotid = 1;
    c->priority = 40;
    c->firstrespdispval = 2;
    c->firstrespdispunit = kSlaUnitHours;
    c->solvrespdispval = 3;
    c->solvrespdispunit = kSlaUnitDays;
    c->nextrespdispval = 0;  // no target
    c->nextrespdispunit = kSlaUnitHours;
    c->statrespdispval = 30;
    c->statrespdispunit = kSlaUnitMinutes;
    SlaTargets t;
    ReadSlaTargets(&s.store, 1, 40, &t);
    EXPECT_EQ(7200, t.firstResponse);
    EXPECT_EQ(259200, t.resolution);
    EXPECT_EQ(0, t.nextResponse);
    EXPECT_EQ(1800, t.statusUpdate);
    // Policy 2 has no row. The struct still holds the targets of policy 1, so this also shows that
    // the read resets all four fields.
    ReadSlaTargets(&s.store, 2, 40, &t);
    EXPECT_EQ(0, t.firstResponse + t.resolution + t.nextResponse + t.statusUpdate);

    const int32_t codes[] = {100, 600, 700, 800, 850, 900};
    // Status ids run from 1 to 6 in the order of the codes. Those from 600 to 850 count as
    // finished, 100 and 900 do not.
    for (uint32_t i = 0; i < 6; i++) {
        StatusRowNode* st = AppendStatusRow(&s.store.statusList);
        st->statusid = i + 1;
        st->code = codes[i];
    }
    EXPECT_EQ((std::vector<int32_t>{0, 1, 1, 1, 1, 0}),
              (std::vector<int32_t>{IsFinishedStatus(&s.store, 1), IsFinishedStatus(&s.store, 2),
                                    IsFinishedStatus(&s.store, 3), IsFinishedStatus(&s.store, 4),
                                    IsFinishedStatus(&s.store, 5), IsFinishedStatus(&s.store, 6)}));
    // An id without a status row counts as not finished.
    EXPECT_EQ(0, IsFinishedStatus(&s.store, 77));
}

}  // namespace
