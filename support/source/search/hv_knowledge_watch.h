// hv_knowledge_watch.h - the knowledge folder's change watch (an inotify
// descriptor on the folder and each subfolder) and the scan's due rule, which
// the indexer's wait between passes uses as well as the scan's tick.
#pragma once

#include <stdint.h>

struct SearchService;

enum : uint64_t {
    kKnowledgeTextBudget = 67108864,
    kKnowledgePeriodicMs = 300000,
    kKnowledgeQuietMs = 2000,
    kKnowledgeLongestWaitMs = 30000,
    kKnowledgeBusyRetryMs = 5000,
};

// Arms the watch when *watchFd is -1; without one the periodic scan alone runs.
void WatchKnowledgeFolder(SearchService* service, int* watchFd);
// After the watch became readable: notes the change times and re-arms it so
// that new subfolders are watched too.
void NoteKnowledgeFolderChange(SearchService* service, int* watchFd, uint64_t now);
// Milliseconds until the next scan is due (0 now); UINT64_MAX when none can be.
uint64_t KnowledgeScanDueIn(SearchService* service, int wantsMore, uint64_t now);
