// hv_knowledge_index.h - the knowledge-file index "hvaiindex": its opening at
// start, the section documents a knowledge file becomes, and the crash-safe
// commit of one scan's batch (held record written with the batch's keys
// pending before the index is touched, and with the result afterwards).
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "knowledge/hv_knowledge_listing.h"
#include "knowledge/hv_knowledge_sections.h"
#include "search/hv_held_chunk_state.h"
#include "search/hv_search_engine.h"

struct SearchService;

enum {
    kKnowledgeBatchDocuments = 2000,
    kKnowledgeBatchBytes = 16777216,
};

// One index document per section.
struct KnowledgeSectionDoc {
    std::string key;
    int32_t ordinal = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    std::string checksum;
    std::string searchText;
};

struct KnowledgeBatch {
    std::vector<std::string> keysToClear;
    std::map<std::string, std::string> newTexts;
    std::vector<KnowledgeSectionDoc> documents;
    std::map<std::string, HeldFileEntry> newEntries;
    std::map<std::string, uint64_t> newTextSizes;
    uint64_t bytes = 0;
};

// A line of the knowledge-file index: standard output, and the log when toLog.
void KnowledgeLine(bool toLog, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The third opening of the service's start; leaves its outcome in the
// knowledge-file state word and the service's record.
void OpenKnowledgeFileIndex(SearchService* service, SearchStatusMonitor monitor);

// The file-name words of a relative name: no extension, letters, digits and
// bytes from 0x80 kept, every other run one space.
std::string KnowledgeFileNameWords(const char* relative);
// Appends one document per section and builds the file's cache text.
void BuildSectionDocuments(const std::string& key, const KnowledgeFileItem& entry,
                           const std::vector<KnowledgeSectionText>& sections, std::string* cacheText,
                           std::vector<KnowledgeSectionDoc>* documents);

// Clears the keys' documents and adds the new ones in one commit. Documents
// added, or -1 with *error when the engine failed (nothing of it committed).
int UpdateKnowledgeIndex(SearchService* service, const char* indexFolder, const std::vector<std::string>& keysToClear,
                         const std::vector<KnowledgeSectionDoc>& documents, int* removed, int* notAdded,
                         int* notRemoved, int* handled, SearchEngineError* error);

// True when the batch is in the index and recorded.
bool CommitKnowledgeBatch(SearchService* service, const char* indexFolder, const KnowledgeBatch& batch);

// The back-off step after a failure: 60 s, doubled, at most 300 s.
void ScheduleKnowledgeRetry(KnowledgeScanState* state, uint64_t now);

// Tests only: called between the write-ahead record and the index write.
typedef void (*KnowledgeCommitHook)(int stage);
void SetKnowledgeCommitHook(KnowledgeCommitHook hook);
