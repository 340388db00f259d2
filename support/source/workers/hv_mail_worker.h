// hv_mail_worker.h - start and stop of the mail intake worker: a supervised
// worker (hv_worker_supervisor.h) that sweeps the department mailboxes every
// 60 s with the configuration record and the process's search service.
#pragma once

#include "workers/hv_worker_supervisor.h"

struct ServiceConfig;
struct SearchService;

// The frame lines of the mail worker: standard output and the service log.
extern const WorkerLines kMailWorkerLines;

// Clears the record: no event, no threads, stop flag clear.
void InitMailWorker(WorkerSupervisor* record);
// Keeps both pointers (context: configuration, context2: search service),
// interval 60 s, creates the stop event and the supervisor thread. 0 started;
// 1 failed, nothing left running.
int StartMailWorker(WorkerSupervisor* record, ServiceConfig* config, SearchService* search);
// Sets the stop flag and signals the event; returns at once.
void RequestMailWorkerStop(WorkerSupervisor* record);
// Stops and waits for the supervisor without a time limit; harmless when never started.
void StopMailWorker(WorkerSupervisor* record);
void DestroyMailWorker(WorkerSupervisor* record);

// The abort test of the mail worker's own configuration-table load: 1 when the
// record's stop flag is set or its stop event is signalled.
int MailWorkerStopRequested(WorkerSupervisor* record);
