// hv_knowledge_scan.h - the knowledge-folder scan: the indexer's tick decides
// whether a scan is due (folder changes, the five-minute scan, a retry after a
// busy file, the hold after a failure) and runs it; a scan lists the folder,
// reads and cuts only what changed, keeps the text under 64 MiB, limits one
// run's batch, commits it and brings the register rows in line.
#pragma once

#include <stdint.h>

#include <string>

#include "search/hv_held_chunk_state.h"
#include "search/hv_knowledge_watch.h"

class hv_search_feedhost;
struct SearchService;

// One call per indexer pass; *watchFd is the folder watch (-1 none).
void KnowledgeScanTick(hv_search_feedhost* host, int* watchFd);
// 0 completed, 1 the batch limit left files for another run, -1 failed or stopped.
int ScanKnowledgeFolder(hv_search_feedhost* host);

void LogKnowledgeFileNotIndexed(KnowledgeScanState* record, const char* name, const char* reason);
void LogKnowledgeFileBusy(KnowledgeScanState* record, const std::string& key, const char* name);
uint64_t CachedTextSize(KnowledgeScanState* record, const char* indexFolder, const std::string& key);
