// hv_report_data.h - ReportData, every figure of the reports for one agent and
// one period of 7, 30 or 90 days against the period before it, and the loader
// that computes it from the store on each request.
//
// Times are seconds since 1970; day boundaries, weekdays and hours are local.
// Period, prior and bucket starts are calendar days (local midnights), so a
// period that crosses a daylight-saving change still starts at 00:00.
#pragma once

#include <stdint.h>

class SupportStore;

enum {
    kReportMaxBuckets = 16,
    kReportMaxPriorities = 16,
    kReportMaxAgents = 64,
    kReportMaxDeptColumns = 12,
    kReportTagBytes = 23,
    kReportHeatDays = 5,   // Monday to Friday
    kReportHeatHours = 9,  // 8 to 16
    kReportChannelWeb = 0,
    kReportChannelEmail = 1,
};

struct ReportAgent {
    uint64_t sid;
    int32_t resolved;
    int32_t replies;
    int32_t openAssigned;
    int32_t frMeasured;
    int32_t frWithin;
    int64_t frMedian;  // -1 unknown
    int32_t priorFrMeasured;
    int32_t priorFrWithin;
    int64_t priorFrMedian;
    int32_t csatSum;
    int32_t csatCount;
    int32_t resolvedAmongFr;
    int32_t reopenedAmongFr;
    int32_t oneTouchAmongFr;
    int32_t urgentFr;
    int32_t resolvedByDept[kReportMaxDeptColumns];
};

struct ReportPriority {
    uint32_t priorityid;
    int64_t median;
    int64_t p90;
};

struct ReportChannel {
    int32_t created;
    int32_t cohortResolved;
    int32_t oneTouch;
    int32_t ratingSum;
    int32_t ratingCount;
    int64_t medianFirstResponse;  // -1 unknown
};

struct ReportData {
    bool ok;
    int32_t days;
    int64_t now;
    int64_t periodStart;
    int64_t priorStart;
    int32_t bucketDays;
    int64_t bucketSeconds;
    int32_t bucketCount;
    int64_t bucketStarts[kReportMaxBuckets];

    int32_t created;
    int32_t createdPrior;
    int32_t reopened;
    int32_t resolved;
    int32_t resolvedPrior;
    int32_t agentReplies;
    int32_t escalations;
    int32_t openNow;
    int32_t openByIdle[4];  // under 1 day, 3 days, 7 days; 7 days or more
    bool hasOldest;
    uint64_t oldestQid;
    int64_t oldestLastUpdated;
    char oldestTag[kReportTagBytes + 1];
    int32_t openUnassigned;

    int32_t bucketCreated[kReportMaxBuckets];
    int32_t bucketResolved[kReportMaxBuckets];
    int32_t bucketMeasured[kReportMaxBuckets];
    int32_t bucketWithin[kReportMaxBuckets];
    int32_t bucketBacklog[kReportMaxBuckets];

    int64_t medianFirstResponse;
    int64_t medianFirstResponsePrior;
    int32_t frMeasured;
    int32_t frWithin;
    int32_t frMeasuredPrior;
    int32_t frWithinPrior;
    int64_t medianResolution;
    int64_t p90Resolution;
    int32_t priorityCount;
    ReportPriority priorities[kReportMaxPriorities];

    int32_t ratingSum;
    int32_t ratingCount;
    int32_t ratingHigh;  // 8 to 10
    int32_t ratingMid;   // 6 and 7
    int32_t ratingLow;   // below 6

    int32_t cohortReplySum;
    int32_t cohortReplyTickets;
    int32_t cohortAssignSum;
    int32_t cohortAssignTickets;
    int32_t cohortMultiAssign;

    ReportChannel channels[2];  // kReportChannelWeb, kReportChannelEmail

    int32_t heat[kReportHeatDays][kReportHeatHours];
    int32_t heatMax;

    int32_t agentCount;
    ReportAgent agents[kReportMaxAgents];
    int32_t deptColumnCount;
    uint32_t deptColumns[kReportMaxDeptColumns];

    int32_t flagService;
    int32_t flagCsat;
    int32_t flagDemand;
    int32_t flagTeam;
    int32_t flagAgeval;
};

// Fills data for the agent; data->ok tells whether every load and allocation
// succeeded. todayMidnight: the local midnight that begins today (now when it
// could not be computed). days other than 7, 30 or 90 are used as given.
void LoadReportData(SupportStore* store, uint64_t agentId, int32_t days, int64_t now, int64_t todayMidnight,
                    ReportData* data);
// The local midnight that begins the day of t; t itself when it cannot be converted.
int64_t LocalMidnightOf(int64_t t);
// The local midnight days calendar days after (negative: before) a local
// midnight; plain 86,400-second steps when the conversion fails.
int64_t AddLocalDays(int64_t midnight, int32_t days);

// Sorts values ascending; median at n*50/100, p90 at n*90/100; both -1 for none.
void ReportPercentiles(int64_t* values, int32_t count, int64_t* median, int64_t* p90);
// Median of up to 64 values by the same rule (values reordered); -1 for none.
int32_t MedianOfInts(int32_t* values, int32_t count);
// The trend bucket holding t, by the bucket starts; times before the period fall into 0.
int32_t ReportBucketOf(const ReportData* data, int64_t t);
// The column of a department, a new one added while fewer than 12 exist; -1 otherwise.
int32_t ReportDeptColumn(ReportData* data, uint32_t deptId);
// The agent's entry, or none.
const ReportAgent* FindReportAgent(const ReportData* data, uint64_t sid);
