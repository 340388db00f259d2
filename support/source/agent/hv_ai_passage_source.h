// hv_ai_passage_source.h - feeds AI drafting the knowledge-file passages of
// the search layer: an adapter from SearchDocs to the grounding's passage
// search, installed at start-up.
#pragma once

#include <vector>

#include "agent/hv_ai_grounding.h"

// Passages for a query, best first (at most 16); their number.
int SearchDocsForGrounding(SearchService* service, const char* query, std::vector<GroundingPassage>* hits);
// Makes drafts ask SearchDocs for document passages.
void InstallGroundingPassageSearch();
