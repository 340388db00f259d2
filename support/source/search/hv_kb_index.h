// hv_kb_index.h - the knowledge-base index "hvkbindex": one document per
// article, its opening at start with the check against the database, the
// indexing of one saved article, the build from the database, and the proof
// at stop that the index still holds every article as stored (per-article
// fingerprints), which alone lets the next start trust the index.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>

#include "db/hv_row_types.h"
#include "search/hv_index_repository.h"
#include "search/hv_mark_files.h"
#include "store/hv_kb_index_link.h"

class SupportStore;
struct SearchService;

// What the background resync is to do: 0 nothing, 1 build the index, 2 check
// it, each as soon as the articles can be read.
extern std::atomic<int32_t> KbBackgroundTask;
extern std::atomic<int32_t> KbResyncFailures;

struct KbTextView {
    const char* data;
    size_t length;
};

// 64-bit FNV-1a over each text followed by its length (8 bytes, little
// endian), then one byte: bit 0 internal, bit 1 hidden.
uint64_t ComputeKbFingerprint(KbTextView title, KbTextView summary, KbTextView tags, KbTextView content, int isinternal,
                              int ishidden);
uint64_t KBArticleRowFingerprint(const KBArticleRow& row);
// count, highest id, and the sums of lastupdated and kbid x lastupdated
// (modulo 2^64) of the rows.
KBSyncMark ComputeKbSyncMark(const KBArticleRowList& rows);

// Title, summary, tags and content, the non-empty ones joined by one blank;
// " " when all are empty.
std::string KbDocumentText(KbTextView title, KbTextView summary, KbTextView tags, KbTextView content);

// The knowledge-base step of the service's start.
void OpenKbIndex(SearchService* service, SupportStore* store, SearchStatusMonitor monitor);
// Writes one saved article (IndexKBArticleTarget points here): 0 written,
// 1 not (the index is then marked stale or for a rebuild).
int IndexKBArticleInIndex(SearchService* service, const KBArticleDoc* doc);
// Fills the freshly created index at folder from the rows; the caller holds
// the knowledge-base lock's write side. Documents added, or -1 when writing
// failed as a whole; *failed is set when any document failed.
int BuildKBIndexFromDB(const char* folder, const KBArticleRowList& rows, int* failed);
// The stop step's comparison: writes "hvkbsync" when every article is in the
// index as stored, deletes it otherwise.
void CompareKbIndexAtStop(SearchService* service, SupportStore* store);
