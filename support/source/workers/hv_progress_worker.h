// hv_progress_worker.h - the agent progress worker's sweep: folds new ticket
// events, page by page under the cursor of helvn_s_gamerunstate, into the
// agents' progress rows (rules in hv_progress_rules.h), then once a local day
// closes every agent's day.
#pragma once

#include <stdint.h>

class SupportStore;
struct WorkerSupervisor;

// The sweep on the record's store; always 0 (keep running).
int RunAgentProgressSweep(WorkerSupervisor* record);
// One fold of up to 20 pages on the store; the number of events folded and
// *caughtUp 1 when the event log was read to its end.
int32_t FoldAgentProgressEvents(WorkerSupervisor* record, SupportStore* store, int* caughtUp);
// The day pass over every cached agent.
void RollAllAgentProgressDays(WorkerSupervisor* record, SupportStore* store, int32_t today, int64_t now);
