// hv_search_start.h - the search service's start and stop steps as the run
// sequence calls them: the lock file and the index openings in their order,
// and the knowledge-base proof at stop.
#pragma once

#include "search/hv_search_service.h"

class SupportStore;

// Takes the lock file, opens the ticket, knowledge-base and knowledge-file
// indexes in this order and sets the state words. 0 when at least one index is
// open (state 1 or 2), 1 otherwise.
int StartSearchService(SearchService* service, SupportStore* store);
// The stop step: stops the indexer, then proves the knowledge-base index
// against the database (its record is written or deleted).
void ShutdownSearchIndexes(SearchService* service, SupportStore* store);
