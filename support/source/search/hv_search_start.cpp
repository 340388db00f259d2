// hv_search_start.cpp - the search service's start (lock file, then the
// ticket, knowledge-base and knowledge-file openings) and its stop step.
#include "search/hv_search_start.h"

#include <mutex>

#include "platform/hv_clock.h"
#include "search/hv_kb_index.h"
#include "search/hv_knowledge_index.h"
#include "search/hv_ticket_index_start.h"

int StartSearchService(SearchService* service, SupportStore* store)
{
    std::lock_guard<std::mutex> guard(service->lock);
    uint64_t started = MillisecondClock();
    service->ticketIndexState.exchange(kSearchIndexUnavailable);
    service->kbIndexState.exchange(kSearchIndexUnavailable);
    service->knowledgeFileIndexState.exchange(kSearchIndexUnavailable);
    // Saved articles reach this process's knowledge-base index from now on.
    IndexKBArticleTarget.store(&IndexKBArticleInIndex);

    if (TakeSearchLock(service) == 1) {
        service->startDuration = (uint32_t)(MillisecondClock() - started);
        return 1;
    }
    // A stop asked for during the openings ends the start: the openings not
    // yet made are left, their indexes unavailable for the rest of the run.
    BeginIndexCheckTime();
    OpenTicketIndex(service, store, &SearchIndexStatusMonitor);
    // The knowledge-base opening reads the state the ticket opening left.
    if (!IndexCheckStopRequested()) OpenKbIndex(service, store, &SearchIndexStatusMonitor);
    if (!IndexCheckStopRequested()) OpenKnowledgeFileIndex(service, &SearchIndexStatusMonitor);
    EndIndexCheckTime();

    service->startDuration = (uint32_t)(MillisecondClock() - started);
    bool open = service->ticketIndexState.load() != 0 || service->kbIndexState.load() != 0 ||
                service->knowledgeFileIndexState.load() != 0;
    return open ? 0 : 1;
}

void ShutdownSearchIndexes(SearchService* service, SupportStore* store)
{
    StopSearchIndexer(service);
    if (service->kbIndexState.load() != 0) CompareKbIndexAtStop(service, store);
}
