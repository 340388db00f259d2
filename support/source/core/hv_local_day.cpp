// hv_local_day.cpp - local day numbers and a time inside a local day.
#include "core/hv_local_day.h"

#include <time.h>

// Turns calendar dates into day counts by arithmetic, then uses localtime_r with that count to
// number local days and find a time inside one.
int64_t DaysFromCivilDate(int64_t y, int64_t m, int64_t d)
{
    // Years start in March here, putting the leap day last: 1970-01-01 becomes year 1969, doy 306.
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void PrepareLocalTime(void)
{
    tzset();
}

int32_t LocalDayNumber(int64_t time)
{
    time_t t = (time_t)time;
    struct tm local;
    if (!localtime_r(&t, &local)) return 0;
    return (int32_t)DaysFromCivilDate((int64_t)local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

int64_t TimeWithinLocalDay(int32_t day)
{
    int64_t t = (int64_t)day * 86400 + 43200;
    // At UTC+13 noon UTC is 01:00 the next day; two steps back give 23:00.
    for (int i = 0; i < 48 && LocalDayNumber(t) > day; i++) t -= 3600;
    for (int i = 0; i < 48 && LocalDayNumber(t) < day; i++) t += 3600;
    return t;
}
