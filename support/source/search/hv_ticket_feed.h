// hv_ticket_feed.h - the ticket index feed: one pass reads the messages after
// the feed's read position, skips those the index already holds, adds the
// rest as documents and moves the progress record, so that a restart, a new
// index, unreadable messages and messages saved late are all handled by the
// same repeated pass.
#pragma once

#include <stdint.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "search/hv_feed_host.h"
#include "search/hv_ticket_feed_state.h"

#define HV_ALL_IDS 0xFFFFFFFFFFFFFFFFull

// What one pass did; the indexer turns it into lines and its next step.
struct TicketFeedReport {
    int messagesRead = 0;
    int documentsAdded = 0;
    int lateDocumentsAdded = 0;
    int documentsFailed = 0;
    int readFailed = 0;
    int presenceCheckFailed = 0;
    int writeFailed = 0;
    uint64_t failedFrom = 0;
    uint64_t failedTo = 0;
    std::string errorText;
    int endReached = 0;
    int caughtUp = 0;
    int built = 0;
    int markWritten = 0;
    int markWriteFailed = 0;
    std::string markWriteError;
    int stopped = 0;
    int moreWork = 0;
    int scanWriteFailed = 0;
    int stopEndedBatch = 0;
    uint64_t exclusiveMilliseconds = 0;
    int recheckOutcome = -1;
    uint64_t recheckNewest = 0;
    uint64_t recheckTop = 0;
    uint64_t recheckDifferingId = 0;
    int recreated = 0;
    int recreateFailed = 0;
    // The index was found damaged in this pass: the next pass makes it anew.
    int damageFound = 0;
    // This pass was to make anew an index found damaged (recreated or
    // recreateFailed says how that went).
    int damageRecreate = 0;
    std::vector<std::pair<uint64_t, int>> skipped;  // message id, failed reads
};

// One pass; returns the report's moreWork.
bool RunTicketIndexPass(TicketFeedState* state, hv_search_indexer_host* host, TicketFeedReport* report);
// Reads with the retry and skip rules: the number read or -1.
int ReadFeedMessages(TicketFeedState* state, hv_search_indexer_host* host, uint64_t afterId, int count,
                     std::vector<MessageDoc>* docs, TicketFeedReport* report);
// Halves the read size above the byte budget, grows it back below a quarter.
void AdaptReadBatch(TicketFeedState* state, const std::vector<MessageDoc>& docs);
