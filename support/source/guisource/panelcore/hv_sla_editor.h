// hv_sla_editor.h - the service level being edited in "Configure SLA" and the
// holiday being edited in "Add SLA Holiday", and the one conversion table that
// the editor, the SLA list and the holiday list share: the 27 target values,
// the three units with their stored codes, target seconds and the 97-entry
// quarter-hour time list.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "db/hv_row_types.h"

#define HV_SLA_TEXT_SIZE        391  // 390 characters and the NUL
#define HV_SLA_VALUE_COUNT      27
#define HV_SLA_UNIT_COUNT       3
#define HV_SLA_TIME_COUNT       97
#define HV_SLA_PRIORITY_COUNT   5
#define HV_SLA_TARGET_ENTRIES   40  // 5 priorities x 4 targets x (value, unit)
#define HV_SLA_HOUR_ENTRIES     28  // 7 days x 2 spans x (start, end)
#define HV_SLA_OFFSET_TEXT_SIZE 16

// Stored unit codes of the ...dispunit columns.
#define HV_SLA_UNIT_MINUTES 25
#define HV_SLA_UNIT_HOURS   35
#define HV_SLA_UNIT_DAYS    45

struct SLAEditor {
    SLALotRow sla;  // working copy of the SLA
    int isNew;      // 1: the finish button reads "Add"
    char name[HV_SLA_TEXT_SIZE];
    // Priorities 50, 40, 30, 20, 10 in this order; per priority four (value
    // index, unit index) pairs: first response, resolution, subsequent
    // responses, status update interval.
    int32_t targets[HV_SLA_TARGET_ENTRIES];
    int32_t scheduleMode;  // 0 around the clock, 1 weekly hours
    int32_t timeBase;      // 0 UTC, 1 local time
    // Monday to Sunday: span 1 start, span 1 end, span 2 start, span 2 end.
    int32_t hours[HV_SLA_HOUR_ENTRIES];
    SLASchedExcRowList holidays;
    int32_t selectedHoliday;  // -1 none
};

struct HolidayEditor {
    SLASchedExcRow holiday;
    int isNew;
    int32_t monthIndex;     // 0..11
    int32_t dayIndex;       // 0..30
    int32_t timeBaseIndex;  // 0 UTC, 1 local
    int32_t durationIndex;  // 0 all day, 1 specific interval
    char description[HV_SLA_TEXT_SIZE];
    int32_t startIndex;  // time list indexes
    int32_t endIndex;
};

// The priorities in the editor's order, and where a priority's eight target
// entries start (-1 for any other priority).
extern const int32_t kSlaPriorities[HV_SLA_PRIORITY_COUNT];
int32_t SlaTargetSlotOfPriority(int32_t priority);

// ---- the conversion table ----
extern const char* const kSlaValueTexts[HV_SLA_VALUE_COUNT];  // "--", "1".."10", "15".."90"
extern const char* const kSlaUnitTexts[HV_SLA_UNIT_COUNT];    // "min(s)", "hour(s)", "day(s)"
// The 97 time texts: "--:--    ", then "00:00 hrs" to "23:45 hrs".
const char* const* SlaTimeTexts();

// 0..10 stay, 11..90 the lower entry at or below, anything else 0.
int32_t SlaValueToIndex(int32_t value);
// Up to 10 unchanged, 11..26 index x 5 - 40, anything else 0.
int32_t SlaIndexToValue(int32_t index);
// 25 gives 0, 35 gives 1, anything else 2 (days).
int32_t SlaUnitCodeToIndex(int32_t code);
// 0 gives 25, 1 gives 35, anything else 45.
int32_t SlaIndexToUnitCode(int32_t index);
// The target in seconds, by the same rule the service reads a target with; 0
// for a value of 0 or less and for an unknown code.
int64_t SlaTargetSeconds(int32_t value, int32_t code);
// The unit's word for a stored code, "" for an unknown one (list cells).
const char* SlaUnitWord(int32_t code);
// A quarter hour 0..1,425 gives minutes / 15 + 1; anything else 0 (none).
int32_t SlaMinutesToTimeIndex(int32_t minutes);
// 0 gives -1 (none); i gives (i - 1) x 15.
int32_t SlaTimeIndexToMinutes(int32_t index);
// The time list's text of stored minutes ("--:--    " when not a quarter hour).
const char* SlaTimeText(int32_t minutes);

// "UTC+hh:mm" / "UTC-hh:mm": the machine's offset from UTC at now.
void FormatUtcOffsetText(time_t now, char* out, size_t size);

// Zero editors with empty lists and no selection.
void InitSLAEditor(SLAEditor* editor);
void InitHolidayEditor(HolidayEditor* editor);
// Frees rows, texts and lists; the editors are zero after.
void ReleaseSLAEditor(SLAEditor* editor);
void ReleaseHolidayEditor(HolidayEditor* editor);
