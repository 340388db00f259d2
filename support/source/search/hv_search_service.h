// hv_search_service.h - the process's full-text search object: its start and
// stop as the run sequence sees them. The three state words are written
// atomically and read by request threads, the mail worker and the indexer.
//
// The single-instance lock file "hvsearch.lock" in the data folder keeps a
// second service process off the indexes: when another process holds it,
// search is off in this process. The indexes themselves are not built yet, so
// every state stays "unavailable" and no indexer starts.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "core/hv_wake_event.h"
#include "search/hv_readers_writers_lock.h"
#include "store/hv_kb_index_link.h"

class SupportStore;
struct ServiceConfig;

enum {
    kKnowledgeIndexUnavailable = 0,
    kKnowledgeIndexFilling = 1,
    kKnowledgeIndexReady = 2,
};

#define HV_SEARCH_LOCK_FILE "hvsearch.lock"

struct SearchService {
    std::atomic<int32_t> knowledgeFileIndexState{0};
    std::atomic<int32_t> ticketIndexOpen{0};
    std::atomic<int32_t> kbIndexOpen{0};
    // The knowledge-base index may not hold every article as stored; the
    // store sets it too (the word is process-wide, as this object is).
    std::atomic<int32_t>& KbIndexStale = KbIndexStaleWord;
    int lockFd = -1;      // the held lock file, or -1
    int lockRefused = 0;  // another process holds the lock
    int indexerRunning = 0;
    std::mutex lock;
    // One per index: searches read, every write and rebuild writes.
    ReadersWritersLock ticketLock;
    ReadersWritersLock kbLock;
    ReadersWritersLock knowledgeFileLock;
    // Wakes the background indexer when the ticket store wrote new text.  The
    // main store reaches it through SupportStore::indexerWakeEvent.
    AutoResetEvent indexerWake;
    void SetIndexerWakeEvent() { indexerWake.Set(); }
};

void InitSearchService(SearchService* service);
// Takes the lock file, opens the indexes and sets the state words. 0 when at
// least one index is open, 1 otherwise.
int StartSearchService(SearchService* service, SupportStore* store);
// Starts the background indexer when an index needs work: 0 started (or
// running), 1 not started.
int StartSearchIndexer(SearchService* service, ServiceConfig* config);
// Stops the indexer and waits for it; nothing when it never started.
void StopSearchIndexer(SearchService* service);
// The "search index shutdown" stop step: stops the indexer, writes the index
// records and closes the indexes.
void ShutdownSearchIndexes(SearchService* service, SupportStore* store);
// Stops the indexer, closes the lock file.
void DestroySearchService(SearchService* service);
