// hv_search_engine.h - the one door to the full-text engine (Xapian): configure,
// create or open an index folder, add a prepared text, delete and find by a
// reverse field, read forward fields, query the top N, commit and close. The
// engine's exceptions stop here and come back as a SearchEngineError; nothing
// outside this file and its .cpp sees an engine type.
//
// Forward fields are value slots 0-5 in the configured order; reverse fields
// are boolean terms, one prefix per field ("Q" docno, "XK" kbid, "XF" fkey).
// An object belongs to one thread at a time (the index's readers-writers lock
// sees to that); every search opens its own SearchIndexReader.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#define HV_FORWARD_FIELDS 6
#define HV_REVERSE_FIELDS 2
// Longer tokens are not indexed: the engine refuses a whole document with a
// term over 245 bytes.
#define HV_MAX_TERM_BYTES 240

enum SearchEngineErrorKind {
    kEngineErrorNone = 0,
    kEngineErrorOther = 1,     // any other engine or memory failure
    kEngineErrorDatabase = 2,  // a storage failure
    kEngineErrorCorrupt = 3,   // the index files are damaged
    kEngineErrorOpening = 4,   // there is no index, or it cannot be opened
    // A document the index's own lists name is not in it: the files are
    // damaged as surely as with kEngineErrorCorrupt.
    kEngineErrorDocumentMissing = 5,
    // The index's structure could not be checked: no verdict either way.
    kEngineErrorNotChecked = 6,
};

// The engine's exception, as text.
struct SearchEngineError {
    std::string text;
    int kind = kEngineErrorNone;
};

// Whether the failure says the index files are damaged (a rebuild is the
// only cure), as opposed to a failure of the moment.
bool IsIndexDamage(const SearchEngineError& error);

// Walks every page of the posting-list table of the closed index at path
// (the table every search and lookup reads: posting lists, document lengths,
// values) and checks its structure, with the engine's own checker run as a
// program of its own: 0 sound; -1 with kEngineErrorCorrupt when the checker
// says it is damaged (an error exit whose last line is its DatabaseCorruptError
// or DatabaseError verdict) or crashed reading it; -1 with
// kEngineErrorNotChecked, the text saying why, when there is no verdict: no
// checker, it could not be started or loaded, it could not open the table
// (DatabaseOpeningError) or ended with any other line or none, it was ended by
// another process's signal (a stop of the whole service, an OOM kill), by its
// time limit or by the service's stop request. The engine trusts what it reads
// from that table: damage there can make a search find nothing, name
// documents that are not there, or read outside a page.
int CheckIndexStructure(const char* path, SearchEngineError* error);

// One check may take HV_INDEX_CHECK_LIMIT_MS: the checker reads the whole
// posting-list table, a few gigabytes for millions of documents, at cold-disk
// speed. The checks of one start together take at most
// HV_INDEX_CHECKS_TOTAL_MS. A test build may lower the first with
// HV_TEST_INDEX_CHECK_MS (the total is then one and a half times it).
#define HV_INDEX_CHECK_LIMIT_MS  600000u
#define HV_INDEX_CHECKS_TOTAL_MS 900000u

// The checks from now until EndIndexCheckTime share the total time.
void BeginIndexCheckTime(void);
void EndIndexCheckTime(void);

// Asked while a checker runs and before one starts: non-zero when the
// service was asked to stop (the checker is then ended and its index left
// unchecked). None by default.
typedef int (*IndexCheckStopTest)(void);
void SetIndexCheckStopTest(IndexCheckStopTest test);
int IndexCheckStopRequested(void);

// Told of storage failures while adding or committing: code 2, the index
// folder and the failure text.
typedef void (*SearchStatusMonitor)(int code, const char* path, const char* text);

// Told the result count of every query a reader runs (a test counts the
// passes of a search with it); none by default.
typedef void (*SearchQueryObserver)(int maxResults);
void SetSearchQueryObserver(SearchQueryObserver observer);

struct IndexMetadataPair {
    const char* key;
    std::string value;
};

struct SearchEngineHit {
    uint32_t document;
    double score;
};

class SearchIndexEnvironment {
public:
    SearchIndexEnvironment();
    ~SearchIndexEnvironment();  // closes; a failure there is lost, so callers Close() themselves
    SearchIndexEnvironment(const SearchIndexEnvironment&) = delete;
    SearchIndexEnvironment& operator=(const SearchIndexEnvironment&) = delete;

    // The engine flushes by itself every 10,000 additions and at each Commit;
    // the memory figure is kept for callers but binds nothing.
    void Configure(const char* const forward[HV_FORWARD_FIELDS], uint64_t memoryBytes,
                   const char* const reverse[HV_REVERSE_FIELDS]);
    void SetStatusMonitor(SearchStatusMonitor monitor);

    // A new index in path, which must not hold one.
    int Create(const char* path, SearchEngineError* error);
    // The existing index in path, for writing.
    int Open(const char* path, SearchEngineError* error);
    bool IsOpen() const;
    const std::string& IndexPath() const;

    // Adds text that is already repaired, folded and CJK-spaced (AddIndexText):
    // tokens as the query side splits them, English stems, positions kept.
    int AddPreparedText(const std::string& text, const IndexMetadataPair* pairs, int pairCount,
                        SearchEngineError* error);
    int DeleteByTerm(const char* field, const std::string& value, SearchEngineError* error);
    int FindByTerm(const char* field, const std::string& value, std::vector<uint32_t>* documents,
                   SearchEngineError* error);
    int ReadValue(uint32_t document, const char* field, std::string* value, SearchEngineError* error);
    uint32_t DocumentCount() const;
    uint32_t LastDocument() const;

    // Makes every addition and deletion so far durable.
    int Commit(SearchEngineError* error);
    // Commits and closes.
    int Close(SearchEngineError* error);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class SearchIndexReader {
public:
    SearchIndexReader();
    ~SearchIndexReader();
    SearchIndexReader(const SearchIndexReader&) = delete;
    SearchIndexReader& operator=(const SearchIndexReader&) = delete;

    int Open(const char* path, const char* const forward[HV_FORWARD_FIELDS], SearchEngineError* error);
    // Moves an open reader to the index's latest committed state.
    int Refresh(SearchEngineError* error);
    // query is BuildSearchQuery's form: "#combine( ... )" with "#1( ... )"
    // inside; ranked by the Dirichlet query likelihood (mu 2500,
    // hv_dirichlet_weight.h), best first; every hit's score is above 0.
    int RunQuery(const std::string& query, int maxResults, std::vector<SearchEngineHit>* hits,
                 SearchEngineError* error);
    int FindByTerm(const char* field, const std::string& value, std::vector<uint32_t>* documents,
                   SearchEngineError* error);
    int ReadValue(uint32_t document, const char* field, std::string* value, SearchEngineError* error);
    // Several forward fields of a document RunQuery returned, in one fetch;
    // a document the results name and the index lacks fails with
    // kEngineErrorDocumentMissing.
    int ReadHitValues(uint32_t document, const char* const fields[], int count, std::string values[],
                      SearchEngineError* error);
    uint32_t DocumentCount() const;
    void Close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
