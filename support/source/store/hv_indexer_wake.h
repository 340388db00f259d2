// hv_indexer_wake.h - waking the search indexer after the store wrote text it
// should index.  Only a store that carries the search service (the service's
// main store) wakes it; setting the event only shortens the indexer's wait.
#pragma once

#include "core/hv_wake_event.h"
#include "db/hv_support_store.h"

inline void WakeSearchIndexer(SupportStore* store)
{
    if (store && store->searchService && store->indexerWakeEvent) store->indexerWakeEvent->Set();
}
