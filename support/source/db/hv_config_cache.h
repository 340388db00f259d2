// hv_config_cache.h - the configuration cache of a SupportStore: the lookups
// over the cached lists that are not store members, and the small text and time
// utilities the stores of every subsystem share.
//
// The cache itself (the 27 lists, LoadConfiguration, InitLists, ClearLists and
// the member lookups) is declared on SupportStore in hv_support_store.h; the
// list order and load statements are in hv_config_cache_lists.h.  Lookups return
// pointers into the cache that stay valid until the store's next ClearLists or
// LoadConfiguration; callers never free them.
#pragma once

#include <cstdint>

#include "db/hv_support_store.h"

// First cached row with the key, or null.  Inactive rows are found too.
DeptRow* FindCachedDepartment(SupportStore* store, uint32_t deptid);
SolverRow* FindCachedAgent(SupportStore* store, uint64_t sid);
SLALotRow* FindCachedSlaLot(SupportStore* store, uint32_t slalotid);

// Frees the rows of out, then appends a copy of every cached supervision row
// whose supervising agent (sid) is the given one, in cache order.
void CopyCachedRowsByOwner(SupportStore* store, SupervisionRowList* out, uint64_t sid);

// The load statement of cached list `index` (0..26): the table's SELECT with
// its suffix, replacing out's content.  False when index is out of range.
bool BuildCachedListSelect(int32_t index, TextBuffer* out);
// Number of cached lists (27) and the table name of one (null out of range).
int32_t CachedListCount();
const char* CachedListTableName(int32_t index);
// Rows held by cached list `index` of a store (-1 out of range).
int32_t CachedListRowCount(const SupportStore* store, int32_t index);

// ---- shared utilities ----

// Seconds since 1970-01-01 UTC.
int64_t CurrentUnixTime();
// Shortens text to at most maxBytes bytes (negative reads as 0) without
// cutting a UTF-8 sequence; where the bytes before the limit are not valid
// UTF-8 it cuts at exactly maxBytes.  0 unchanged, 1 cut, -1 the buffer failed.
int32_t TruncateTextAtUtf8Boundary(TextBuffer* text, int32_t maxBytes);
// dst becomes a copy of src with A-Z folded to a-z; every other byte, UTF-8
// sequences included, is copied unchanged.  On allocation failure dst is empty
// with its failed flag set.
void CopyTextLowerAscii(TextBuffer* dst, const TextBuffer* src);
