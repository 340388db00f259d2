// hv_sla_conversions.cpp - the SLA editor's conversion table: target values
// and their list positions, unit codes, target seconds, the quarter-hour time
// list and the UTC offset text shown beside "Local Time".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "guisource/panelcore/hv_sla_editor.h"
#include "mail/hv_mail_sender.h"

// Converts between stored service level numbers and the positions and texts of the editor's lists,
// and works out target seconds and the UTC offset text. The functions keep no state apart from the
// time list, built on first use. List orders and index formulas depend on each other, so a changed
// entry needs its formulas changed too.
const int32_t kSlaPriorities[HV_SLA_PRIORITY_COUNT] = {50, 40, 30, 20, 10};

const char* const kSlaValueTexts[HV_SLA_VALUE_COUNT] = {"--", "1",  "2",  "3",  "4",  "5",  "6",  "7",  "8",
                                                        "9",  "10", "15", "20", "25", "30", "35", "40", "45",
                                                        "50", "55", "60", "65", "70", "75", "80", "85", "90"};

const char* const kSlaUnitTexts[HV_SLA_UNIT_COUNT] = {"min(s)", "hour(s)", "day(s)"};

namespace {

// "--:--    " then every quarter hour as "hh:mm hrs", built once.
struct TimeList {
    char texts[HV_SLA_TIME_COUNT][12];
    // These point into this object's own texts, so a copy would still point at the original; Times
    // hands out one static instance by reference.
    const char* pointers[HV_SLA_TIME_COUNT];
    TimeList()
    {
        snprintf(texts[0], sizeof texts[0], "--:--    ");
        pointers[0] = texts[0];
        for (int i = 1; i < HV_SLA_TIME_COUNT; i++) {
            // Entry 0 is "none", hence i - 1: entry 1 is 00:00 and entry 96 is 1425 minutes,
            // 23:45.
            const int minutes = (i - 1) * 15;
            snprintf(texts[i], sizeof texts[i], "%02d:%02d hrs", minutes / 60, minutes % 60);
            pointers[i] = texts[i];
        }
    }
};

const TimeList& Times()
{
    static const TimeList list;
    return list;
}

}  // namespace

const char* const* SlaTimeTexts()
{
    return Times().pointers;
}

int32_t SlaTargetSlotOfPriority(int32_t priority)
{
    for (int i = 0; i < HV_SLA_PRIORITY_COUNT; i++)
        if (kSlaPriorities[i] == priority) return i * 8;
    return -1;
}

int32_t SlaValueToIndex(int32_t value)
{
    if (value >= 0 && value <= 10) return value;
    // Integer division rounds down to a listed value: 17 gives 7 / 5 + 10 = 11, which
    // SlaIndexToValue turns back into 15.
    if (value > 10 && value <= 90) return (value - 10) / 5 + 10;
    return 0;
}

int32_t SlaIndexToValue(int32_t index)
{
    if (index >= 0 && index <= 10) return index;
    if (index >= 11 && index <= 26) return index * 5 - 40;
    return 0;
}

int32_t SlaUnitCodeToIndex(int32_t code)
{
    // An unknown code shows as days here, while SlaTargetSeconds gives 0 and SlaUnitWord "" for
    // it.
    return code == HV_SLA_UNIT_MINUTES ? 0 : code == HV_SLA_UNIT_HOURS ? 1 : 2;
}

int32_t SlaIndexToUnitCode(int32_t index)
{
    return index == 0 ? HV_SLA_UNIT_MINUTES : index == 1 ? HV_SLA_UNIT_HOURS : HV_SLA_UNIT_DAYS;
}

int64_t SlaTargetSeconds(int32_t value, int32_t code)
{
    if (value <= 0) return 0;
    switch (code) {
    // Widened before multiplying, since 32 bits would overflow from 24,856 days on.
    case HV_SLA_UNIT_MINUTES: return (int64_t)value * 60;
    case HV_SLA_UNIT_HOURS: return (int64_t)value * 3600;
    case HV_SLA_UNIT_DAYS: return (int64_t)value * 86400;
    default: return 0;
    }
}

const char* SlaUnitWord(int32_t code)
{
    switch (code) {
    case HV_SLA_UNIT_MINUTES: return kSlaUnitTexts[0];
    case HV_SLA_UNIT_HOURS: return kSlaUnitTexts[1];
    case HV_SLA_UNIT_DAYS: return kSlaUnitTexts[2];
    default: return "";
    }
}

int32_t SlaMinutesToTimeIndex(int32_t minutes)
{
    if (minutes < 0 || minutes > 1425 || minutes % 15 != 0) return 0;
    return minutes / 15 + 1;
}

int32_t SlaTimeIndexToMinutes(int32_t index)
{
    if (index <= 0 || index >= HV_SLA_TIME_COUNT) return -1;
    return (index - 1) * 15;
}

const char* SlaTimeText(int32_t minutes)
{
    // The index is within 0 to 96 for every input, so the lookup stays inside the list.
    return Times().pointers[SlaMinutesToTimeIndex(minutes)];
}

void FormatUtcOffsetText(time_t now, char* out, size_t size)
{
    const long offset = GmtOffsetSeconds(now);
    const long s = labs(offset);
    // The sign comes from the format, as labs drops it: -12600 gives "UTC-03:30", and -1800 keeps
    // its minus although the hours are 0.
    snprintf(out, size, offset >= 0 ? "UTC+%02ld:%02ld" : "UTC-%02ld:%02ld", s / 3600, (s % 3600) / 60);
}
