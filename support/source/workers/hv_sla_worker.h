// hv_sla_worker.h - the SLA worker: it folds the ticket event log, in qeid
// order from a stored cursor, into one SLA state row per ticket (the four
// clocks and their due times in business time), and once it caught up scans
// for clocks whose due time passed unmet and raises one breach event for each
// (800 first response, 810 next response, 820 status update, 850 resolution).
//
// What the worker remembers between sweeps (fold failure tracking, the skip
// marker, the breach-failure counters) lives in an SlaWorkerState owned by
// the worker thread: it starts empty with each thread, so a restarted worker
// tries a failing event or breach five sweeps again.
#pragma once

#include <cstdint>

#include "db/hv_row_types.h"

class SupportStore;
struct WorkerSupervisor;

#define HV_SLA_BREACH_COUNTERS 16

struct SlaBreachCounter {
    uint64_t slastateid;
    int64_t due;
    int32_t kind;
    int32_t count;  // the entry matches only while above 0
};

struct SlaWorkerState {
    uint64_t failingQeid = 0;  // the event whose fold failed most recently
    int32_t failingSweeps = 0;
    uint64_t skipQeid = 0;  // an event given up; 0 none
    SlaBreachCounter counters[HV_SLA_BREACH_COUNTERS] = {};
};

// Folds events after the cursor (at most 20 pages of 200); the number folded.
// *behind: 0 when the fold caught up with the log, else 1. record may be null
// (no stop test).
int32_t FoldSlaEvents(WorkerSupervisor* record, SupportStore* store, SlaWorkerState* state, int32_t* behind);
// Raises the breach events of overdue clocks (at most 50); the number raised.
int32_t ScanSlaBreaches(WorkerSupervisor* record, SupportStore* store, SlaWorkerState* state);

// One event: 0 folded or nothing to do, -1 a database failure.
int32_t FoldSlaEvent(SupportStore* store, const QueryEventRow* event);
// With the failure tracking and the skip marker: 0 go on, -1 stop here.
int32_t FoldSlaEventTracked(SupportStore* store, SlaWorkerState* state, const QueryEventRow* event);
// The ticket's state read into out: 1, 0 no such ticket or no policy, -1 failed.
// start 0: the ticket's own adddate.
int32_t EnsureSlaState(SupportStore* store, SLAStateRow* out, uint64_t qid, int64_t start);
// 1 new due times stored (and copied into state), 0 nothing changed, < 0 failed.
int32_t RecomputeSlaDueTimes(SupportStore* store, const QueryRow* ticket, SLAStateRow* state);
// The breach stamp and its event, all or nothing: 1 raised, 0 not (handled
// elsewhere, or to be tried again), -1 the stamp failed.
int32_t RaiseSlaBreach(SupportStore* store, SlaWorkerState* workerState, const QueryRow* ticket,
                       const SLAStateRow* state, int32_t kind, int32_t eventCode, int64_t due, int64_t now);

// The worker's sweep: the fold, then the scan when it caught up. Its state is
// the calling thread's.
int32_t RunSlaSweep(WorkerSupervisor* record, SupportStore* store);

// Test hook: called between the breach stamp and the event, inside the
// transaction (a test ends the process there). None by default.
typedef void (*SlaBreachHook)(void);
void SetSlaBreachHook(SlaBreachHook hook);
