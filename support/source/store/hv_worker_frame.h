// hv_worker_frame.h - the start and stop record of a background worker, and the
// pair of threads behind it: a supervisor that starts the worker thread and
// starts it again 5 s after it ended without being asked to (3 s when the
// thread could not be created), and the worker thread's frame: its own store
// (hv_store_open.h), then a sweep every interval until a stop is requested.
//
// The workers of every subsystem that sweeps (mail, search indexer, the
// background workers) run in this frame with their own lines (hv_worker_lines.h)
// and sweep. A record is usable zeroed; its stop event and threads exist only
// between a start and the matching stop. Once a stop is requested the event
// stays set, so no new worker thread is made.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "store/hv_store_open.h"
#include "store/hv_worker_lines.h"

class SupportStore;
struct AutoResetEvent;
struct SearchService;
struct ServiceConfig;
struct ThreadEvent;
struct WorkerSupervisor;

// One sweep of a worker. 0: go on at the next interval; non-zero: the worker
// thread ends (an unexpected end: the supervisor restarts it).
typedef int (*WorkerSweepFn)(WorkerSupervisor* record);
// Thread creation, replaceable so that a failure can be shown.
typedef int (*WorkerThreadCreateFn)(pthread_t* thread, void* (*entry)(void*), void* arg);

enum WorkerStoreUse {
    kWorkerNoStore = 0,
    kWorkerStoreOnly = 1,       // a connected store without the configuration cache
    kWorkerStoreWithCache = 2,  // and the configuration cache loaded
};

struct WorkerSupervisor {
    ThreadEvent* stopEvent = nullptr;  // manual reset; none before the start
    pthread_t supervisorThread{};
    int supervisorRunning = 0;
    void* context = nullptr;  // the configuration record (mail: also the search service)
    void* context2 = nullptr;
    int32_t intervalSeconds = 0;
    std::atomic<int> stopFlag{0};
    const char* name = nullptr;  // what the run sequence calls the worker: "SLA tracking", ...
    WorkerSweepFn sweep = nullptr;
    const WorkerLines* lines = nullptr;  // none: the frame writes nothing
    uint32_t lastRestartLogTick = 0;     // for kWorkerRestartLogLimited

    // The worker thread's own database store, opened from the configuration
    // record in context at the start of each worker thread and closed when it
    // ends; store points at it while the thread sweeps. Without a context no
    // store is opened. Set by the start operation before the threads exist.
    int storeUse = 0;                      // WorkerStoreUse
    SearchService* storeSearch = nullptr;  // becomes the store's search service
    AutoResetEvent* storeWake = nullptr;   // becomes the store's indexer wake event
    SupportStore* store = nullptr;

    // Optional start and end of each worker thread's run, after its store is
    // open and before it closes (the mail worker's journal lives here).
    void (*runStart)(WorkerSupervisor* record) = nullptr;
    void (*runEnd)(WorkerSupervisor* record) = nullptr;
    void* runState = nullptr;  // what runStart made, for the sweeps

    // Restart pauses; 0 means the defaults of 5,000 and 3,000 ms.
    uint32_t restartDelayMs = 0;
    uint32_t createFailDelayMs = 0;
    WorkerThreadCreateFn createThread = nullptr;

    // Counters the supervisor keeps (for tests): worker threads started,
    // unexpected ends, failed thread creations, sweeps done.
    std::atomic<uint32_t> workerStarts{0};
    std::atomic<uint32_t> unexpectedEnds{0};
    std::atomic<uint32_t> createFailures{0};
    std::atomic<uint32_t> sweeps{0};

    // Set once the supervisor has tried to create its first worker thread (or
    // stopped before it): the start returns only then, so that a worker the
    // log calls started has its thread.
    std::mutex firstAttemptLock;
    std::condition_variable firstAttemptDone;
    bool firstAttempted = false;

    // Agent progress: the local day of the last day pass and the sweeps in a
    // row whose page was held; kept across worker-thread restarts.
    int32_t lastRolledDay = 0;
    int32_t heldSweeps = 0;
};

// The thread starter every supervisor and worker thread goes through when the
// record names none (the service arms its crash handlers this way); none
// restores plain pthread_create.
void SetWorkerThreadStarter(WorkerThreadCreateFn starter);

// Keeps the context, sets name, interval, sweep and lines, clears the stop
// flag, creates the stop event and the supervisor thread, and returns once the
// supervisor has tried to create the worker thread. 0 started; 1 failed
// (nothing stays open).
int StartSupervisedWorker(WorkerSupervisor* record, const char* name, void* context, int32_t intervalSeconds,
                          WorkerSweepFn sweep, const WorkerLines* lines = nullptr);
// Sets the stop flag and signals the stop event; returns at once.
void RequestWorkerStop(WorkerSupervisor* record);
// RequestWorkerStop, then waits for the supervisor thread without a time limit
// and closes the thread and the event. Harmless on a record never started.
void StopWorker(WorkerSupervisor* record);
void DestroyWorker(WorkerSupervisor* record);

// The stop test of the supervisor, the frame and every sweep: 1 when the stop
// flag is set or the stop event is signalled.
int IsWorkerStopRequested(WorkerSupervisor* record);
// Waits up to ms on the stop event (HV_WAIT_FOREVER: no limit); 1 when a stop
// was requested.
int WaitForWorkerStop(WorkerSupervisor* record, uint32_t ms);
// The record's stop test in the form the store opener takes.
StoreStopCheck WorkerStoreStopCheck(WorkerSupervisor* record);
