// hv_local_day.h - local day numbers: days from 1970-01-01 to the calendar date
// of a time in the server's local zone (TZ, daylight saving included). Every
// per-day count of agent progress, and the progress card, use these so that
// they agree on "today" between local and UTC midnight.
#pragma once

#include <stdint.h>

// Days from 1970-01-01 to the proleptic Gregorian date (month 1-12).
int64_t DaysFromCivilDate(int64_t year, int64_t month, int64_t day);
// Reads TZ again; call once at start (and in tests after changing TZ).
void PrepareLocalTime(void);
// The local day number of a time (seconds since 1970 UTC); 0 when the time
// cannot be converted.
int32_t LocalDayNumber(int64_t time);
// A time whose local date is the given day, whatever the zone's offset and
// daylight-saving changes (noon UTC of that day, stepped by hours).
int64_t TimeWithinLocalDay(int32_t day);
