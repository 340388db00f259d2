// hv_report_data.cpp - LoadReportData: one pass over the visible unmerged
// tickets, one over the events since the prior start, then the cohort figures.
//
// Tickets, their cohort entries and SLA targets are found by ticket id through
// one sorted index, so the passes stay linear in rows at any store size.
#include "agent/hv_report_data.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "agent/hv_agent_permissions.h"
#include "agent/hv_duration_text.h"
#include "db/hv_support_store.h"
#include "store/hv_ticket_event_codes.h"

namespace {

// Four hours in seconds. TicketPass uses it for a ticket whose SLA state gives no due time later
// than its creation.
constexpr int64_t kDefaultFirstResponseTarget = 14400;

// One loaded ticket: its row, its cohort entry and its SLA target.
struct TicketSlot {
    // The sort key: FindSlot does a binary search on it, so it must not change once the array is
    // sorted.
    uint64_t qid;
    // Borrowed from the loaded ticket list, so that list has to outlive the slots.
    const QueryRowNode* row;
    int32_t cohort;  // -1 when it has no cohort entry
    int64_t slaDue;  // firstrespdue of its SLA state, 0 for none
    int32_t mark;    // its ResolvedMark, -1 while not resolved in the period
};

// One visible ticket created since priorStart. TicketPass fills the ticket's own facts and sets
// the rest to "nothing yet", EventPass adds what its events tell, and CohortFigures only reads.
// firstResponse, resolution and target are all seconds counted from created, not points in time;
// -1 in the first two means it has not happened.
struct CohortEntry {
    uint64_t qid;
    int64_t created;
    uint32_t deptid;
    uint32_t priorityid;
    int32_t channel;
    bool inPeriod;
    int64_t firstResponse;
    uint64_t firstResponder;
    int64_t resolution;
    int32_t replies;
    int32_t assignments;
    uint32_t reopencount;
    int64_t target;
};

// A ticket counted as resolved in the period, with the agent credited.
struct ResolvedMark {
    uint64_t qid;
    uint64_t agent;
};

// Owns the four arrays and frees them on every way out of LoadReportData. A null array means its
// allocation failed, and the passes test for that and leave out the figures that depend on it.
struct WorkArrays {
    TicketSlot* slots = nullptr;
    int32_t slotCount = 0;
    CohortEntry* cohort = nullptr;
    int32_t cohortCount = 0;
    int64_t* times = nullptr;  // scratch for percentiles, one per cohort entry
    ResolvedMark* resolved = nullptr;
    int32_t resolvedCount = 0;
    ~WorkArrays()
    {
        free(slots);
        free(cohort);
        free(times);
        free(resolved);
    }
};

// Asks for at least one element, because calloc of zero may return null and the caller takes null
// as a failed allocation. The memory is zeroed and no constructor runs, so T must be a plain
// struct or number.
template <class T> T* AllocArray(int32_t n)
{
    return static_cast<T*>(calloc(n > 0 ? (size_t)n : 1u, sizeof(T)));
}

// Needs the slots sorted by qid. With no slots the range is empty and the result is null.
TicketSlot* FindSlot(WorkArrays* w, uint64_t qid)
{
    TicketSlot* end = w->slots + w->slotCount;
    TicketSlot* at = std::lower_bound(w->slots, end, qid, [](const TicketSlot& s, uint64_t q) { return s.qid < q; });
    return at != end && at->qid == qid ? at : nullptr;
}

// Entries stay where they are in the fixed array, so a returned pointer remains valid while others
// are added. The result is null for an unknown agent when add is false, for sid 0 (no agent), and
// for a new agent once the array is full; callers then skip the per-agent figure but keep the
// total.
ReportAgent* AgentEntry(ReportData* data, uint64_t sid, bool add)
{
    for (int32_t i = 0; i < data->agentCount; ++i)
        if (data->agents[i].sid == sid) return &data->agents[i];
    if (!add || sid == 0 || data->agentCount >= kReportMaxAgents) return nullptr;
    ReportAgent* a = &data->agents[data->agentCount++];
    memset(a, 0, sizeof *a);
    a->sid = sid;
    // Zero would read as an instant response, so an unknown median has to be -1.
    a->frMedian = -1;
    a->priorFrMedian = -1;
    return a;
}

bool ResolvedBucket(SupportStore* store, uint32_t statusId)
{
    return StatusBucketOf(store, statusId) == kStatusBucketResolved;
}

// A loaded ticket's mark through its slot; only events of tickets that were not
// loaded (merged away since) search the marks.
ResolvedMark* FindResolved(WorkArrays* w, const TicketSlot* slot, uint64_t qid)
{
    if (!w->resolved) return nullptr;
    // The mark index makes this a direct lookup for loaded tickets, with no search even when the
    // answer is none.
    if (slot) return slot->mark >= 0 ? &w->resolved[slot->mark] : nullptr;
    for (int32_t i = 0; i < w->resolvedCount; ++i)
        if (w->resolved[i].qid == qid) return &w->resolved[i];
    return nullptr;
}

// Only meaningful once firstResponse is known: the -1 of an unanswered ticket would compare as
// met, so callers check for >= 0 first. A reply exactly at the target counts as met.
bool TargetMet(const CohortEntry& e)
{
    return e.firstResponse <= e.target;
}

// True when under 90 percent, in whole numbers to avoid rounding: 17 of 19 gives 1700 < 1710,
// true, while 18 of 20 gives 1800 < 1800, false. Nothing measured is not below target. The 64-bit
// products cannot overflow.
bool BelowSlaTarget(int32_t within, int32_t measured)
{
    return measured > 0 && (int64_t)within * 100 < (int64_t)measured * 90;
}

void SetHeader(ReportData* data, int32_t days, int64_t now, int64_t todayMidnight)
{
    data->days = days;
    data->now = now;
    // Today is the last day of the period, hence days - 1: for 7 days the period starts six
    // midnights before today's.
    data->periodStart = AddLocalDays(todayMidnight, -(days - 1));
    data->priorStart = AddLocalDays(data->periodStart, -days);
    data->bucketDays = days <= 7 ? 1 : (days <= 30 ? 3 : 7);
    data->bucketSeconds = (int64_t)data->bucketDays * 86400;
    // Rounds up so that a partial last bucket is kept: 7 days give 7 buckets of one day, 30 give
    // 10 of three, 90 give (90 + 6) / 7 = 13 of seven. The cap keeps bucketStarts in bounds; with
    // longer periods the last bucket takes in everything after its start.
    int32_t count = (days + data->bucketDays - 1) / data->bucketDays;
    data->bucketCount = count < 1 ? 1 : (count > kReportMaxBuckets ? kReportMaxBuckets : count);
    for (int32_t i = 0; i < data->bucketCount; ++i)
        data->bucketStarts[i] = AddLocalDays(data->periodStart, i * data->bucketDays);
}

// Counts what the ticket rows alone can tell and creates the cohort entries. It must run before
// EventPass, which reaches those entries through the slot index set here, and after SetHeader,
// whose period and bucket starts it compares with.
void TicketPass(SupportStore* store, uint64_t agentId, const QueryRowList* tickets, WorkArrays* w, ReportData* data)
{
    // oldestLastUpdated starts as 0, which no real time would undercut, so the first open ticket
    // has to be taken without comparing.
    bool firstOpen = true;
    for (const QueryRowNode* t = tickets->first; t; t = t->next) {
        if (!CanViewTicket(store, t, agentId)) continue;
        if (!ResolvedBucket(store, t->statusid)) {
            data->openNow++;
            int64_t idle = data->now - t->lastupdated;
            // Each limit belongs to the older group: idle for exactly 86400 seconds falls into
            // group 1, for 604800 into group 3.
            data->openByIdle[idle < 86400 ? 0 : idle < 259200 ? 1 : idle < 604800 ? 2 : 3]++;
            if (firstOpen || t->lastupdated < data->oldestLastUpdated) {
                firstOpen = false;
                data->hasOldest = true;
                data->oldestQid = t->qid;
                data->oldestLastUpdated = t->lastupdated;
                // Cuts the tag at kReportTagBytes; the array has one byte more for the terminator.
                size_t n = strnlen(t->qtag.CStr(), kReportTagBytes);
                memcpy(data->oldestTag, t->qtag.CStr(), n);
                data->oldestTag[n] = 0;
            }
            // sid 0 means nobody is assigned. Adding the agent here gives an entry even to someone
            // who only holds open tickets and did nothing in the period.
            if (t->sid == 0) {
                data->openUnassigned++;
            } else if (ReportAgent* a = AgentEntry(data, t->sid, true)) {
                a->openAssigned++;
            }
        }
        bool inPeriod = t->adddate >= data->periodStart;
        int32_t channel = t->openchtype == 2 ? kReportChannelEmail : kReportChannelWeb;
        if (!inPeriod && t->adddate >= data->priorStart) data->createdPrior++;
        if (inPeriod) {
            data->created++;
            if (t->reopencount != 0) data->reopened++;
            data->channels[channel].created++;
            data->bucketCreated[ReportBucketOf(data, t->adddate)]++;
        }
        // Tickets older than the prior period get no entry. The events are loaded from priorStart
        // on, so for the tickets kept here the load reaches back to their creation.
        if (t->adddate >= data->priorStart && w->cohort) {
            TicketSlot* slot = FindSlot(w, t->qid);
            // The array has room for one entry per loaded ticket, and a ticket adds at most one,
            // so the index stays in range.
            CohortEntry& e = w->cohort[w->cohortCount];
            e.qid = t->qid;
            e.created = t->adddate;
            e.deptid = t->deptid;
            e.priorityid = t->priorityid;
            e.channel = channel;
            e.inPeriod = inPeriod;
            e.firstResponse = -1;
            e.firstResponder = 0;
            e.resolution = -1;
            e.replies = 0;
            e.assignments = 0;
            e.reopencount = t->reopencount;
            e.target = kDefaultFirstResponseTarget;
            // Turns the due time into a duration: created at 1000 and due at 8200 gives a target
            // of 7200. A due time of 0, or one not after creation, leaves the default.
            if (slot && slot->slaDue > t->adddate) e.target = slot->slaDue - t->adddate;
            if (slot) slot->cohort = w->cohortCount;
            w->cohortCount++;
        }
        if (inPeriod) {
            time_t created = (time_t)t->adddate;
            struct tm local;
            // tm_wday counts from Sunday as 0, so Monday to Friday are 1 to 5. A ticket opened on
            // Wednesday at 10:30 lands in heat[2][2]; tickets outside these days and hours are not
            // in the grid.
            if (localtime_r(&created, &local) && local.tm_wday >= 1 && local.tm_wday <= 5 && local.tm_hour >= 8 &&
                local.tm_hour <= 16)
                data->heat[local.tm_wday - 1][local.tm_hour - 8]++;
        }
    }
}

// Takes a status change into the resolved bucket. An event before periodStart only raises the
// prior count and leaves no mark; within the period a ticket counts once, for the first such event
// in list order, and the solver of that event gets the credit.
void CountResolution(const QueryEventRow* ev, TicketSlot* slot, CohortEntry* entry, WorkArrays* w, ReportData* data)
{
    bool inPeriod = ev->adddate >= data->periodStart;
    if (!inPeriod) {
        data->resolvedPrior++;
        return;
    }
    // Without the marks array repeats could not be told apart, so nothing is counted for the
    // period.
    if (!w->resolved || FindResolved(w, slot, ev->qid)) return;
    // Has to be stored before the count goes up, as it is the index of the mark about to be
    // written.
    if (slot) slot->mark = w->resolvedCount;
    w->resolved[w->resolvedCount++] = ResolvedMark{ev->qid, ev->solverid};
    data->resolved++;
    data->bucketResolved[ReportBucketOf(data, ev->adddate)]++;
    if (ReportAgent* a = AgentEntry(data, ev->solverid, true)) {
        a->resolved++;
        // Looked up only for a credited agent, so a department gets a column with its first
        // credited resolution. With the columns full, the agent's total still counts but has no
        // department split.
        int32_t col = ReportDeptColumn(data, ev->deptid);
        if (col >= 0) a->resolvedByDept[col]++;
    }
    // Tickets from the prior period can get a resolution time here too; CohortFigures leaves them
    // out by inPeriod.
    if (entry && entry->resolution < 0) entry->resolution = ev->adddate - entry->created;
}

// Walks the events in list order, and the order matters: the first reply sets the response time,
// the first resolution takes the credit, and a rating reaches an agent only if the resolution came
// earlier in the list.
void EventPass(SupportStore* store, uint64_t agentId, const QueryEventRowList* events, WorkArrays* w, ReportData* data)
{
    for (const QueryEventRowNode* ev = events->first; ev; ev = ev->next) {
        TicketSlot* slot = w->slots ? FindSlot(w, ev->qid) : nullptr;
        // The loaded row is handed over for the visibility check; it is null when the ticket is
        // not among the loaded ones.
        if (!CanViewTicketEventOf(store, ev, agentId, slot ? slot->row : nullptr)) continue;
        // Null for tickets created before priorStart. Their events still count in the period
        // totals, but not in the cohort.
        CohortEntry* entry = slot && slot->cohort >= 0 && w->cohort ? &w->cohort[slot->cohort] : nullptr;
        bool inPeriod = ev->adddate >= data->periodStart;
        switch (ev->eventcode) {
        case TicketEventAgentReplied:
            if (inPeriod) {
                data->agentReplies++;
                if (ReportAgent* a = AgentEntry(data, ev->solverid, true)) a->replies++;
            }
            // Not limited to the period: replies to prior-period tickets are needed for the prior
            // response figures.
            if (entry) {
                entry->replies++;
                if (entry->firstResponse < 0 && ev->adddate >= entry->created) {
                    entry->firstResponse = ev->adddate - entry->created;
                    entry->firstResponder = ev->solverid;
                }
            }
            break;
        case TicketEventAssigned:
            if (entry) entry->assignments++;
            break;
        case TicketEventEscalationChanged:
            if (inPeriod) data->escalations++;
            break;
        case TicketEventStatusChanged:
            // The sign is tested before the cast, which would turn -1 into a huge status id.
            if (ev->status >= 0 && ResolvedBucket(store, (uint32_t)ev->status))
                CountResolution(ev, slot, entry, w, data);
            break;
        case TicketEventRated:
            // A rating of 0 or less is not counted as a score.
            if (ev->rating <= 0 || !inPeriod) break;
            data->ratingSum += ev->rating;
            data->ratingCount++;
            if (ev->rating >= 8)
                data->ratingHigh++;
            else if (ev->rating >= 6)
                data->ratingMid++;
            else
                data->ratingLow++;
            if (entry) {
                data->channels[entry->channel].ratingSum += ev->rating;
                data->channels[entry->channel].ratingCount++;
            }
            // Credits the agent who resolved the ticket in the period, not the solver of the
            // rating event. With add false, a rating never creates an agent entry.
            if (ResolvedMark* mark = FindResolved(w, slot, ev->qid)) {
                if (ReportAgent* a = AgentEntry(data, mark->agent, false)) {
                    a->csatSum += ev->rating;
                    a->csatCount++;
                }
            }
            break;
        default: break;
        }
    }
}

// Percentiles of the cohort's first-response (which 0) or resolution (1) times
// that pass the filter.
template <class Filter> void CohortPercentiles(WorkArrays* w, int which, Filter keep, int64_t* median, int64_t* p90)
{
    int32_t n = 0;
    for (int32_t i = 0; i < w->cohortCount; ++i) {
        const CohortEntry& e = w->cohort[i];
        int64_t v = which == 0 ? e.firstResponse : e.resolution;
        // Drops the -1 of unknown times. Every call refills times from the start, and n cannot
        // pass the one place per cohort entry.
        if (v >= 0 && keep(e)) w->times[n++] = v;
    }
    int64_t p = -1;
    ReportPercentiles(w->times, n, median, p90 ? p90 : &p);
}

// Finds the two active priorities with the highest weights, heaviest first, in one walk. Weights
// 10, 30, 20 give first 10, then 30 and 10, then 30 and 20. Equal weights can fill both places; a
// place left empty stays 0.
void UrgentPriorities(SupportStore* store, uint32_t urgent[2])
{
    urgent[0] = urgent[1] = 0;
    int32_t weights[2] = {-1, -1};
    for (const PriorityRowNode* p = store->priorityList.first; p; p = p->next) {
        if (p->isnotactive || p->priorityid == 0 || p->weight < 0) continue;
        if (p->weight > weights[0]) {
            urgent[1] = urgent[0];
            weights[1] = weights[0];
            urgent[0] = p->priorityid;
            weights[0] = p->weight;
        } else if (p->weight > weights[1]) {
            urgent[1] = p->priorityid;
            weights[1] = p->weight;
        }
    }
}

// Needs both passes finished: response and resolution times come from the events, and per-agent
// figures are made only for agents who already have an entry. The agent loop reads the whole
// cohort once per agent, which kReportMaxAgents bounds.
void CohortFigures(SupportStore* store, WorkArrays* w, ReportData* data)
{
    CohortPercentiles(
        w, 0, [](const CohortEntry& e) { return e.inPeriod; }, &data->medianFirstResponse, nullptr);
    CohortPercentiles(
        w, 1, [](const CohortEntry& e) { return e.inPeriod; }, &data->medianResolution, &data->p90Resolution);
    CohortPercentiles(
        w, 0, [](const CohortEntry& e) { return !e.inPeriod; }, &data->medianFirstResponsePrior, nullptr);
    for (int32_t i = 0; i < w->cohortCount; ++i) {
        const CohortEntry& e = w->cohort[i];
        if (e.firstResponse >= 0) {
            bool met = TargetMet(e);
            if (e.inPeriod) {
                data->frMeasured++;
                data->frWithin += met;
                // Bucketed by when the ticket was created, not by when it was answered, so the
                // trend follows the same cohort as frMeasured.
                int32_t b = ReportBucketOf(data, e.created);
                data->bucketMeasured[b]++;
                data->bucketWithin[b] += met;
            } else {
                data->frMeasuredPrior++;
                data->frWithinPrior += met;
            }
        }
        if (e.inPeriod && e.resolution >= 0) {
            data->cohortReplySum += e.replies;
            data->cohortReplyTickets++;
            data->cohortAssignSum += e.assignments;
            data->cohortAssignTickets++;
            if (e.assignments > 1) data->cohortMultiAssign++;
            data->channels[e.channel].cohortResolved++;
            // Fewer than two agent replies, so a ticket resolved without any reply counts as well.
            if (e.replies < 2) data->channels[e.channel].oneTouch++;
        }
    }
    for (const PriorityRowNode* p = store->priorityList.first; p && data->priorityCount < kReportMaxPriorities;
         p = p->next) {
        if (p->isnotactive) continue;
        uint32_t id = p->priorityid;
        int64_t median = -1, p90 = -1;
        CohortPercentiles(
            w, 1, [id](const CohortEntry& e) { return e.inPeriod && e.priorityid == id; }, &median, &p90);
        // No ticket of this priority was resolved in the cohort, so it takes up no place in the
        // list.
        if (median < 0) continue;
        data->priorities[data->priorityCount++] = ReportPriority{id, median, p90};
    }
    for (int32_t c = 0; c < 2; ++c)
        CohortPercentiles(
            w, 0, [c](const CohortEntry& e) { return e.inPeriod && e.channel == c; },
            &data->channels[c].medianFirstResponse, nullptr);
    uint32_t urgent[2];
    UrgentPriorities(store, urgent);
    for (int32_t i = 0; i < data->agentCount; ++i) {
        ReportAgent* a = &data->agents[i];
        uint64_t sid = a->sid;
        for (int32_t k = 0; k < w->cohortCount; ++k) {
            const CohortEntry& e = w->cohort[k];
            // Credits the ticket to whoever replied first, even if another agent resolved it.
            if (e.firstResponder != sid || e.firstResponse < 0) continue;
            bool met = TargetMet(e);
            if (!e.inPeriod) {
                a->priorFrMeasured++;
                a->priorFrWithin += met;
                continue;
            }
            a->frMeasured++;
            a->frWithin += met;
            // Tickets without a priority carry 0, the same value as an empty urgent place, and
            // must not match it.
            if (e.priorityid != 0 && (e.priorityid == urgent[0] || e.priorityid == urgent[1])) a->urgentFr++;
            if (e.resolution >= 0) {
                a->resolvedAmongFr++;
                if (e.reopencount > 0) a->reopenedAmongFr++;
                if (e.replies < 2) a->oneTouchAmongFr++;
            }
        }
        CohortPercentiles(
            w, 0, [sid](const CohortEntry& e) { return e.inPeriod && e.firstResponder == sid; }, &a->frMedian, nullptr);
        CohortPercentiles(
            w, 0, [sid](const CohortEntry& e) { return !e.inPeriod && e.firstResponder == sid; }, &a->priorFrMedian,
            nullptr);
    }
}

// Works back from the open count of now to the level at the period start, then replays the
// buckets. With 20 open, 12 created and 10 resolved the start level is 20 - 12 + 10 = 18; after a
// first bucket of 3 created and 1 resolved the backlog is 20. The last bucket ends at openNow
// again, since the bucket counts add up to the totals.
void BacklogTrend(ReportData* data)
{
    int64_t level = (int64_t)data->openNow - data->created + data->resolved;
    int64_t created = 0, resolved = 0;
    for (int32_t i = 0; i < data->bucketCount; ++i) {
        created += data->bucketCreated[i];
        resolved += data->bucketResolved[i];
        int64_t backlog = level + created - resolved;
        // The level is an estimate from counts and can dip below zero, for instance when resolved
        // tickets are no longer in the open or created counts.
        data->bucketBacklog[i] = backlog < 0 ? 0 : (int32_t)backlog;
    }
}

// Reads finished figures only, so it runs last. Unknown medians (-1) and empty counts raise no
// flag.
void VerdictFlags(SupportStore* store, uint64_t agentId, ReportData* data)
{
    data->flagService = BelowSlaTarget(data->frWithin, data->frMeasured) || data->openByIdle[3] > 0 ? 1 : 0;
    // Raised by an average rating under 9 (five ratings summing to 44 give 440 < 450, while 45
    // does not), or by any resolved cohort ticket assigned more than once.
    data->flagCsat = (data->ratingCount > 0 && (int64_t)data->ratingSum * 10 < (int64_t)data->ratingCount * 90) ||
                             data->cohortMultiAssign > 0
                         ? 1
                         : 0;
    data->flagDemand = data->channels[kReportChannelEmail].medianFirstResponse > 14400 ? 1 : 0;
    // 2, for an agent with ten or more open tickets, outranks 1, for an agent below the response
    // target; the second loop runs only while no 2 was set.
    data->flagTeam = 0;
    for (int32_t i = 0; i < data->agentCount; ++i)
        if (data->agents[i].openAssigned >= 10) data->flagTeam = 2;
    for (int32_t i = 0; i < data->agentCount && data->flagTeam == 0; ++i)
        if (BelowSlaTarget(data->agents[i].frWithin, data->agents[i].frMeasured)) data->flagTeam = 1;
    data->flagAgeval = 0;
    for (const SupervisionRowNode* s = store->supervisionList.first; s; s = s->next) {
        // Only agents this viewer actively supervises with the right to view metrics count here.
        if (s->sid != agentId || s->isnotactive || !s->viewmetrics) continue;
        const ReportAgent* a = FindReportAgent(data, s->supervisedsid);
        if (!a) continue;
        // The second test is a reopened share above 6 percent: 1 of 16 gives 100 > 96, true, and 1
        // of 17 gives 100 > 102, false.
        if (BelowSlaTarget(a->frWithin, a->frMeasured) ||
            (a->resolvedAmongFr > 0 && (int64_t)a->reopenedAmongFr * 100 > 6 * (int64_t)a->resolvedAmongFr))
            data->flagAgeval = 1;
    }
}

// Frees the three lists when LoadReportData returns, whichever loads succeeded.
struct ScopedLoads {
    QueryRowList tickets;
    SLAStateRowList sla;
    QueryEventRowList events;
    ~ScopedLoads()
    {
        FreeQueryRowList(&tickets);
        FreeSLAStateRowList(&sla);
        FreeQueryEventRowList(&events);
    }
};

}  // namespace

int64_t LocalMidnightOf(int64_t t)
{
    time_t now = (time_t)t;
    struct tm local;
    if (!localtime_r(&now, &local)) return t;
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    // -1 lets mktime work out whether daylight saving applies at midnight, which can differ from
    // the hour of t.
    local.tm_isdst = -1;
    time_t midnight = mktime(&local);
    return midnight == (time_t)-1 ? t : (int64_t)midnight;
}

int64_t AddLocalDays(int64_t midnight, int32_t days)
{
    time_t t = (time_t)midnight;
    struct tm local;
    if (localtime_r(&t, &local)) {
        // Calendar days, not multiples of 86,400 s: across a daylight-saving
        // change the result is still the local midnight.
        local.tm_mday += days;
        local.tm_hour = local.tm_min = local.tm_sec = 0;
        local.tm_isdst = -1;
        // mktime carries an out-of-range day into the neighbouring month or year, so day 0 or a
        // negative day is fine: 1 March minus one day becomes the last of February.
        time_t moved = mktime(&local);
        if (moved != (time_t)-1) return (int64_t)moved;
    }
    return midnight + (int64_t)days * 86400;
}

void ReportPercentiles(int64_t* values, int32_t count, int64_t* median, int64_t* p90)
{
    if (!values || count <= 0) {
        if (median) *median = -1;
        if (p90) *p90 = -1;
        return;
    }
    std::sort(values, values + count);
    // Picks an existing value, with no interpolation: for 10 values the median is values[5], the
    // sixth smallest, and p90 is values[9], the largest.
    int64_t m = (int64_t)count * 50 / 100, p = (int64_t)count * 90 / 100;
    if (median) *median = values[m > count - 1 ? count - 1 : m];
    if (p90) *p90 = values[p > count - 1 ? count - 1 : p];
}

int32_t MedianOfInts(int32_t* values, int32_t count)
{
    if (!values || count <= 0) return -1;
    // Only the first kReportMaxAgents values are then sorted and considered.
    if (count > kReportMaxAgents) count = kReportMaxAgents;
    std::sort(values, values + count);
    int32_t m = count * 50 / 100;
    return values[m > count - 1 ? count - 1 : m];
}

int32_t ReportBucketOf(const ReportData* data, int64_t t)
{
    int32_t bucket = 0;
    // Relies on ascending starts and keeps the last one not after t. With starts on days 0, 3 and
    // 6, a time on day 7 gives bucket 2. Comparing starts instead of dividing by bucketSeconds
    // stays right when a day has 23 or 25 hours.
    for (int32_t i = 1; i < data->bucketCount; ++i)
        if (t >= data->bucketStarts[i]) bucket = i;
    return bucket;
}

int32_t ReportDeptColumn(ReportData* data, uint32_t deptId)
{
    for (int32_t i = 0; i < data->deptColumnCount; ++i)
        if (data->deptColumns[i] == deptId) return i;
    if (data->deptColumnCount >= kReportMaxDeptColumns) return -1;
    // Columns are numbered by first use and never move, so an index stored earlier keeps its
    // department.
    data->deptColumns[data->deptColumnCount] = deptId;
    return data->deptColumnCount++;
}

const ReportAgent* FindReportAgent(const ReportData* data, uint64_t sid)
{
    for (int32_t i = 0; i < data->agentCount; ++i)
        if (data->agents[i].sid == sid) return &data->agents[i];
    return nullptr;
}

void LoadReportData(SupportStore* store, uint64_t agentId, int32_t days, int64_t now, int64_t todayMidnight,
                    ReportData* data)
{
    // Clears counts, flags and ok together; the figures where 0 would be a real value are then set
    // to -1.
    memset(data, 0, sizeof *data);
    data->medianFirstResponse = data->medianFirstResponsePrior = -1;
    data->medianResolution = data->p90Resolution = -1;
    data->channels[0].medianFirstResponse = data->channels[1].medianFirstResponse = -1;
    if (days < 1) days = 1;
    SetHeader(data, days, now, todayMidnight);
    // The header is already filled, so the period and buckets are usable, and ok is still false
    // from the memset.
    if (!store) return;
    bool ok = true;

    // Declared before the work arrays so that it is destroyed after them, as the slots point into
    // its ticket rows.
    ScopedLoads loads;
    if (store->ListUnmergedTicketsForReport(&loads.tickets) < 0) ok = false;
    if (store->ListSlaStates(&loads.sla) < 0) ok = false;
    // Needs priorStart, so SetHeader has to come first.
    if (store->ListTicketEventsForReport(data->priorStart, &loads.events) < 0) ok = false;

    WorkArrays w;
    int32_t n = loads.tickets.count;
    w.slots = AllocArray<TicketSlot>(n);
    w.cohort = AllocArray<CohortEntry>(n);
    w.times = AllocArray<int64_t>(n);
    // Sized for the worst case: each event adds at most one mark.
    w.resolved = AllocArray<ResolvedMark>(n + loads.events.count);
    if (!w.slots || !w.resolved) ok = false;
    // The cohort is useless without its scratch array, so both go together. Setting them to null
    // turns off the cohort steps and keeps the destructor from freeing them twice.
    if (!w.cohort || !w.times) {
        ok = false;
        free(w.cohort);
        free(w.times);
        w.cohort = nullptr;
        w.times = nullptr;
    }
    if (w.slots) {
        for (const QueryRowNode* t = loads.tickets.first; t; t = t->next)
            w.slots[w.slotCount++] = TicketSlot{t->qid, t, -1, 0, -1};
        // Must come before the first FindSlot, in the SLA loop just below.
        std::sort(w.slots, w.slots + w.slotCount,
                  [](const TicketSlot& a, const TicketSlot& b) { return a.qid < b.qid; });
        // The first nonzero due time of a ticket is kept; states of tickets that were not loaded
        // are ignored.
        for (const SLAStateRowNode* s = loads.sla.first; s; s = s->next)
            if (TicketSlot* slot = FindSlot(&w, s->qid))
                if (slot->slaDue == 0) slot->slaDue = s->firstrespdue;
    }

    TicketPass(store, agentId, &loads.tickets, &w, data);
    EventPass(store, agentId, &loads.events, &w, data);
    if (w.cohort) CohortFigures(store, &w, data);
    for (int32_t d = 0; d < kReportHeatDays; ++d)
        for (int32_t h = 0; h < kReportHeatHours; ++h)
            if (data->heat[d][h] > data->heatMax) data->heatMax = data->heat[d][h];
    BacklogTrend(data);
    VerdictFlags(store, agentId, data);
    // A failure does not stop the work: whatever could be computed is in data, and false tells the
    // caller it may be incomplete.
    data->ok = ok;
}
