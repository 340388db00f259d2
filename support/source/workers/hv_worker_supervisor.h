// hv_worker_supervisor.h - start and stop of the background workers of this
// subsystem (SLA, notification, webhook, social, agent progress), each a
// supervised worker in the frame of store/hv_worker_frame.h with its own lines
// and sweep (hv_worker_sweeps.h).
#pragma once

#include "store/hv_worker_frame.h"
#include "workers/hv_social_abort.h"

struct SearchService;
struct ServiceConfig;

// The frame lines of each worker.
extern const WorkerLines kNotifyWorkerLines;
extern const WorkerLines kSlaWorkerLines;
extern const WorkerLines kWebhookWorkerLines;
extern const WorkerLines kSocialWorkerLines;
extern const WorkerLines kAgentProgressWorkerLines;

// Each start keeps the configuration record as context, sets the interval,
// clears the stop flag, creates the stop event and the supervisor thread.
// 0 started; 1 not started, nothing left open.
int StartNotifyWorker(WorkerSupervisor* record, ServiceConfig* config);         // 15 s
int StartSlaWorker(WorkerSupervisor* record, ServiceConfig* config);            // 15 s
int StartWebhookWorker(WorkerSupervisor* record, ServiceConfig* config);        // 15 s, no configuration tables
void InitAgentProgressWorker(WorkerSupervisor* record);                         // clears, interval 30 s
int StartAgentProgressWorker(WorkerSupervisor* record, ServiceConfig* config);  // 30 s
// 30 s, clears the social abort flag; the messages it stores wake the search
// service's indexer when one is given.
int StartSocialWorker(WorkerSupervisor* record, ServiceConfig* config, SearchService* search = nullptr);

// Social worker: as RequestWorkerStop / StopWorker, also setting the process-wide
// social abort flag so that a running poll gives up.
void RequestSocialWorkerStop(WorkerSupervisor* record);
void StopSocialWorker(WorkerSupervisor* record);
void DestroySocialWorker(WorkerSupervisor* record);
