// hv_worker_frame.cpp - the supervisor and worker threads behind every
// background worker, and the start and stop of their record.
#include "store/hv_worker_frame.h"

#include <new>

#include "db/hv_support_store.h"
#include "platform/hv_event.h"

namespace {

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
        int opened = OpenWorkerStore(&stop, static_cast<ServiceConfig*>(record->context), &store,
                                     record->storeUse == kWorkerStoreWithCache, record->storeSearch, record->lines);
        // The opener has written its line, waited its back-off and closed the
        // store: the thread ends and the supervisor decides what follows.
        if (opened != kWorkerStoreReady) return nullptr;
        // Messages the worker stores wake the search indexer, as the request
        // threads' do.
        store.indexerWakeEvent = record->storeWake;
        record->store = &store;
    }
    if (record->runStart) record->runStart(record);
    // Each wait starts when the sweep ends, so sweeps are an interval apart
    // from end to start, not on a fixed beat.
    for (;;) {
        if (IsWorkerStopRequested(record)) break;
        int ended = record->sweep ? record->sweep(record) : 0;
        record->sweeps.fetch_add(1);
        if (ended || record->stopFlag.load()) break;
        int64_t waitMs = (int64_t)record->intervalSeconds * 1000;
        if (WaitForWorkerStop(record, waitMs < 0 ? 0u : (uint32_t)waitMs)) break;
    }
    if (record->runEnd) record->runEnd(record);
    record->store = nullptr;
    CloseWorkerStore(&store);
    return nullptr;
}

// The start waits for this: the first worker thread was created, its creation
// failed, or a stop came before it.
void TellFirstAttempt(WorkerSupervisor* record)
{
    std::lock_guard<std::mutex> hold(record->firstAttemptLock);
    if (record->firstAttempted) return;
    record->firstAttempted = true;
    record->firstAttemptDone.notify_all();
}

void* SupervisorThreadMain(void* arg)
{
    WorkerSupervisor* record = static_cast<WorkerSupervisor*>(arg);
    WorkerThreadCreateFn create = record->createThread ? record->createThread : CreateThreadDefault;
    uint32_t restartDelay = record->restartDelayMs ? record->restartDelayMs : kRestartDelayMs;
    uint32_t failDelay = record->createFailDelayMs ? record->createFailDelayMs : kCreateFailDelayMs;
    for (;;) {
        if (IsWorkerStopRequested(record)) break;
        pthread_t worker;
        if (create(&worker, WorkerThreadMain, record) != 0) {
            record->createFailures.fetch_add(1);
            TellFirstAttempt(record);
            if (record->stopFlag.load() || WaitForWorkerStop(record, failDelay)) break;
            continue;
        }
        record->workerStarts.fetch_add(1);
        TellFirstAttempt(record);
        // A stop reaches the worker through the same event, so joining it
        // covers both "the worker ended" and "a stop came first".
        pthread_join(worker, nullptr);
        if (IsWorkerStopRequested(record)) break;
        record->unexpectedEnds.fetch_add(1);
        WriteWorkerRestartLine(record->lines, &record->lastRestartLogTick);
        if (record->stopFlag.load() || WaitForWorkerStop(record, restartDelay)) break;
    }
    TellFirstAttempt(record);
    return nullptr;
}

int StopRequestedOf(void* context)
{
    return IsWorkerStopRequested(static_cast<WorkerSupervisor*>(context));
}

int WaitForStopOf(void* context, uint32_t ms)
{
    return WaitForWorkerStop(static_cast<WorkerSupervisor*>(context), ms);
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

int IsWorkerStopRequested(WorkerSupervisor* record)
{
    if (!record) return 1;
    if (record->stopFlag.load()) return 1;
    ThreadEvent* event = record->stopEvent;
    if (!event) return 0;
    return WaitThreadEvent(event, 0) == 0 ? 1 : 0;
}

int WaitForWorkerStop(WorkerSupervisor* record, uint32_t ms)
{
    ThreadEvent* event = record->stopEvent;
    if (!event) return record->stopFlag.load() ? 1 : 0;
    return (WaitThreadEvent(event, ms) == 0 || record->stopFlag.load()) ? 1 : 0;
}

int StartSupervisedWorker(WorkerSupervisor* record, const char* name, void* context, int32_t intervalSeconds,
                          WorkerSweepFn sweep, const WorkerLines* lines)
{
    if (!record || record->supervisorRunning) return 1;
    record->name = name;
    record->context = context;
    record->intervalSeconds = intervalSeconds;
    record->sweep = sweep;
    record->lines = lines;
    record->stopFlag.store(0);
    {
        std::lock_guard<std::mutex> hold(record->firstAttemptLock);
        record->firstAttempted = false;
    }
    record->stopEvent = CreateThreadEvent(1, 0);
    if (!record->stopEvent) return 1;
    if (CreateThreadDefault(&record->supervisorThread, SupervisorThreadMain, record) != 0) {
        CloseThreadEvent(record->stopEvent);
        record->stopEvent = nullptr;
        return 1;
    }
    record->supervisorRunning = 1;
    std::unique_lock<std::mutex> hold(record->firstAttemptLock);
    record->firstAttemptDone.wait(hold, [record] { return record->firstAttempted; });
    return 0;
}

void RequestWorkerStop(WorkerSupervisor* record)
{
    if (!record) return;
    record->stopFlag.store(1);
    if (record->stopEvent) SetThreadEvent(record->stopEvent);
}

void StopWorker(WorkerSupervisor* record)
{
    if (!record) return;
    RequestWorkerStop(record);
    if (record->supervisorRunning) {
        pthread_join(record->supervisorThread, nullptr);
        record->supervisorRunning = 0;
    }
    CloseThreadEvent(record->stopEvent);
    record->stopEvent = nullptr;
}

void DestroyWorker(WorkerSupervisor* record)
{
    StopWorker(record);
}
