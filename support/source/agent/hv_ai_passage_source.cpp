// hv_ai_passage_source.cpp - SearchDocs as the drafts' passage search.
#include "agent/hv_ai_passage_source.h"

#include "search/hv_searches.h"

// Adapts the document search to the drafts' passage search: each hit of the linked list is copied,
// in list order, into strings of its own, and a failed search ends like an empty one, with hits
// cleared and 0 returned.
int SearchDocsForGrounding(SearchService* service, const char* query, std::vector<GroundingPassage>* hits)
{
    hits->clear();
    PassageHitList list;
    if (SearchDocs(service, query, &list) <= 0) return 0;
    for (PassageHit* hit = list.first; hit; hit = hit->next) {
        GroundingPassage passage;
        passage.fkey = hit->fkey;
        passage.name.assign(hit->name.CStr(), (size_t)hit->name.Length());
        passage.text.assign(hit->text.CStr(), (size_t)hit->text.Length());
        hits->push_back(std::move(passage));
    }
    return (int)hits->size();
}

void InstallGroundingPassageSearch()
{
    SetGroundingPassageSearch(&SearchDocsForGrounding);
}
