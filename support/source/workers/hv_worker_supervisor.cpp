// hv_worker_supervisor.cpp - the supervisor and worker threads behind every
// background worker, the manual-reset stop event they wait on, and the start and
// stop operations of the SLA, notification, webhook, social and agent-progress
// workers (whose sweeps live in hv_worker_sweeps.cpp).
#include "workers/hv_worker_supervisor.h"

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "db/hv_support_store.h"
#include "store/hv_store_open.h"
#include "workers/hv_worker_sweeps.h"

struct WorkerEvent {
    std::mutex lock;
    std::condition_variable changed;
    bool signalled = false;
};

namespace {

std::atomic<int> g_socialAbort{0};

const uint32_t kRestartDelayMs = 5000;
const uint32_t kCreateFailDelayMs = 3000;

std::atomic<WorkerThreadCreateFn> g_threadStarter{nullptr};

int CreateThreadDefault(pthread_t* thread, void* (*entry)(void*), void* arg)
{
    WorkerThreadCreateFn starter = g_threadStarter.load();
    if (starter) return starter(thread, entry, arg);
    return pthread_create(thread, nullptr, entry, arg);
}

void* WorkerThreadMain(void* arg)
{
    WorkerSupervisor* record = static_cast<WorkerSupervisor*>(arg);
    SupportStore store;
    if (record->storeUse != kWorkerNoStore && record->context) {
        StoreStopCheck stop = WorkerStoreStopCheck(record);
        int opened =
            OpenWorkerStore(&stop, static_cast<ServiceConfig*>(record->context), &store,
                            record->storeUse == kWorkerStoreWithCache, record->storeSearch, HV_WORKER_CONNECT_RETRY_MS);
        // A stop request ends the thread; a failed cache load is a failed start
        // that the supervisor repeats after its pause.
        if (opened != kWorkerStoreReady) return nullptr;
        record->store = &store;
    }
    while (!WorkerStopRequested(record)) {
        int ended = record->sweep ? record->sweep(record) : 0;
        record->sweeps.fetch_add(1);
        if (ended) break;
        if (WaitForWorkerStop(record, record->intervalSeconds * 1000u)) break;
    }
    record->store = nullptr;
    CloseWorkerStore(&store);
    return nullptr;
}

void* SupervisorThreadMain(void* arg)
{
    WorkerSupervisor* record = static_cast<WorkerSupervisor*>(arg);
    WorkerThreadCreateFn create = record->createThread ? record->createThread : CreateThreadDefault;
    uint32_t restartDelay = record->restartDelayMs ? record->restartDelayMs : kRestartDelayMs;
    uint32_t failDelay = record->createFailDelayMs ? record->createFailDelayMs : kCreateFailDelayMs;
    while (!WorkerStopRequested(record)) {
        pthread_t worker;
        if (create(&worker, WorkerThreadMain, record) != 0) {
            record->createFailures.fetch_add(1);
            if (WaitForWorkerStop(record, failDelay)) break;
            continue;
        }
        record->workerStarts.fetch_add(1);
        pthread_join(worker, nullptr);
        if (WorkerStopRequested(record)) break;
        record->unexpectedEnds.fetch_add(1);
        if (WaitForWorkerStop(record, restartDelay)) break;
    }
    return nullptr;
}

int StopRequestedOf(void* context)
{
    return WorkerStopRequested(static_cast<WorkerSupervisor*>(context));
}

int WaitForStopOf(void* context, uint32_t ms)
{
    return WaitForWorkerStop(static_cast<WorkerSupervisor*>(context), ms);
}

void SignalEvent(WorkerEvent* event)
{
    if (!event) return;
    std::lock_guard<std::mutex> guard(event->lock);
    event->signalled = true;
    event->changed.notify_all();
}

}  // namespace

StoreStopCheck WorkerStoreStopCheck(WorkerSupervisor* record)
{
    return StoreStopCheck{record, StopRequestedOf, WaitForStopOf};
}

void SetWorkerThreadStarter(WorkerThreadCreateFn starter)
{
    g_threadStarter.store(starter);
}

int WorkerStopRequested(WorkerSupervisor* record)
{
    if (!record) return 1;
    if (record->stopFlag.load()) return 1;
    WorkerEvent* event = record->stopEvent;
    if (!event) return 0;
    std::lock_guard<std::mutex> guard(event->lock);
    return event->signalled ? 1 : 0;
}

int WaitForWorkerStop(WorkerSupervisor* record, uint32_t ms)
{
    WorkerEvent* event = record->stopEvent;
    if (!event) return record->stopFlag.load() ? 1 : 0;
    std::unique_lock<std::mutex> guard(event->lock);
    event->changed.wait_for(guard, std::chrono::milliseconds(ms),
                            [&] { return event->signalled || record->stopFlag.load(); });
    return (event->signalled || record->stopFlag.load()) ? 1 : 0;
}

int StartSupervisedWorker(WorkerSupervisor* record, const char* name, void* context, uint32_t intervalSeconds,
                          WorkerSweepFn sweep)
{
    if (!record || record->supervisorRunning) return 1;
    record->name = name;
    record->context = context;
    record->intervalSeconds = intervalSeconds;
    record->sweep = sweep;
    record->stopFlag.store(0);
    record->stopEvent = new (std::nothrow) WorkerEvent;
    if (!record->stopEvent) return 1;
    if (CreateThreadDefault(&record->supervisorThread, SupervisorThreadMain, record) != 0) {
        delete record->stopEvent;
        record->stopEvent = nullptr;
        return 1;
    }
    record->supervisorRunning = 1;
    return 0;
}

void RequestWorkerStop(WorkerSupervisor* record)
{
    if (!record) return;
    record->stopFlag.store(1);
    SignalEvent(record->stopEvent);
}

void StopWorker(WorkerSupervisor* record)
{
    if (!record) return;
    RequestWorkerStop(record);
    if (record->supervisorRunning) {
        pthread_join(record->supervisorThread, nullptr);
        record->supervisorRunning = 0;
    }
    delete record->stopEvent;
    record->stopEvent = nullptr;
}

void DestroyWorker(WorkerSupervisor* record)
{
    StopWorker(record);
}

int StartNotifyWorker(WorkerSupervisor* record, ServiceConfig* config)
{
    if (record) record->storeUse = kWorkerStoreWithCache;
    return StartSupervisedWorker(record, "agent notification", config, 15, NotifyWorkerSweep);
}

int StartSlaWorker(WorkerSupervisor* record, ServiceConfig* config)
{
    if (record) record->storeUse = kWorkerStoreWithCache;
    return StartSupervisedWorker(record, "SLA tracking", config, 15, SlaWorkerSweep);
}

int StartWebhookWorker(WorkerSupervisor* record, ServiceConfig* config)
{
    if (record) record->storeUse = kWorkerStoreOnly;
    return StartSupervisedWorker(record, "webhook delivery", config, 15, WebhookWorkerSweep);
}

int StartSocialWorker(WorkerSupervisor* record, ServiceConfig* config)
{
    g_socialAbort.store(0);
    if (record) record->storeUse = kWorkerStoreWithCache;
    return StartSupervisedWorker(record, "social ingestion", config, 30, SocialWorkerSweep);
}

void InitAgentProgressWorker(WorkerSupervisor* record)
{
    StopWorker(record);
    record->context = nullptr;
    record->context2 = nullptr;
    record->stopFlag.store(0);
    record->intervalSeconds = 30;
}

int StartAgentProgressWorker(WorkerSupervisor* record, ServiceConfig* config)
{
    if (record) record->storeUse = kWorkerStoreWithCache;
    return StartSupervisedWorker(record, "agent progress", config, 30, AgentProgressWorkerSweep);
}

void RequestSocialWorkerStop(WorkerSupervisor* record)
{
    g_socialAbort.store(1);
    RequestWorkerStop(record);
}

void StopSocialWorker(WorkerSupervisor* record)
{
    g_socialAbort.store(1);
    StopWorker(record);
}

void DestroySocialWorker(WorkerSupervisor* record)
{
    StopSocialWorker(record);
}

int SocialAbortRequested(void)
{
    return g_socialAbort.load();
}
