// hv_index_repository.h - what the three index folders share: the field sets an
// environment is prepared with, the one step through which document text enters
// any index, opening with a recovery check or creating anew, the rebuild
// request files and the document numbers.
//
// An index folder holds one engine database ("iamglass" marks it) and the
// search layer's own files beside the engine's: "hvhwm", "hvkbsync",
// "hvrebuild", "hvaikheld", "hvaktext/". Creating anew removes the whole folder
// first, so none of them survives a rebuild.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>

#include "search/hv_search_engine.h"

#define HV_INDEX_MEMORY_BYTES    67108864ull
#define HV_REBUILD_REQUEST_FILE  "hvrebuild"
#define HV_REBUILD_BESIDE_PREFIX "hvrebuild-"

extern const char* const kTicketForwardFields[HV_FORWARD_FIELDS];
extern const char* const kTicketReverseFields[HV_REVERSE_FIELDS];
extern const char* const kKnowledgeFileForwardFields[HV_FORWARD_FIELDS];
extern const char* const kKnowledgeFileReverseFields[HV_REVERSE_FIELDS];

void ConfigureIndexEnvironment(SearchIndexEnvironment* environment, const char* const forward[HV_FORWARD_FIELDS],
                               uint64_t memoryBytes, const char* const reverse[HV_REVERSE_FIELDS]);
void ConfigureTicketIndexEnvironment(SearchIndexEnvironment* environment, uint64_t memoryBytes);

// Serialises every document addition of the process, whatever index or thread.
std::mutex& DocumentAdditionMutex();

// Repairs text (NUL and bytes that begin no well-formed UTF-8 sequence become
// spaces), folds it when it is not plain ASCII, spaces its CJK runs and adds it
// with the metadata under the addition mutex. 0, or -1 with *error.
int AddIndexText(SearchIndexEnvironment* environment, const std::string& text, const IndexMetadataPair* pairs,
                 int pairCount, SearchEngineError* error);
// The repair step alone: the text as it would be handed to folding.
std::string RepairIndexText(const std::string& text);

struct RepositoryOpenReport {
    int rebuildRequested = 0;
    int checked = 0;
    int diskIndexCount = 0;
    int64_t highestIndexedDocument = 0;
    int droppedDocuments = 0;  // the engine returns to its last commit by itself: always 0
    int recoveryFailed = 0;
    int closeFailed = 0;
    int created = 0;
    int besideRequestFound = 0;
    int besideRequestNotDeleted = 0;
    int forcedRebuild = 0;
    std::string message;
};

// The status monitor handed to every environment: prints storage failures
// ("Search index error in <folder>: <text>"); other codes are ignored.
void SearchIndexStatusMonitor(int code, const char* path, const char* text);

// Whether path holds an index (its "iamglass" is a regular file).
bool RepositoryExists(const char* path);

// Opens the index at path for writing after the recovery check, or creates it
// anew when there is none, a rebuild request is present, forceCreate is set or
// the check fails. 1 created, 0 opened, -1 failed (report->message, *error).
int OpenOrCreateRepository(SearchIndexEnvironment* environment, const char* path, SearchStatusMonitor monitor,
                           RepositoryOpenReport* report, bool forceCreate, SearchEngineError* error);
// Checks the structure of the closed index's posting lists, then opens it
// for writing and closes it again: an index that was not closed cleanly
// returns to its last commit. False (with the text in the report) when the
// posting lists are damaged or it cannot be opened or closed.
bool RecoverRepository(const char* path, RepositoryOpenReport* report);

// Codes: 1 request inside the folder, 2 beside it, 3 no such folder, 0 none
// written. True for every code but 0.
bool RequestRepositoryRebuild(const char* path, int* code);
bool HasInnerRebuildRequest(const char* path);
bool HasBesideRebuildRequest(const char* path);
// "<parent>/hvrebuild-<folder name>" for the index folder path.
std::string BesideRebuildRequestPath(const char* path);

// Ticket documents: "a" requester and other messages, "s" agent reply (200),
// "n" internal note (300), "l" system message (400), then the message id.
std::string TicketDocno(int messageType, uint64_t messageId);
// The message id of a ticket docno; false when it is not one.
bool MessageIdFromTicketDocno(const std::string& docno, uint64_t* messageId);
