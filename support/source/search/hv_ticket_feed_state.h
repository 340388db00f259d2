// hv_ticket_feed_state.h - the record the background ticket feed works from:
// where it reads next, which messages may already be in the index, its batch
// sizes and its failure bookkeeping. The ticket index opening fills it at
// start; afterwards only the indexer thread uses it.
#pragma once

#include <stdint.h>

#include <deque>
#include <map>
#include <set>
#include <string>

#include "search/hv_index_repository.h"
#include "search/hv_mark_files.h"

// Message ids (from, to] read above the newest id at start, not yet confirmed.
struct PendingRange {
    uint64_t from = 0;
    uint64_t to = 0;
    uint64_t toqid = 0;
    uint64_t toadddate = 0;
    uint64_t started = 0;  // MillisecondClock when queued
    uint64_t touched = 0;  // when queued or last extended
};

struct TicketFeedState {
    std::string indexPath;
    TicketIndexMark mark;
    uint64_t readPosition = 0;
    // Messages up to this id may already be in the index; all ones = any.
    uint64_t presenceBound = 0;
    uint64_t newestAtStart = 0;
    uint64_t writeInProgress = 0;
    int caughtUp = 0;
    int recheck = 0;
    std::deque<PendingRange> pendingRanges;
    int MaxReadBatch = 200;
    int ReadByteBudget = 0;
    int ReadBatch = 200;
    int PassDocsBuilt = 2000;
    int PassDocsCap = 0;
    int PassBytes = 16777216;
    uint64_t ConfirmAfterMs = 30000;
    uint64_t MergeWindowMs = 1000;
    uint64_t WriteMemory = 67108864;
    SearchStatusMonitor statusMonitor = nullptr;
    int ReadFailureLimit = 5;
    // An index found damaged is made anew at most this many times in a run;
    // damage that keeps coming back is left to the next start's rebuild.
    int DamageRecreateLimit = 3;
    int damageRecreates = 0;
    std::set<uint64_t> skippedMessages;
    std::map<uint64_t, int> readFailures;
};
