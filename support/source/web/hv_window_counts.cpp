/*
 * hv_window_counts.cpp - counts per key in fixed windows that keep capped
 * keys. The table is scanned linearly: a few hundred entries normally, at
 * most its bound under a flood of capped keys, each compared by a 64-bit hash
 * before its text.
 */
#include "web/hv_window_counts.h"

#include <stdio.h>
#include <string.h>

namespace {

uint64_t HashKey(const char* key)
{
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (const unsigned char* p = (const unsigned char*)key; *p; ++p) h = (h ^ *p) * 1099511628211ull;
    return h;
}

}  // namespace

WindowCountTable::WindowCountTable(size_t initial, size_t bound, int32_t limit, int64_t windowSeconds)
    : initial_(initial), bound_(bound < initial ? initial : bound), limit_(limit), window_(windowSeconds)
{
    entries_.reserve(bound_);
}

WindowCountTable::Entry* WindowCountTable::Find(const char* key, uint64_t hash)
{
    for (Entry& e : entries_)
        if (e.hash == hash && e.key[0] && strcmp(e.key, key) == 0) return &e;
    return nullptr;
}

WindowCountTable::Entry* WindowCountTable::Place(int64_t now)
{
    Entry* oldestOpen = nullptr;    // the oldest uncapped window
    Entry* oldestCapped = nullptr;  // the oldest capped one
    for (Entry& e : entries_) {
        if (!e.key[0] || !Running(e, now)) return &e;
        Entry*& oldest = Capped(e, now) ? oldestCapped : oldestOpen;
        if (!oldest || e.windowStart < oldest->windowStart) oldest = &e;
    }
    if (entries_.size() < initial_ || (!oldestOpen && entries_.size() < bound_)) {
        entries_.push_back(Entry{});  // within the reserved bound: no allocation
        return &entries_.back();
    }
    return oldestOpen ? oldestOpen : oldestCapped;
}

int32_t WindowCountTable::Count(const char* given, int64_t now)
{
    char key[kKeyMax + 1];
    snprintf(key, sizeof key, "%s", given ? given : "");
    uint64_t hash = HashKey(key);
    Entry* entry = Find(key, hash);
    if (!entry) {
        entry = Place(now);
        entry->hash = hash;
        memcpy(entry->key, key, sizeof key);
        entry->count = 0;
        entry->windowStart = now;
    }
    /* A window start in the future is left as it is. */
    if (now - entry->windowStart > window_) {
        entry->count = 0;
        entry->windowStart = now;
    }
    if (entry->count < INT32_MAX) entry->count++;
    return entry->count;
}

void WindowCountTable::Clear()
{
    entries_.clear();
}
