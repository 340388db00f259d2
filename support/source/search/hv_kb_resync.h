// hv_kb_resync.h - the indexer's knowledge-base step: when the opening at
// start could not read the articles, check the index against them (task 2) or
// build it anew (task 1) as soon as they can be read.
#pragma once

class hv_search_feedhost;

// One step; returns at once while there is nothing to do.
void ResyncKbIndex(hv_search_feedhost* host);
