// search/ - full-text search over the store: the search service and its indexes.
//
// hv_search_service.cpp - start and stop of the search service. The lock file is
// taken for real (flock, non-blocking: a dead holder releases it); the ticket,
// knowledge-base and knowledge-file indexes report "unavailable" until the index
// engine joins this subsystem.
#include "search/hv_search_service.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/hv_data_folder.h"
#include "core/hv_log.h"
#include "search/hv_index_repository.h"

namespace {

void SinkLine(const char* text)
{
    WriteLogSinkLine(text);
}

// Opens and locks <data>/hvsearch.lock; 0 held, 1 held by another process, -1 error.
int TakeLockFile(SearchService* service)
{
    char data[HV_DATA_FOLDER_SIZE];
    GetDataFolder(data);
    if (!data[0]) return -1;
    char path[HV_DATA_FOLDER_SIZE + 32];
    snprintf(path, sizeof path, "%s/%s", data, HV_SEARCH_LOCK_FILE);
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int busy = errno == EWOULDBLOCK;
        close(fd);
        return busy ? 1 : -1;
    }
    service->lockFd = fd;
    return 0;
}

}  // namespace

void InitSearchService(SearchService* service)
{
    DocumentAdditionMutex();  // exists before any thread can add a document
    service->knowledgeFileIndexState.store(kKnowledgeIndexUnavailable);
    service->ticketIndexOpen.store(0);
    service->kbIndexOpen.store(0);
    service->lockFd = -1;
    service->lockRefused = 0;
    service->indexerRunning = 0;
}

int StartSearchService(SearchService* service, SupportStore* store)
{
    (void)store;
    std::lock_guard<std::mutex> guard(service->lock);
    if (service->lockFd < 0) {
        int r = TakeLockFile(service);
        if (r == 1) {
            service->lockRefused = 1;
            SinkLine("Search: another helvnd process holds " HV_SEARCH_LOCK_FILE
                     " - full-text search is off in this process");
            return 1;
        }
        if (r < 0) {
            char line[160];
            snprintf(line, sizeof line, "Search: " HV_SEARCH_LOCK_FILE " could not be opened (error %d: %s)", errno,
                     strerror(errno));
            SinkLine(line);
            return 1;
        }
    }
    // No index engine yet: every index stays unavailable.
    service->ticketIndexOpen.store(0);
    service->kbIndexOpen.store(0);
    service->knowledgeFileIndexState.store(kKnowledgeIndexUnavailable);
    return 1;
}

int StartSearchIndexer(SearchService* service, ServiceConfig* config)
{
    (void)config;
    if (service->indexerRunning) return 0;
    // Nothing is open, so no index needs work.
    return 1;
}

void StopSearchIndexer(SearchService* service)
{
    if (!service->indexerRunning) return;
    service->indexerRunning = 0;
}

void ShutdownSearchIndexes(SearchService* service, SupportStore* store)
{
    (void)store;
    StopSearchIndexer(service);
    service->ticketIndexOpen.store(0);
    service->kbIndexOpen.store(0);
    service->knowledgeFileIndexState.store(kKnowledgeIndexUnavailable);
}

void DestroySearchService(SearchService* service)
{
    StopSearchIndexer(service);
    std::lock_guard<std::mutex> guard(service->lock);
    if (service->lockFd >= 0) {
        close(service->lockFd);
        service->lockFd = -1;
    }
}
