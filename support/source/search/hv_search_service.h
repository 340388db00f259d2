// hv_search_service.h - the process's full-text search object: the lock file
// that keeps a second service process off the indexes, one state word and one
// readers-writers lock per index, the knowledge-base fingerprints and the
// ticket feed's record; its start, stop and the small routines every index
// opening shares (path check, repository opening with its lines, the
// missed-write report, the line writer).
//
// State words are written by exchange and read by plain atomic loads; a
// search tests the word before it takes the index's lock.
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "core/hv_wake_event.h"
#include "search/hv_held_chunk_state.h"
#include "search/hv_index_repository.h"
#include "search/hv_readers_writers_lock.h"
#include "search/hv_ticket_feed_state.h"
#include "store/hv_kb_index_link.h"
#include "store/hv_worker_frame.h"

class SupportStore;
struct ServiceConfig;

// One word per index: 0 unavailable (not opened in this process), 1 building
// (open, filled in the background), 2 ready; searches run only on 2.
typedef std::atomic<int32_t> SearchIndexState;

enum {
    kSearchIndexUnavailable = 0,
    kSearchIndexBuilding = 1,
    kSearchIndexReady = 2,
};
// The knowledge-file index's names for the same values.
enum {
    kKnowledgeIndexUnavailable = kSearchIndexUnavailable,
    kKnowledgeIndexFilling = kSearchIndexBuilding,
    kKnowledgeIndexReady = kSearchIndexReady,
};

#define HV_SEARCH_LOCK_FILE        "hvsearch.lock"
#define HV_TICKET_INDEX_FOLDER     "hvtindex"
#define HV_KB_INDEX_FOLDER         "hvkbindex"
#define HV_KNOWLEDGE_INDEX_FOLDER  "hvaiindex"
#define HV_INDEX_FOLDER_PATH_LIMIT 421
// Longest full index folder path: min(241 - 18, 229), 18 being the longest
// of the engine file names this limit was first drawn from.
#define HV_INDEX_PATH_LIMIT 223

struct SearchService {
    SearchIndexState knowledgeFileIndexState{0};
    ReadersWritersLock knowledgeFileLock;
    // The knowledge-file index's record, kept by the folder scan between runs.
    KnowledgeScanState knowledgeScan;
    SearchIndexState ticketIndexState{0};
    SearchIndexState kbIndexState{0};
    // The knowledge-base index may not hold every article as stored; the
    // store sets it too (the word is process-wide, as this object is).
    std::atomic<int32_t>& KbIndexStale = KbIndexStaleWord;
    // 1 while KbFingerprintMap covers every document of the index.
    int32_t KbFingerprintsValid = 0;
    std::map<uint64_t, uint64_t> KbFingerprintMap;  // kbid -> fingerprint of its document
    // One per index: searches read, every write and rebuild writes.
    ReadersWritersLock ticketLock;
    ReadersWritersLock kbLock;
    int lockFd = -1;       // the held lock file, or -1
    int lockRefused = 0;   // another process holds it
    std::string lockPath;  // unlinked by the holder before it lets go
    uint32_t startDuration = 0;
    ServiceConfig* indexerContext = nullptr;
    TicketFeedState ticketFeed;
    // Wakes the background indexer when the ticket store wrote new text.  The
    // main store reaches it through SupportStore::indexerWakeEvent.
    AutoResetEvent indexerWake;
    std::atomic<int32_t> stopFlag{0};
    // Set when a search or the feed found the ticket index damaged; the
    // indexer clears it when it has made the index anew.
    std::atomic<int32_t> ticketIndexDamaged{0};
    int32_t CatchingUp = 0;  // the ticket index was ready at start
    int32_t messagesAdded = 0;
    uint32_t lastRestartLine = 0;
    // The background indexer's supervisor and worker threads, its stop event
    // and its own store; the worker runs its passes as one long sweep.
    WorkerSupervisor indexer;
    std::mutex lock;  // start and destroy against each other

    void SetIndexerWakeEvent() { indexerWake.Set(); }
};

void InitSearchService(SearchService* service);
// Takes "hvsearch.lock" unless held already: 0 held, 1 another process holds
// it (logged), -1 it could not be opened (printed; search goes on without it).
int TakeSearchLock(SearchService* service);
// Starts the background indexer: 0 started (or running), 1 not started.
int StartSearchIndexer(SearchService* service, ServiceConfig* config);
// Stops the indexer and waits for it; nothing when it never started.
void StopSearchIndexer(SearchService* service);
// The indexer's stop test: the stop flag, or its stop event signalled.
int SearchIndexerStopRequested(SearchService* service);
// Stops the indexer, removes and closes the lock file, frees the records.
void DestroySearchService(SearchService* service);

// "<data folder>/<folder name>", or the bare name when the data folder is
// empty (the current directory).
std::string SearchIndexFolderPath(const char* folderName);
// The data folder as lines name it: the folder, else the current directory,
// else ".".
std::string SearchDataFolderForLines();

// False (with its logged line) when the index folder's full path is longer
// than the engine supports; the caller leaves the index at state 0.
bool CheckIndexPathLength(const char* folderPath, const char* kindName, const char* folderName);
// Prepares the environment with the field set, opens the repository after its
// recovery check or creates it, and prints what the opening found. 1 created
// (empty), 0 opened, -1 failed with *error (the caller reports it).
int OpenIndexRepository(SearchIndexEnvironment* environment, const char* folderPath, SearchStatusMonitor monitor,
                        bool forceRebuild, bool knowledgeFileFields, SearchEngineError* error);
// After a failed write: asks for a rebuild at the next start and says so;
// the line reaches the log only the first time per kind of index.
void ReportMissedIndexWrite(const char* folderPath, const char* kindName);
// A search or the feed found the ticket index damaged (IsIndexDamage): the
// first report in a run asks for a rebuild at the next start, in case the
// index cannot be made anew now, turns the index to building, so that
// searches say it is being rebuilt rather than find nothing, wakes the
// indexer, which makes it anew, and logs why.
void ReportTicketIndexDamage(SearchService* service, const std::string& text);
// Standard output and the log sink.
void LogSearchLine(const char* text);
// Standard output only.
void PrintSearchLine(const char* text);
// Standard output and the service log at WARN.
void WarnSearchLine(const char* text);
