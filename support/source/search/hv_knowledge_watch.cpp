// hv_knowledge_watch.cpp - the knowledge folder's watch and due rule.
#include "search/hv_knowledge_watch.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "knowledge/hv_knowledge_listing.h"
#include "search/hv_knowledge_index.h"
#include "search/hv_search_service.h"

namespace {

// Keeps one inotify descriptor on the knowledge folder and its direct subfolders, and works out
// how long the next scan may wait. The caller holds the descriptor in *watchFd, where a negative
// value means none. A change goes through NoteKnowledgeFolderChange, which stamps the times in the
// service's KnowledgeScanState and builds a new watch; KnowledgeScanDueIn later weighs those
// stamps against the other due times. Events are not read here: closing the descriptor drops them.
const uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                            IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

int WatchUnavailableLogged = 0;

bool AddFolderWatches(int fd, const char* folderPath)
{
    // Only the top folder's watch decides success. A subfolder that cannot be listed or watched is
    // passed over, and its changes wait for the periodic scan.
    if (inotify_add_watch(fd, folderPath, kWatchMask | IN_ONLYDIR) < 0) return false;
    DIR* dir = opendir(folderPath);
    if (!dir) return true;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::string sub = std::string(folderPath) + "/" + entry->d_name;
        struct stat st;
        if (lstat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        inotify_add_watch(fd, sub.c_str(), kWatchMask | IN_ONLYDIR | IN_DONT_FOLLOW);
    }
    closedir(dir);
    return true;
}

}  // namespace

void WatchKnowledgeFolder(SearchService* service, int* watchFd)
{
    (void)service;
    if (*watchFd >= 0) return;
    const char* folderPath = nullptr;
    if (!GetKnowledgeFolderPath(&folderPath)) return;
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0 && !AddFolderWatches(fd, folderPath)) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        if (!WatchUnavailableLogged) {
            WatchUnavailableLogged = 1;
            KnowledgeLine(false, "Search: the knowledge folder cannot be watched for changes - it is read every %d s",
                          (int)(kKnowledgePeriodicMs / 1000));
        }
        return;
    }
    *watchFd = fd;
}

void NoteKnowledgeFolderChange(SearchService* service, int* watchFd, uint64_t now)
{
    KnowledgeScanState* record = &service->knowledgeScan;
    // Set only from zero, so a run of changes keeps its first time and the longest wait counts
    // from there.
    if (record->firstChange == 0) record->firstChange = now;
    record->lastChange = now;
    // Re-armed from scratch, so subfolders made since are watched as well
    // (an overflowed queue counts as a change like any other).
    if (*watchFd >= 0) close(*watchFd);
    *watchFd = -1;
    WatchKnowledgeFolder(service, watchFd);
}

uint64_t KnowledgeScanDueIn(SearchService* service, int wantsMore, uint64_t now)
{
    if (service->knowledgeFileIndexState.load() == kKnowledgeIndexUnavailable) return UINT64_MAX;
    const KnowledgeScanState* record = &service->knowledgeScan;
    auto until = [now](uint64_t at) { return at > now ? at - now : 0; };
    // A set nextDue overrides everything below, even a first scan or wantsMore.
    if (record->nextDue != 0) return until(record->nextDue);
    if (wantsMore || !record->scannedOnce) return 0;
    uint64_t due = until(record->scanStart + kKnowledgePeriodicMs);
    if (record->lastChange != 0) {
        // With a first change at 10000 and the last at 39000, the quiet rule gives 41000 but the
        // longest wait caps it at 40000.
        due = std::min(due, until(record->lastChange + kKnowledgeQuietMs));
        due = std::min(due, until(record->firstChange + kKnowledgeLongestWaitMs));
    }
    if (record->retryAt != 0) due = std::min(due, until(record->retryAt));
    return due;
}
