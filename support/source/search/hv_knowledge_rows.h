// hv_knowledge_rows.h - the knowledge-file register rows (helvn_s_aiknowfile):
// loaded once per process, written only when a row changed or was last
// written 240 seconds ago or more, deleted for files that are gone. They show
// the administrator what became of each file and let a restart tell whether a
// file changed while the service was stopped.
#pragma once

#include <stdint.h>

#include <map>
#include <set>
#include <string>

#include "search/hv_held_chunk_state.h"

class SupportStore;
struct SearchService;

// KnowledgeFileStatus
enum {
    kKnowledgeFileIndexed = 0,
    kKnowledgeFileWaiting = 1,
    kKnowledgeFileLater = 2,
    kKnowledgeFileRefused = 3,
    kKnowledgeFileReplaced = 4,
};

enum {
    kKnowledgeNoteMax = 600,
    kKnowledgeRowRefreshSeconds = 240,
};

// The text, or its first 600 bytes when longer.
std::string CutStatusNote(const std::string& text);
// Every row by name key (a later fileid wins); rows read, or -1.
int LoadKnowledgeFileRows(SupportStore* store, std::map<std::string, KnowledgeRegisterRow>* out);
// True when the store recorded the row.
bool SaveKnowledgeFileRow(SupportStore* store, const std::string& key, const KnowledgeRegisterRow& row);
// Brings the table in line with a scan's results (nothing while the rows
// were not loaded; a stop ends it at once without a line).
void SyncKnowledgeFileRows(SearchService* service, SupportStore* store,
                           const std::map<std::string, KnowledgeRegisterRow>& newRows,
                           const std::set<std::string>& keysToKeep);
