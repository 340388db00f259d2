// workers/ - the background workers over the store, mail and search: the supervisor, each worker's
// start and stop, and their sweeps.
//
// hv_mail_worker.cpp - the mail intake worker's record operations and its run:
// the crash-loop journal is loaded when a worker thread starts and freed when
// it ends, and every sweep goes over the department mailboxes.
#include "workers/hv_mail_worker.h"

#include <new>

#include "mail/hv_mail_journal.h"
#include "search/hv_search_service.h"
#include "store/hv_worker_lines.h"
#include "workers/hv_mailbox_sweep.h"

const WorkerLines kMailWorkerLines = {
    "Mail handler worker exited unexpectedly; restarting",
    "Mail handler: could not open its database connection",
    "Mail handler: could not load configuration tables",
    kWorkerLinesAlsoToLog,
};

namespace {

void MailWorkerRunStart(WorkerSupervisor* record)
{
    MailWorkerRun* run = new (std::nothrow) MailWorkerRun();
    if (!run) return;
    run->journal = new (std::nothrow) MailJournal();
    if (run->journal) {
        LoadMailJournal(run->journal);
        if (!run->journal->on)
            WriteWorkerLine("Mail handler: no app-data folder for the mail journal - crash-loop protection is off", 1);
    }
    record->runState = run;
}

void MailWorkerRunEnd(WorkerSupervisor* record)
{
    MailWorkerRun* run = static_cast<MailWorkerRun*>(record->runState);
    record->runState = nullptr;
    if (!run) return;
    delete run->journal;
    delete run;
}

int MailWorkerSweep(WorkerSupervisor* record)
{
    SweepMailboxes(record, record->store, static_cast<MailWorkerRun*>(record->runState));
    return 0;
}

}  // namespace

void InitMailWorker(WorkerSupervisor* record)
{
    StopWorker(record);
    record->context = nullptr;
    record->context2 = nullptr;
    record->stopFlag.store(0);
    record->runState = nullptr;
}

int StartMailWorker(WorkerSupervisor* record, ServiceConfig* config, SearchService* search)
{
    record->context2 = search;
    // The mail worker's own store carries the search service and its wake
    // event, so new tickets wake the indexer.
    record->storeUse = kWorkerStoreWithCache;
    record->storeSearch = search;
    record->storeWake = search ? &search->indexerWake : nullptr;
    record->runStart = MailWorkerRunStart;
    record->runEnd = MailWorkerRunEnd;
    return StartSupervisedWorker(record, "email ingestion", config, 60, MailWorkerSweep, &kMailWorkerLines);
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
    return IsWorkerStopRequested(record);
}
