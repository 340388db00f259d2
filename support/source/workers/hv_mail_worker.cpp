// workers/ - the background workers over the store, mail and search: the supervisor, each worker's
// start and stop, and their sweeps.
//
// hv_mail_worker.cpp - the mail intake worker's record operations. Its sweep is
// still empty: mailbox fetching joins it with the mail sessions.
#include "workers/hv_mail_worker.h"

namespace {

int MailWorkerSweep(WorkerSupervisor*)
{
    return 0;
}

}  // namespace

void InitMailWorker(WorkerSupervisor* record)
{
    StopWorker(record);
    record->context = nullptr;
    record->context2 = nullptr;
    record->stopFlag.store(0);
}

int StartMailWorker(WorkerSupervisor* record, ServiceConfig* config, SearchService* search)
{
    record->context2 = search;
    // The mail worker's own store carries the search service, so new tickets
    // wake the indexer.
    record->storeUse = kWorkerStoreWithCache;
    record->storeSearch = search;
    return StartSupervisedWorker(record, "email ingestion", config, 60, MailWorkerSweep);
}

void RequestMailWorkerStop(WorkerSupervisor* record)
{
    RequestWorkerStop(record);
}

void StopMailWorker(WorkerSupervisor* record)
{
    StopWorker(record);
}

void DestroyMailWorker(WorkerSupervisor* record)
{
    StopMailWorker(record);
}

int MailWorkerStopRequested(WorkerSupervisor* record)
{
    return WorkerStopRequested(record);
}
