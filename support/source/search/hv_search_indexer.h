// hv_search_indexer.h - what the background indexer's worker makes of each
// ticket pass: its lines, the back-off after a failed write, the failure
// count, the stop report and the build's progress line. The worker keeps this
// state for its life; the threads themselves are started through
// StartSearchIndexer (hv_search_service.h).
#pragma once

#include <stdint.h>

#include "search/hv_ticket_feed.h"

struct SearchService;

struct IndexerWorkerState {
    int watchFd = -1;  // the knowledge folder's watch
    int ticketWork = 1;
    uint64_t lastBatchEnd = 0;
    int failedAttempts = 0;
    int failureSentToLog = 0;
    uint64_t backoff = 0;       // ms after a failed index write; 0 after a good batch
    uint64_t lastProgress = 0;  // 0: no build seen yet
};

enum {
    kBatchGoOn = 0,
    kBatchNextPassNow = 1,  // the report was dropped
    kBatchLeave = 2,        // a stop came
};

// The recheck, skip, count, built and write-failure steps of a report (a
// write failure waits out its back-off on the stop event). kBatch*.
int ReportIndexerBatch(SearchService* service, const TicketFeedReport& report, int caughtUpBefore,
                       IndexerWorkerState* w);
// The failure run's lines: the 1st, 2nd and every 60th, and "working again".
void CountIndexerFailures(const TicketFeedReport& report, IndexerWorkerState* w);
// The line of a batch a stop ended.
void ReportIndexerStop(const TicketFeedReport& report, int interrupted);
// While the ticket index is built: a line a minute with the count so far.
void ReportIndexerProgress(SearchService* service, hv_search_start_db* db, IndexerWorkerState* w);
