// hv_sla_calendar.h - SLA business time: a start time plus a duration that
// counts only inside a policy's weekly schedule (UTC or local time) and outside
// its exception days, and the small lookups the SLA worker makes with it (the
// targets of a policy for a priority weight, a priority's weight, whether a
// status finishes a ticket).
//
// Everything reads the configuration cached in the caller's store; nothing
// touches the database or allocates. Times are seconds since 1970. Local dates
// come from localtime_r and mktime (the machine's zone, tzdata), so several
// workers may convert at once.
#pragma once

#include <stdint.h>

class SupportStore;

#define HV_SLA_MAX_EXCEPTION_INTERVALS 32
#define HV_SLA_MAX_DAYS                400
#define HV_SLA_DEFAULT_PRIORITY_WEIGHT 20

// Target units of the policy conditions.
enum SlaTargetUnit {
    kSlaUnitMinutes = 25,
    kSlaUnitHours = 35,
    kSlaUnitDays = 45,
};

// A ticket's four target durations in seconds; 0: the policy sets none.
struct SlaTargets {
    int64_t firstResponse;
    int64_t resolution;
    int64_t nextResponse;
    int64_t statusUpdate;
};

// The wall-clock moment (year, month 1-12, day, minute of the day 0-1,440) in
// UTC or local time; fields out of range roll over (day + 1 is the next date,
// minute 1,440 the next midnight). Local daylight saving is the platform's
// choice (tm_isdst -1).
int64_t MakeSlaTime(int32_t year, int32_t month, int32_t day, int32_t minute, int32_t utc);
// value x seconds per unit; 0 for a value of 0 or less or another unit.
int64_t SlaDisplayToSeconds(int32_t value, int32_t unit);
// The priority's weight; 20 when the id is 0 or names no cached priority.
int32_t SlaPriorityWeight(SupportStore* store, uint32_t priorityid);
// 1 when the status's code is 600, 700, 800 or 850; 0 otherwise, also for an
// id that names no cached status.
int32_t IsFinishedStatus(SupportStore* store, uint32_t statusid);
// The targets of the first condition row of the policy whose priority equals
// the weight; all four 0 without one.
void ReadSlaTargets(SupportStore* store, uint32_t slalotid, int32_t priorityWeight, SlaTargets* out);
// The policy's exception intervals inside [spanStart, spanEnd), clipped to it,
// at most 32, into starts and ends; returns their number.
int32_t CollectSlaExceptionIntervals(SupportStore* store, uint32_t slalotid, int64_t spanStart, int64_t spanEnd,
                                     int64_t starts[HV_SLA_MAX_EXCEPTION_INTERVALS],
                                     int64_t ends[HV_SLA_MAX_EXCEPTION_INTERVALS]);
// The due time: the moment the duration's last counted second ends. Without a
// schedule the duration runs in elapsed time; a walk of 400 days without
// enough counted time ends at that point plus what is left.
int64_t AddBusinessTime(SupportStore* store, uint32_t slalotid, int64_t start, int64_t durationSeconds);
