// hv_search_indexer.cpp - the background search indexer: a supervised worker
// (store/hv_worker_frame.h) whose one long sweep runs the passes - the
// knowledge-base resync, the knowledge-folder step, a ticket feed pass - and
// turns each pass's report into lines, back-off and the next wait.
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "platform/hv_clock.h"
#include "platform/hv_event.h"
#include "search/hv_feed_host.h"
#include "search/hv_kb_resync.h"
#include "search/hv_knowledge_scan.h"
#include "search/hv_search_indexer.h"
#include "search/hv_search_service.h"
#include "search/hv_ticket_feed.h"
#include "search/hv_ticket_index_start.h"

namespace {

const WorkerLines kSearchIndexerLines = {
    "Search indexer worker exited unexpectedly; restarting",
    "Search indexer: could not open its database connection",
    nullptr,
    kWorkerRestartLogLimited,
};

// Failed index writes wait 60000 ms first, then twice the last wait up to this cap: 60000, 120000,
// 240000, then 300000 from there on.
const uint64_t kMaxBackoffMs = 300000;
const uint64_t kFirstBackoffMs = 60000;
const uint64_t kMaxPauseMs = 5000;
const uint64_t kProgressEveryMs = 60000;

// The separate declaration carries the format attribute, so the compiler checks each call's
// arguments against its format string. A true toLog sends the text to LogSearchLine, false to
// PrintSearchLine.
void Line(bool toLog, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Line(bool toLog, const char* format, ...)
{
    // vsnprintf cuts a longer message at 511 bytes, so a long engine error text loses its tail
    // instead of overrunning the buffer.
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    size_t n = strlen(text);
    // Callers pass formats with and without a final newline; one is removed here so both kinds
    // reach the sinks alike.
    if (n > 0 && text[n - 1] == '\n') text[n - 1] = 0;
    if (toLog)
        LogSearchLine(text);
    else
        PrintSearchLine(text);
}

void MissedTicketWrite()
{
    std::string path = SearchIndexFolderPath(HV_TICKET_INDEX_FOLDER);
    ReportMissedIndexWrite(path.c_str(), "ticket");
}

}  // namespace

// Called by the sweep once a stop is seen after a pass. Saved documents decide the wording first;
// a pass that added none but read messages or was interrupted gets the "read again" line, and a
// pass that did nothing stays silent.
void ReportIndexerStop(const TicketFeedReport& report, int interrupted)
{
    if (report.documentsAdded > 0) {
        if (report.stopEndedBatch)
            Line(true,
                 "Search: the stop ended the indexer's current batch early - the %d document(s) added before it "
                 "were saved",
                 report.documentsAdded);
        else
            Line(true, "Search: the indexer finished its current batch (%d document(s)) before stopping",
                 report.documentsAdded);
    } else if (report.messagesRead > 0 || interrupted) {
        Line(true, "Search: the stop ended the indexer's current batch before it was written - its messages are read "
                   "again at the next start");
    }
}

// While the ticket index is being built: a line a minute on how far it is.
void ReportIndexerProgress(SearchService* service, hv_search_start_db* db, IndexerWorkerState* w)
{
    if (service->ticketIndexState.load() != kSearchIndexBuilding) {
        // Zero means no build is being timed, so a later build starts its own minute.
        w->lastProgress = 0;
        return;
    }
    uint64_t now = MillisecondClock();
    // The first call of a build just starts the clock; the first progress line comes at least
    // kProgressEveryMs later.
    if (w->lastProgress == 0) {
        w->lastProgress = now;
        return;
    }
    if (now - w->lastProgress < kProgressEveryMs) return;
    // Set before the database read, so a failed read also waits a full minute before the next try.
    w->lastProgress = now;
    uint64_t newest = 0;
    // A newest id of 0 must leave here, because it is the divisor below.
    if (db->NewestMessageId(&newest) < 0 || newest == 0) return;
    // Integer division on message ids, not on document counts: position 4500 of newest 12000 gives
    // 37.
    uint64_t percent = service->ticketFeed.readPosition * 100 / newest;
    // The position can reach the newest id while the state is still building; the cap keeps the
    // line from claiming 100%.
    if (percent > 99) percent = 99;
    Line(true, "Search: building the ticket index - %d message documents so far, about %d%% of the messages up to %llu",
         service->messagesAdded, (int)percent, (unsigned long long)newest);
}

// Steps a to g of a batch's report. 1: the next pass follows at once (the
// report was dropped), 2: leave the loop, 0: go on.
int ReportIndexerBatch(SearchService* service, const TicketFeedReport& report, int caughtUpBefore,
                       IndexerWorkerState* w)
{
    bool recreated = false;
    bool mismatch =
        report.recheckOutcome == kStartCheckRebuildBehind || report.recheckOutcome == kStartCheckRebuildIdentity;
    if (mismatch)
        ReportTicketIndexMismatch(report.recheckOutcome, report.recheckTop, report.recheckNewest,
                                  report.recheckDifferingId);
    // A mismatch and a damaged index both call for a new index; report.recreated says whether the
    // pass managed to make it.
    if (mismatch || report.damageRecreate) {
        if (report.recreated) {
            recreated = true;
            // The new index counts from zero, and with CatchingUp cleared its completion is
            // reported as a build, not as a catch-up.
            service->CatchingUp = 0;
            service->messagesAdded = 0;
            Line(true, "Search: the ticket index is being built from the database in the background - agent search is "
                       "available when it finishes");
        } else {
            Line(false, "Search: the ticket index could not be recreated: %s\n", report.errorText.c_str());
            MissedTicketWrite();
            // From here the sweep skips ticket passes for as long as the state stays unavailable,
            // while its knowledge-base steps go on. The rest of this report is dropped.
            service->ticketIndexState.exchange(kSearchIndexUnavailable);
            return kBatchNextPassNow;
        }
    } else if (report.recheckOutcome >= 0) {
        // Mismatch outcomes were taken by the branch above and a negative outcome prints nothing,
        // so the table is indexed with 0 to 5 and anything higher shows as "?".
        static const char* const kNames[] = {"NONE", "CATCHUP", "", "", "ADOPT", "SKIPCHECK"};
        const char* name = report.recheckOutcome > 5 ? "?" : kNames[report.recheckOutcome];
        Line(false, "Search: the ticket index was checked against the database after the failed read at start: %s\n",
             name);
    }
    for (const auto& skipped : report.skipped)
        Line(true,
             "AUDIT search index: message %llu could not be read %d times in a row - skipped; it is not searchable "
             "until the index is rebuilt",
             (unsigned long long)skipped.first, skipped.second);
    // Counts documents of a build or catch-up, not of ordinary later batches. The caught-up state
    // from before the pass is used so that the pass which completes the work is still counted;
    // recreated covers an index made anew during a pass that began caught up.
    if (!caughtUpBefore || recreated) service->messagesAdded += report.documentsAdded;
    if (report.documentsFailed > 0)
        Line(false, "Search: %d message document(s) could not be indexed and were skipped\n", report.documentsFailed);
    if (report.lateDocumentsAdded > 0)
        Line(false, "Search: the ticket indexer added %d message document(s) that were saved late\n",
             report.lateDocumentsAdded);
    if (report.markWriteFailed)
        Line(false,
             "Search: the ticket index progress record could not be written (harmless - the next start checks again "
             "from the older record): %s\n",
             report.markWriteError.c_str());
    if (report.built) {
        // This comes after the count above, so the total in the line includes the final batch.
        service->ticketIndexState.exchange(kSearchIndexReady);
        Line(true, "Search: built ticket index with %d message documents", service->messagesAdded);
    }
    if (report.caughtUp && service->CatchingUp && service->messagesAdded >= 1)
        Line(true, "Search: the ticket index caught up with %d message(s) written while it was not running",
             service->messagesAdded);
    if (report.writeFailed) {
        Line(true, "Search: indexing messages %llu-%llu failed: %s", (unsigned long long)report.failedFrom,
             (unsigned long long)report.failedTo, report.errorText.c_str());
        MissedTicketWrite();
        // The sweep resets backoff to 0 after a batch that gets past this point, so the doubling
        // applies to write failures in a row.
        w->backoff = w->backoff == 0 ? kFirstBackoffMs : std::min(w->backoff * 2, kMaxBackoffMs);
        if (service->stopFlag.load()) return kBatchLeave;
        // The wait ends early on a stop request, and the flag is tested again afterwards, so a
        // stop does not sit out a wait of up to five minutes. The cast is lossless because
        // kMaxBackoffMs fits in 32 bits.
        if (WaitForWorkerStop(&service->indexer, (uint32_t)w->backoff) || service->stopFlag.load()) return kBatchLeave;
        return kBatchNextPassNow;
    }
    return kBatchGoOn;
}

// Read, presence-check and progress-record failures share one counter, and a pass free of all
// three resets it. Failed index writes do not come here; ReportIndexerBatch handles them with its
// back-off.
void CountIndexerFailures(const TicketFeedReport& report, IndexerWorkerState* w)
{
    if (!report.readFailed && !report.presenceCheckFailed && !report.scanWriteFailed) {
        // The recovery line goes where the failures went: to the log if one of them was logged,
        // otherwise just printed.
        if (w->failedAttempts > 0)
            Line(w->failureSentToLog != 0, "Search: the ticket indexer is working again after %d failed attempt(s)",
                 w->failedAttempts);
        w->failedAttempts = 0;
        w->failureSentToLog = 0;
        return;
    }
    w->failedAttempts++;
    const char* what = report.readFailed            ? "read the database"
                       : report.presenceCheckFailed ? "read the index"
                                                    : "write its progress record";
    const std::string& text = report.scanWriteFailed ? report.markWriteError : report.errorText;
    // The first failure is printed, the second is logged, then each 60th (60, 120, ...). A single
    // passing failure thus stays out of the log and a lasting one does not flood it.
    bool toLog = w->failedAttempts == 2 || w->failedAttempts % 60 == 0;
    if (w->failedAttempts == 1 || toLog) {
        Line(toLog, "Search: the ticket indexer could not %s (it keeps trying; %d failed attempt(s) in a row)%s%s",
             what, w->failedAttempts, text.empty() ? "" : ": ", text.c_str());
        if (toLog) w->failureSentToLog = 1;
    }
}

namespace {

// One turn runs the knowledge-base resync, the folder step and at most one ticket pass. The
// continue statements below go back through the first two, so they also get a turn between the
// batches of a long ticket build.
int SearchIndexerSweep(WorkerSupervisor* record)
{
    SearchService* service = static_cast<SearchService*>(record->context2);
    hv_search_feedhost host(service, record->store);
    IndexerWorkerState w;
    for (;;) {
        if (SearchIndexerStopRequested(service)) break;
        // Exceptions are swallowed per step, so a failing knowledge-base step does not keep the
        // ticket pass from running.
        try {
            ResyncKbIndex(&host);
        } catch (...) {
        }
        try {
            KnowledgeScanTick(&host, &w.watchFd);
        } catch (...) {
        }
        if (service->ticketIndexState.load() == kSearchIndexUnavailable || !w.ticketWork) {
            // The wait gets the address of ticketWork, which is how a wake-up can ask for a ticket
            // pass on the next turn.
            if (!WaitForNextPass(&host, &w.watchFd, &w.ticketWork, w.lastBatchEnd)) break;
            continue;
        }
        // Cleared before each pass, so the stop report below speaks of this pass alone.
        host.interrupted = 0;
        TicketFeedReport report;
        // Taken before the pass, which may change it; ReportIndexerBatch needs the earlier value
        // to count documents.
        int caughtUpBefore = service->ticketFeed.caughtUp;
        try {
            RunTicketIndexPass(&service->ticketFeed, &host, &report);
        } catch (...) {
            // A half-filled report is thrown away and replaced by one marked as a failed presence
            // check, so the exception goes through the normal failure counting.
            report = TicketFeedReport();
            report.presenceCheckFailed = 1;
            report.errorText = "unexpected error";
        }
        w.lastBatchEnd = MillisecondClock();
        int reported = ReportIndexerBatch(service, report, caughtUpBefore, &w);
        if (reported == kBatchLeave) break;
        if (reported == kBatchNextPassNow) continue;
        w.backoff = 0;
        ReportIndexerProgress(service, &host, &w);
        if (SearchIndexerStopRequested(service)) {
            ReportIndexerStop(report, host.interrupted);
            break;
        }
        // The next pass makes the damaged index anew: no failure to count,
        // nothing to wait for.
        if (report.damageFound) continue;
        CountIndexerFailures(report, &w);
        if (report.moreWork) {
            // While the index is not ready, batches follow each other without a pause.
            if (service->ticketIndexState.load() != kSearchIndexReady) continue;
            // Once it is ready, the pause matches the pass's exclusive time up to five seconds:
            // 800 ms gives 800, 12000 ms gives 5000, and 0 gives none.
            uint64_t pause = std::min(report.exclusiveMilliseconds, kMaxPauseMs);
            if (pause > 0 && WaitForWorkerStop(&service->indexer, (uint32_t)pause)) break;
            continue;
        }
        // Cleared before the wait, not after it, or a request for work set during the wait would
        // be lost.
        w.ticketWork = 0;
        if (!WaitForNextPass(&host, &w.watchFd, &w.ticketWork, w.lastBatchEnd)) break;
    }
    // The loop is left by break alone, so the watch descriptor is closed here on each of those
    // paths.
    if (w.watchFd >= 0) close(w.watchFd);
    return 0;
}

}  // namespace

int SearchIndexerStopRequested(SearchService* service)
{
    if (service->stopFlag.load()) return 1;
    return IsWorkerStopRequested(&service->indexer) && service->indexer.stopEvent ? 1 : 0;
}

int StartSearchIndexer(SearchService* service, ServiceConfig* config)
{
    // Already running: its own first steps may have turned an index off
    // since, which does not make it any less started.
    if (service->indexer.supervisorRunning) return 0;
    // With all three index states at 0 there is nothing to maintain, and no worker is started.
    if (service->ticketIndexState.load() == 0 && service->kbIndexState.load() == 0 &&
        service->knowledgeFileIndexState.load() == 0)
        return 1;
    if (!service->indexerWake.Handle()) return 1;
    service->indexerContext = config;
    // Clears the flag left by an earlier StopSearchIndexer; this must precede the start, or the
    // new sweep would leave at its first test.
    service->stopFlag.exchange(0);
    WorkerSupervisor* record = &service->indexer;
    record->storeUse = config ? kWorkerStoreOnly : kWorkerNoStore;
    record->storeSearch = nullptr;  // its own writes never wake it
    // The sweep gets its service back from context2, so this too must be set before the worker
    // starts.
    record->context2 = service;
    return StartSupervisedWorker(record, "search indexer", config, 0, SearchIndexerSweep, &kSearchIndexerLines);
}

void StopSearchIndexer(SearchService* service)
{
    WorkerSupervisor* record = &service->indexer;
    bool running = record->supervisorRunning != 0;
    uint64_t started = MillisecondClock();
    bool building = service->ticketIndexState.load() == kSearchIndexBuilding;
    // The flag is raised before the worker is woken, so a sweep returning from a wait already
    // finds it set.
    service->stopFlag.exchange(1);
    RequestWorkerStop(record);
    if (!running) {
        CloseThreadEvent(record->stopEvent);
        // Nulled after closing, so that neither a second stop nor SearchIndexerStopRequested takes
        // the closed event for a live one.
        record->stopEvent = nullptr;
        return;
    }
    LogSearchLine(building ? "Search: stopping the background indexer while the ticket index is still being built - it "
                             "stops after its current database read; nothing half-written is kept and the next start "
                             "continues the build"
                           : "Search: stopping the background indexer - it stops after its current step");
    StopWorker(record);
    char text[256];
    uint64_t now = MillisecondClock();
    // The state is read again, since the last batch may have finished the build after the first
    // line was logged.
    snprintf(text, sizeof text, "Search: the background indexer stopped %lu ms after the stop request%s",
             (unsigned long)(now - started),
             service->ticketIndexState.load() == kSearchIndexBuilding
                 ? " - the ticket index build is continued at the next start"
                 : "");
    LogSearchLine(text);
}
