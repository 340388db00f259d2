// hv_worker_supervisor.cpp - the start and stop operations and the frame lines
// of the SLA, notification, webhook, social and agent-progress workers (whose
// sweeps live in hv_worker_sweeps.cpp).
#include "workers/hv_worker_supervisor.h"

#include <atomic>

#include "core/hv_local_day.h"
#include "search/hv_search_service.h"
#include "workers/hv_worker_sweeps.h"

// Starts and stops five background workers by handing each one's name, interval, sweep, frame
// lines and store use to the supervised worker frame. Each start goes through one helper, which
// marks the record and then creates the supervised worker. The social worker also has a
// process-wide abort flag, taken down at its start and put up before its stop. The agent progress
// record has a separate reset, which stops the worker before clearing the fields.
const WorkerLines kNotifyWorkerLines = {
    "Notify handler worker exited unexpectedly; restarting",
    "Notify handler: could not open its database connection",
    "Notify handler: could not load configuration tables",
    kWorkerLinesStdout,
};
const WorkerLines kSlaWorkerLines = {
    "SLA handler worker exited unexpectedly; restarting",
    "SLA handler: could not open its database connection",
    "SLA handler: could not load configuration tables",
    kWorkerLinesStdout,
};
// The configuration line is null because this worker starts with kWorkerStoreOnly and loads no
// configuration tables.
const WorkerLines kWebhookWorkerLines = {
    "Webhook handler worker exited unexpectedly; restarting",
    "Webhook handler: could not open its database connection",
    nullptr,
    kWorkerLinesStdout,
};
const WorkerLines kSocialWorkerLines = {
    "Social handler worker exited unexpectedly; restarting",
    "Social handler: could not open its database connection",
    "Social handler: could not load configuration tables",
    kWorkerLinesStdout,
};
const WorkerLines kAgentProgressWorkerLines = {
    "Agent progress worker exited unexpectedly; restarting",
    "Agent progress worker: could not open its database connection",
    "Agent progress worker: could not load configuration tables",
    kWorkerLinesStdout,
};

namespace {

// The store use is written before the start because the new supervisor thread may read the record
// at once. A null record skips the write and is still passed on, so the frame decides the result.
int StartWorkerWithStore(WorkerSupervisor* record, int storeUse, const char* name, ServiceConfig* config,
                         int32_t intervalSeconds, WorkerSweepFn sweep, const WorkerLines* lines)
{
    if (record) record->storeUse = storeUse;
    return StartSupervisedWorker(record, name, config, intervalSeconds, sweep, lines);
}

}  // namespace

int StartNotifyWorker(WorkerSupervisor* record, ServiceConfig* config)
{
    return StartWorkerWithStore(record, kWorkerStoreWithCache, "agent notification", config, 15, NotifyWorkerSweep,
                                &kNotifyWorkerLines);
}

int StartSlaWorker(WorkerSupervisor* record, ServiceConfig* config)
{
    return StartWorkerWithStore(record, kWorkerStoreWithCache, "SLA tracking", config, 15, SlaWorkerSweep,
                                &kSlaWorkerLines);
}

int StartWebhookWorker(WorkerSupervisor* record, ServiceConfig* config)
{
    return StartWorkerWithStore(record, kWorkerStoreOnly, "webhook delivery", config, 15, WebhookWorkerSweep,
                                &kWebhookWorkerLines);
}

int StartSocialWorker(WorkerSupervisor* record, ServiceConfig* config, SearchService* search)
{
    // An abort left over from an earlier stop would make the new worker's first poll give up.
    SetSocialAbort(0);
    // Both fields are set before the thread exists. Without a search service they become null, so
    // a record used again keeps no pointer from its previous start.
    if (record) {
        record->storeSearch = search;
        record->storeWake = search ? &search->indexerWake : nullptr;
    }
    return StartWorkerWithStore(record, kWorkerStoreWithCache, "social ingestion", config, 30, SocialWorkerSweep,
                                &kSocialWorkerLines);
}

// The record must not be null. The worker is stopped first so that no sweep runs on the fields
// while they are reset.
void InitAgentProgressWorker(WorkerSupervisor* record)
{
    StopWorker(record);
    record->context = nullptr;
    record->context2 = nullptr;
    record->stopFlag.store(0);
    record->intervalSeconds = 30;
    record->lastRolledDay = 0;
    record->heldSweeps = 0;
    PrepareLocalTime();  // progress days follow TZ as it stands at the start
}

int StartAgentProgressWorker(WorkerSupervisor* record, ServiceConfig* config)
{
    return StartWorkerWithStore(record, kWorkerStoreWithCache, "agent progress", config, 30, AgentProgressWorkerSweep,
                                &kAgentProgressWorkerLines);
}

void RequestSocialWorkerStop(WorkerSupervisor* record)
{
    // The flag goes up before the request, so a running poll is already giving up when the stop
    // arrives. It stays up until the next StartSocialWorker.
    SetSocialAbort(1);
    RequestWorkerStop(record);
}

void StopSocialWorker(WorkerSupervisor* record)
{
    SetSocialAbort(1);
    StopWorker(record);
}

void DestroySocialWorker(WorkerSupervisor* record)
{
    StopSocialWorker(record);
}
