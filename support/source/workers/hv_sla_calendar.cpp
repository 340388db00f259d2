// hv_sla_calendar.cpp - business-time arithmetic over a policy's schedule and
// exception days, and the SLA lookups in the cached configuration.
#include "workers/hv_sla_calendar.h"

#include <time.h>

#include "db/hv_support_store.h"

namespace {

// A weekday's two windows, indexed by tm_wday (0 Sunday).
struct DayColumns {
    // Pointers to members let DayWindows pick a day's four columns out of any schedule row by
    // index, with no switch over the weekdays.
    int32_t SLASchedRow::*start1;
    int32_t SLASchedRow::*end1;
    int32_t SLASchedRow::*start2;
    int32_t SLASchedRow::*end2;
};
// The order must stay Sunday to Saturday because tm_wday is the index; a row out of place would
// apply another day's hours without any error.
const DayColumns kDays[7] = {
    {&SLASchedRow::sunsched1start, &SLASchedRow::sunsched1end, &SLASchedRow::sunsched2start,
     &SLASchedRow::sunsched2end},
    {&SLASchedRow::monsched1start, &SLASchedRow::monsched1end, &SLASchedRow::monsched2start,
     &SLASchedRow::monsched2end},
    {&SLASchedRow::tuesched1start, &SLASchedRow::tuesched1end, &SLASchedRow::tuesched2start,
     &SLASchedRow::tuesched2end},
    {&SLASchedRow::wedsched1start, &SLASchedRow::wedsched1end, &SLASchedRow::wedsched2start,
     &SLASchedRow::wedsched2end},
    {&SLASchedRow::thusched1start, &SLASchedRow::thusched1end, &SLASchedRow::thusched2start,
     &SLASchedRow::thusched2end},
    {&SLASchedRow::frisched1start, &SLASchedRow::frisched1end, &SLASchedRow::frisched2start,
     &SLASchedRow::frisched2end},
    {&SLASchedRow::satsched1start, &SLASchedRow::satsched1end, &SLASchedRow::satsched2start,
     &SLASchedRow::satsched2end},
};

const int32_t kMinutesPerDay = 1440;

void BreakTime(int64_t when, int32_t utc, struct tm* out)
{
    time_t t = (time_t)when;
    if (utc)
        gmtime_r(&t, out);
    else
        localtime_r(&t, out);
}

bool SameDate(const struct tm& a, const struct tm& b)
{
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

// The first cached row of the policy wins. The pointer leads into the store's own list, so the
// caller must not free it, and nullptr makes AddBusinessTime count elapsed time.
const SLASchedRow* FindSchedule(SupportStore* store, uint32_t slalotid)
{
    for (const SLASchedRowNode* node = store->slaSchedList.first; node; node = node->next)
        if (node->slalotid == slalotid) return node;
    return nullptr;
}

// The counted windows of a weekday in start order; returns their number (0-2).
int32_t DayWindows(const SLASchedRow* schedule, int32_t weekday, int32_t starts[2], int32_t ends[2])
{
    // A round-the-clock schedule ignores the window columns, whatever they hold.
    if (schedule->is24x7) {
        starts[0] = 0;
        ends[0] = kMinutesPerDay;
        return 1;
    }
    const DayColumns& day = kDays[weekday];
    const int32_t given[2][2] = {{schedule->*day.start1, schedule->*day.end1},
                                 {schedule->*day.start2, schedule->*day.end2}};
    int32_t count = 0;
    for (const auto& window : given) {
        int32_t start = window[0], end = window[1];
        // A window of 0 to 0 drops out here. A start of exactly 1,440 passes and is cut to the
        // empty window 1,440 to 1,440, which AddBusinessTime then steps over.
        if (start < 0 || end <= start || start > kMinutesPerDay) continue;
        starts[count] = start;
        ends[count] = end > kMinutesPerDay ? kMinutesPerDay : end;
        count++;
    }
    // AddBusinessTime only moves forward through a day. With 780-1,020 given before 540-720 it
    // would already stand at minute 1,020 and lose the earlier window, so the two are swapped.
    if (count == 2 && starts[1] < starts[0]) {
        int32_t s = starts[0], e = ends[0];
        starts[0] = starts[1];
        ends[0] = ends[1];
        starts[1] = s;
        ends[1] = e;
    }
    return count;
}

// Moves p past every exception interval that holds it.
int64_t SkipExceptions(int64_t p, const int64_t* starts, const int64_t* ends, int32_t count)
{
    // The intervals are unsorted and may overlap, hence the restart. With [100,200) and [50,120),
    // the point 60 moves to 120 by the second interval and, after the restart, to 200 by the
    // first. The loop ends because every move makes p larger.
    for (int32_t i = 0; i < count;) {
        if (starts[i] <= p && p < ends[i]) {
            p = ends[i];
            i = 0;  // a later interval may hold the new point
            continue;
        }
        i++;
    }
    return p;
}

}  // namespace

int64_t MakeSlaTime(int32_t year, int32_t month, int32_t day, int32_t minute, int32_t utc)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    // The moment is built from clock fields and not as midnight plus minute x 60, so minute 540
    // stays 09:00 on a day when local clocks change.
    t.tm_hour = minute / 60;
    t.tm_min = minute % 60;
    t.tm_sec = 0;
    t.tm_isdst = -1;
    return (int64_t)(utc ? timegm(&t) : mktime(&t));
}

int64_t SlaDisplayToSeconds(int32_t value, int32_t unit)
{
    // Callers read 0 as "no such target". The cast below widens before multiplying: 30,000 days
    // are 2,592,000,000 seconds, too many for 32 bits.
    if (value <= 0) return 0;
    switch (unit) {
    case kSlaUnitMinutes: return (int64_t)value * 60;
    case kSlaUnitHours: return (int64_t)value * 3600;
    case kSlaUnitDays: return (int64_t)value * 86400;
    default: return 0;
    }
}

int32_t SlaPriorityWeight(SupportStore* store, uint32_t priorityid)
{
    if (priorityid == 0) return HV_SLA_DEFAULT_PRIORITY_WEIGHT;
    const PriorityRow* priority = store->FindPriorityById(priorityid);
    return priority ? priority->weight : HV_SLA_DEFAULT_PRIORITY_WEIGHT;
}

int32_t IsFinishedStatus(SupportStore* store, uint32_t statusid)
{
    const StatusRow* status = store->FindStatusById(statusid);
    if (!status) return 0;
    switch (status->code) {
    case 600:
    case 700:
    case 800:
    case 850: return 1;
    default: return 0;
    }
}

void ReadSlaTargets(SupportStore* store, uint32_t slalotid, int32_t priorityWeight, SlaTargets* out)
{
    *out = SlaTargets{0, 0, 0, 0};
    for (const SLACondRowNode* c = store->slaCondList.first; c; c = c->next) {
        if (c->slalotid != slalotid || c->priority != priorityWeight) continue;
        out->firstResponse = SlaDisplayToSeconds(c->firstrespdispval, c->firstrespdispunit);
        out->resolution = SlaDisplayToSeconds(c->solvrespdispval, c->solvrespdispunit);
        out->nextResponse = SlaDisplayToSeconds(c->nextrespdispval, c->nextrespdispunit);
        out->statusUpdate = SlaDisplayToSeconds(c->statrespdispval, c->statrespdispunit);
        return;
    }
}

int32_t CollectSlaExceptionIntervals(SupportStore* store, uint32_t slalotid, int64_t spanStart, int64_t spanEnd,
                                     int64_t starts[HV_SLA_MAX_EXCEPTION_INTERVALS],
                                     int64_t ends[HV_SLA_MAX_EXCEPTION_INTERVALS])
{
    int32_t count = 0;
    // The span's first and last dates, broken once per zone rather than per row.
    struct tm dates[2][2];
    bool broken[2] = {false, false};
    for (const SLASchedExcRowNode* row = store->slaSchedExcList.first; row; row = row->next) {
        if (count >= HV_SLA_MAX_EXCEPTION_INTERVALS) break;
        if (row->slalotid != slalotid || row->isnotactive) continue;
        // Each exception row names its own zone, which may differ from the zone of the schedule
        // that set the span.
        int32_t utc = row->isutc ? 1 : 0;
        if (!broken[utc]) {
            BreakTime(spanStart, utc, &dates[utc][0]);
            // The span is half-open, so its last second decides the last date; spanEnd itself
            // would already be the next day. When a row's zone differs from the schedule's, one
            // schedule day can touch two dates: a local day at UTC+2 starts at 22:00 UTC the
            // evening before.
            BreakTime(spanEnd - 1, utc, &dates[utc][1]);
            broken[utc] = true;
        }
        for (int32_t k = 0; k < 2; k++) {
            const struct tm& date = dates[utc][k];
            if (k == 1 && SameDate(dates[utc][0], date)) break;
            int32_t year = date.tm_year + 1900, month = date.tm_mon + 1, day = date.tm_mday;
            if (month != row->excludemonth || day != row->excludeday) continue;
            // A year of 0 makes the exception return every year.
            if (row->excludeyear != 0 && row->excludeyear != year) continue;
            int64_t from, to;
            if (row->is24x7) {
                from = MakeSlaTime(year, month, day, 0, utc);
                // The next date's midnight, not 86,400 seconds later, closes the interval, so days
                // of 23 or 25 hours are covered whole.
                to = MakeSlaTime(year, month, day + 1, 0, utc);
            } else {
                int32_t s = row->excludeschedstart, e = row->excludeschedend;
                if (s < 0 || e <= s) continue;
                from = MakeSlaTime(year, month, day, s, utc);
                to = MakeSlaTime(year, month, day, e > kMinutesPerDay ? kMinutesPerDay : e, utc);
            }
            // Clipping keeps the part that lies in the span; an interval wholly outside ends up
            // with to <= from and is dropped.
            if (from < spanStart) from = spanStart;
            if (to > spanEnd) to = spanEnd;
            if (to > from && count < HV_SLA_MAX_EXCEPTION_INTERVALS) {
                starts[count] = from;
                ends[count] = to;
                count++;
            }
        }
    }
    return count;
}

// Walks day by day, and inside a day window by window, taking the open stretches between
// exceptions off the remaining time until the rest fits into one. With Monday to Friday 540-1,020,
// two hours from Friday 16:00 use one hour on Friday, none at the weekend, and end on Monday at
// 10:00.
int64_t AddBusinessTime(SupportStore* store, uint32_t slalotid, int64_t start, int64_t durationSeconds)
{
    // Nothing to count returns the start unchanged, even when it lies outside the schedule.
    if (durationSeconds <= 0) return start;
    const SLASchedRow* schedule = FindSchedule(store, slalotid);
    if (!schedule) return start + durationSeconds;
    const int32_t utc = schedule->isutc ? 1 : 0;
    int64_t current = start, remaining = durationSeconds;
    int64_t excStarts[HV_SLA_MAX_EXCEPTION_INTERVALS], excEnds[HV_SLA_MAX_EXCEPTION_INTERVALS];
    // The midnight that begins a date equals the end of the day before; the
    // walk keeps it instead of converting it twice.
    int64_t knownMidnight = 0;
    bool haveMidnight = false;
    for (int32_t walked = 0; walked < HV_SLA_MAX_DAYS; walked++) {
        struct tm date;
        BreakTime(current, utc, &date);
        const int32_t year = date.tm_year + 1900, month = date.tm_mon + 1, day = date.tm_mday;
        const int64_t dayEnd = MakeSlaTime(year, month, day + 1, 0, utc);
        // A date conversion that fails or does not advance would keep the walk on the same spot,
        // so the rest is added as elapsed time.
        if (dayEnd <= current) return current + remaining;
        int32_t winStarts[2], winEnds[2];
        int32_t windows = DayWindows(schedule, date.tm_wday, winStarts, winEnds);
        if (windows > 0) {
            int64_t midnight =
                haveMidnight && knownMidnight == current ? current : MakeSlaTime(year, month, day, 0, utc);
            // Collected once for the whole day, because both windows are checked against the same
            // intervals.
            int32_t exceptions = CollectSlaExceptionIntervals(store, slalotid, midnight, dayEnd, excStarts, excEnds);
            for (int32_t w = 0; w < windows; w++) {
                const int64_t windowStart = MakeSlaTime(year, month, day, winStarts[w], utc);
                const int64_t windowEnd = MakeSlaTime(year, month, day, winEnds[w], utc);
                int64_t p = windowStart > current ? windowStart : current;
                if (windowEnd <= p) continue;
                for (;;) {
                    p = SkipExceptions(p, excStarts, excEnds, exceptions);
                    if (p >= windowEnd) break;
                    int64_t segmentEnd = windowEnd;
                    // SkipExceptions has left p outside every interval, so the stretch runs to the
                    // nearest exception that starts after p, or to the window's end.
                    for (int32_t i = 0; i < exceptions; i++)
                        if (excStarts[i] > p && excStarts[i] < segmentEnd) segmentEnd = excStarts[i];
                    // An exact fit ends inside this window: one hour left at 16:00 with a close at
                    // 17:00 gives 17:00, not the next opening.
                    if (segmentEnd - p >= remaining) return p + remaining;
                    remaining -= segmentEnd - p;
                    p = segmentEnd;
                    if (p >= windowEnd) break;
                }
                // Overlapping windows count once: after 540-720, a second window of 660-1,020 is
                // counted only from minute 720.
                if (windowEnd > current) current = windowEnd;
            }
        }
        current = dayEnd;
        knownMidnight = dayEnd;
        haveMidnight = true;
    }
    return current + remaining;
}
