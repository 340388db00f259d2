// SLA due times in business time: AddBusinessTime for 10,000 starts spread over
// a month under a Monday-Friday 09:00-17:00 local schedule with 10 exception
// rows (8-hour and 3-day targets, TZ=Europe/Berlin), against the bare date
// conversions a walk over the same days needs (one localtime_r and three
// mktime per day). The heap allocations inside AddBusinessTime are counted
// through a malloc hook and must stay 0.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <vector>

#include "bench/hv_bench_process.h"
#include "db/hv_support_store.h"
#include "workers/hv_sla_calendar.h"

// Replaces the program's malloc, calloc and realloc with versions that count calls while a flag of
// the calling thread is up, then hand over to the C library's own entry points. One Desk holds the
// schedule, the starts and the days each start walks; DueTimes and BareConversions both run over
// it, and CompareTwoWays is given the two as the sides to compare. The flag is raised only around
// the AddBusinessTime loop, so building the Desk and the work of the benchmark library stay out of
// the count.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* old, size_t size);

namespace {
// Per thread, so allocations of other threads are not counted. Both variables have constant
// initialisers and are therefore ready for malloc calls made before main.
thread_local bool t_counting = false;
std::atomic<long> g_allocations{0};
}  // namespace

extern "C" void* malloc(size_t size)
{
    if (t_counting) g_allocations.fetch_add(1);
    // Calling malloc here would come back into this function without end. free is not replaced:
    // the memory still comes from the C library, so its own free fits.
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size)
{
    if (t_counting) g_allocations.fetch_add(1);
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* old, size_t size)
{
    if (t_counting) g_allocations.fetch_add(1);
    return __libc_realloc(old, size);
}

namespace {

const int kStarts = 10000;

int64_t LocalTime(int year, int month, int day, int hour, int minute)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    // -1 lets mktime find out whether summer time applies. Berlin changes its clocks on 29 March
    // 2026, inside the month of starts, so a fixed value would shift part of them by an hour.
    t.tm_isdst = -1;
    return (int64_t)mktime(&t);
}

struct Desk {
    SupportStore store;
    std::vector<int64_t> starts, durations;
    std::vector<int> daysWalked;  // calendar days from each start's date to its due date

    Desk()
    {
        // The zone must be set before the first LocalTime or AddBusinessTime call, as both depend
        // on local time.
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        store.InitLists();
        SLASchedRowNode* s = AppendSLASchedRow(&store.slaSchedList);
        s->slalotid = 1;
        int32_t* weekdays[5][2] = {{&s->monsched1start, &s->monsched1end},
                                   {&s->tuesched1start, &s->tuesched1end},
                                   {&s->wedsched1start, &s->wedsched1end},
                                   {&s->thusched1start, &s->thusched1end},
                                   {&s->frisched1start, &s->frisched1end}};
        // Minutes after midnight: 540 is 09:00 and 1020 is 17:00.
        for (auto& day : weekdays) {
            *day[0] = 540;
            *day[1] = 1020;
        }
        // Ten exception rows over March and April 2026: whole days and afternoons.
        const int exceptions[10][4] = {{3, 6, 0, 0},     {3, 13, 720, 840}, {3, 17, 0, 0}, {3, 20, 600, 660},
                                       {3, 27, 0, 0},    {4, 1, 780, 1020}, {4, 3, 0, 0},  {4, 6, 0, 0},
                                       {4, 9, 540, 600}, {3, 31, 900, 960}};
        for (const auto& e : exceptions) {
            SLASchedExcRowNode* x = AppendSLASchedExcRow(&store.slaSchedExcList);
            x->slalotid = 1;
            x->excludemonth = e[0];
            x->excludeday = e[1];
            // A row whose two bounds are both 0 is a whole day; {3, 13, 720, 840} is 13 March from
            // 12:00 to 14:00.
            x->is24x7 = e[2] == 0 && e[3] == 0;
            x->excludeschedstart = e[2];
            x->excludeschedend = e[3];
        }
        const int64_t from = LocalTime(2026, 3, 1, 0, 0), to = LocalTime(2026, 4, 1, 0, 0);
        for (int i = 0; i < kStarts; i++) {
            // March has 2,674,800 seconds here, one hour short of 31 days, so the starts lie about
            // 267 seconds apart. Multiplying before dividing keeps the fraction from adding up:
            // the last start is 2,674,532 seconds in, still before April.
            int64_t start = from + (to - from) * i / kStarts;
            int64_t duration = i % 2 ? 8 * 3600 : SlaDisplayToSeconds(3, kSlaUnitDays);
            starts.push_back(start);
            durations.push_back(duration);
            int64_t due = AddBusinessTime(&store, 1, start, duration);
            daysWalked.push_back(DaysBetween(start, due));
        }
    }
    ~Desk() { store.ClearLists(); }

    // Counts both end dates: the same date gives 1, Friday the 6th to Monday the 9th gives 4. due
    // must not be earlier than start, since the loop only steps forward.
    static int DaysBetween(int64_t start, int64_t due)
    {
        time_t a = (time_t)start, b = (time_t)due;
        struct tm da, db;
        localtime_r(&a, &da);
        localtime_r(&b, &db);
        int days = 1;
        while (da.tm_year != db.tm_year || da.tm_yday != db.tm_yday) {
            da.tm_mday++;
            da.tm_isdst = -1;
            time_t next = mktime(&da);
            localtime_r(&next, &da);
            days++;
        }
        return days;
    }
};

Desk& TheDesk()
{
    // Built at the first call, which BM_SlaDueTimes makes before it starts comparing, so the setup
    // is in neither time.
    static Desk desk;
    return desk;
}

double DueTimes()
{
    Desk& d = TheDesk();
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    int64_t sum = 0;
    t_counting = true;
    for (int i = 0; i < kStarts; i++) sum += AddBusinessTime(&d.store, 1, d.starts[i], d.durations[i]);
    t_counting = false;
    benchmark::DoNotOptimize(sum);
    return SecondsSince(t0);
}

// One localtime_r and three mktime (the next midnight, the window's start and
// end) for every day the calculation walks.
double BareConversions()
{
    Desk& d = TheDesk();
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    int64_t sum = 0;
    for (int i = 0; i < kStarts; i++) {
        time_t current = (time_t)d.starts[i];
        for (int day = 0; day < d.daysWalked[i]; day++) {
            struct tm date;
            localtime_r(&current, &date);
            struct tm next = {}, ws = {}, we = {};
            next.tm_year = ws.tm_year = we.tm_year = date.tm_year;
            next.tm_mon = ws.tm_mon = we.tm_mon = date.tm_mon;
            // Day 32 is fine: mktime turns 31 March plus one into 1 April. The hour stays 0, so
            // the next round begins at local midnight.
            next.tm_mday = date.tm_mday + 1;
            ws.tm_mday = we.tm_mday = date.tm_mday;
            ws.tm_hour = 9;
            we.tm_hour = 17;
            next.tm_isdst = ws.tm_isdst = we.tm_isdst = -1;
            sum += mktime(&ws) + mktime(&we);
            current = mktime(&next);
        }
    }
    benchmark::DoNotOptimize(sum);
    return SecondsSince(t0);
}

void BM_SlaDueTimes(benchmark::State& state)
{
    Desk& d = TheDesk();
    long days = 0;
    for (int w : d.daysWalked) days += w;
    // The library may run this function several times; without the reset, allocations of earlier
    // runs would be added to this one's.
    g_allocations.store(0);
    CompareTwoWays(state, "bare_conversions_ms", BareConversions, "add_business_time_ms", DueTimes, "speed_share_pct");
    state.counters["days_walked_per_run"] = (double)days;
    state.counters["due_times_per_s"] =
        state.counters["add_business_time_ms"] > 0 ? kStarts * 1000.0 / state.counters["add_business_time_ms"] : 0;
    state.counters["heap_allocations"] = (double)g_allocations.load();
}
BENCHMARK(BM_SlaDueTimes)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
