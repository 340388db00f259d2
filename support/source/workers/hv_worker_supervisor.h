// hv_worker_supervisor.h - start and stop record of a background worker, and the
// supervisor that keeps the worker running.
//
// Each worker is a pair of threads: a supervisor that starts the worker thread and
// restarts it 5 s after an unexpected end (3 s when the thread could not be
// created), and the worker, which sweeps at its interval until the stop flag is
// set or the stop event (manual reset) is signalled. A record is usable zeroed;
// the event and threads exist only between a start and the matching stop.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "store/hv_store_open.h"

class SupportStore;
struct SearchService;
struct ServiceConfig;
struct WorkerEvent;
struct WorkerSupervisor;

// One sweep of a worker. 0: go on at the next interval; non-zero: the worker
// ends (an unexpected end, after which the supervisor restarts it).
typedef int (*WorkerSweepFn)(WorkerSupervisor* record);
// Thread creation, replaceable so that a failure can be shown.
typedef int (*WorkerThreadCreateFn)(pthread_t* thread, void* (*entry)(void*), void* arg);

struct WorkerSupervisor {
    WorkerEvent* stopEvent = nullptr;  // manual reset; none before the start
    pthread_t supervisorThread{};
    int supervisorRunning = 0;
    void* context = nullptr;  // the configuration record (mail: also the search service)
    void* context2 = nullptr;
    uint32_t intervalSeconds = 0;
    std::atomic<int> stopFlag{0};
    const char* name = nullptr;  // for log lines: "SLA tracking", ...
    WorkerSweepFn sweep = nullptr;

    // The worker thread's own database store (WorkerStoreUse), opened from the
    // configuration record in context at the start of each worker thread and
    // closed when it ends; store points at it while the thread runs.  Set by
    // the start operation before the threads exist.
    int storeUse = 0;
    SearchService* storeSearch = nullptr;  // becomes the store's search service
    SupportStore* store = nullptr;

    // Restart pauses; the defaults are 5,000 and 3,000 ms.
    uint32_t restartDelayMs = 0;
    uint32_t createFailDelayMs = 0;
    WorkerThreadCreateFn createThread = nullptr;

    // Counters the supervisor keeps (for tests and the log): worker threads
    // started, unexpected ends, failed thread creations, sweeps done.
    std::atomic<uint32_t> workerStarts{0};
    std::atomic<uint32_t> unexpectedEnds{0};
    std::atomic<uint32_t> createFailures{0};
    std::atomic<uint32_t> sweeps{0};
};

// The thread starter every supervisor and worker thread goes through when the
// record names none (the service arms its crash handlers this way); none
// restores plain pthread_create.
void SetWorkerThreadStarter(WorkerThreadCreateFn starter);

enum WorkerStoreUse {
    kWorkerNoStore = 0,
    kWorkerStoreOnly = 1,       // a connected store without the configuration cache
    kWorkerStoreWithCache = 2,  // and the configuration cache loaded
};

// Generic start: keeps the context, sets interval and sweep, clears the stop
// flag, creates the stop event and the supervisor thread. 0 started; 1 failed
// (the event is closed again).
int StartSupervisedWorker(WorkerSupervisor* record, const char* name, void* context, uint32_t intervalSeconds,
                          WorkerSweepFn sweep);
// Sets the stop flag and signals the stop event; returns at once.
void RequestWorkerStop(WorkerSupervisor* record);
// RequestWorkerStop, then waits for the supervisor thread without a time limit
// and closes the thread and the event. Harmless on a record that never started.
void StopWorker(WorkerSupervisor* record);
void DestroyWorker(WorkerSupervisor* record);

// 1 when the stop flag is set or the stop event is signalled.
int WorkerStopRequested(WorkerSupervisor* record);
// Waits up to ms for a stop request; 1 when one came.
int WaitForWorkerStop(WorkerSupervisor* record, uint32_t ms);
// The record's stop test in the form the store opener takes.
StoreStopCheck WorkerStoreStopCheck(WorkerSupervisor* record);

// The workers of this subsystem (configuration record as context).
int StartNotifyWorker(WorkerSupervisor* record, ServiceConfig* config);         // 15 s
int StartSlaWorker(WorkerSupervisor* record, ServiceConfig* config);            // 15 s
int StartWebhookWorker(WorkerSupervisor* record, ServiceConfig* config);        // 15 s
int StartSocialWorker(WorkerSupervisor* record, ServiceConfig* config);         // 30 s, clears the social abort flag
void InitAgentProgressWorker(WorkerSupervisor* record);                         // clears, interval 30 s
int StartAgentProgressWorker(WorkerSupervisor* record, ServiceConfig* config);  // 30 s

// Social worker: as RequestWorkerStop / StopWorker, also setting the process-wide
// social abort flag so that a running poll gives up.
void RequestSocialWorkerStop(WorkerSupervisor* record);
void StopSocialWorker(WorkerSupervisor* record);
void DestroySocialWorker(WorkerSupervisor* record);
int SocialAbortRequested(void);
