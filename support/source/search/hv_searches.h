// hv_searches.h - the ticket, knowledge-base and passage searches and their hit lists.
// A search turns the user's words into an engine query, runs it on its own
// reader of the index under the index's read lock, maps documents back to
// tickets or articles (best document first, one hit each) and never throws:
// an index that is not ready, an empty query or a failure give no hits.
#pragma once

#include <stdint.h>

#include "core/hv_text_buffer.h"
#include "db/hv_param_list.h"

struct SearchService;

struct SearchHit {
    uint64_t id;   // qid for tickets, kbid for articles
    double score;  // the engine's score of the best document (higher is better)
    SearchHit* previous;
    SearchHit* next;
};

// Owned by the caller; every search clears it first.
struct SearchHitList : RowList<SearchHit> {
    SearchHitList() { InitRowList<SearchHit>(this); }
    ~SearchHitList() { Clear(); }
    SearchHitList(const SearchHitList&) = delete;
    SearchHitList& operator=(const SearchHitList&) = delete;
    // Frees every node and the index cache; the list can be reused at once.
    void Clear();
    // Appends a hit; false when no node could be allocated.
    bool Add(uint64_t id, double score);
};

#define HV_SEARCH_MAX_TICKET_HITS    1000
#define HV_SEARCH_MAX_ENGINE_RESULTS 20000

// Tickets whose messages match, at most min(maxHits, 1000); the number of hits,
// or -1 when the engine failed (a caller tells that from finding nothing). A
// failure that shows the index damaged turns it to building and has it made
// anew (ReportTicketIndexDamage).
int SearchTickets(SearchService* service, const char* query, int maxHits, SearchHitList* hits);
// Articles that match, never hidden ones, internal ones only when asked.
int SearchKB(SearchService* service, const char* query, int includeInternal, int maxHits, SearchHitList* hits);

// One passage of a knowledge file: its name key, section number, score, the
// section's title line (its display name) and the passage text.
struct PassageHit {
    char fkey[17];
    int32_t ord;
    double score;
    TextBuffer name;
    TextBuffer text;
    PassageHit* previous;
    PassageHit* next;
};
struct PassageHitList : RowList<PassageHit> {
    PassageHitList() { InitRowList<PassageHit>(this); }
    ~PassageHitList() { Clear(); }
    PassageHitList(const PassageHitList&) = delete;
    PassageHitList& operator=(const PassageHitList&) = delete;
    void Clear();
};
#define HV_SEARCH_DOCS_RESULTS  64
#define HV_SEARCH_DOCS_PASSAGES 16
// Knowledge-file passages for AI drafting: at most 16 out of 64 results,
// each read back from the cache and dropped when its checksum no longer
// matches. The number of passages.
int SearchDocs(SearchService* service, const char* query, PassageHitList* hits);
