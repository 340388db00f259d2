/*
 * hv_window_counts.h - a table of counts per key in windows of a fixed
 * length, for the limits of the public doors. A count whose window begins
 * with its first event is "capped" once it reaches the limit; a capped key
 * must stay in the table while its window runs, or a flood of fresh keys
 * would push it out and let its holder start again.
 *
 * A key not in the table takes a free entry or one whose window has run out;
 * when none is left, the entry of the oldest uncapped window gives way. Only
 * when every entry is capped does the table grow, up to its bound, and only
 * beyond the bound does the oldest capped entry give way. The memory for the
 * bound is reserved at construction: nothing is allocated per count.
 *
 * Not locked: the owner holds its own lock around every call.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

class WindowCountTable {
public:
    enum {
        kKeyMax = 63
    };

    /* initial: the entries in use before the table may grow (it grows only
       while every entry is capped); bound: the most it ever holds. */
    WindowCountTable(size_t initial, size_t bound, int32_t limit, int64_t windowSeconds);

    /* Counts one more for the key (cut to 63 characters) at now; the new count.
       A window start in the future is left as it is. */
    int32_t Count(const char* key, int64_t now);
    /* Entries in use (not those free again). */
    size_t Size() const { return entries_.size(); }
    size_t Bound() const { return bound_; }
    void Clear();

private:
    struct Entry {
        uint64_t hash;  // of the key, compared first
        int64_t windowStart;
        int32_t count;
        char key[kKeyMax + 1];  // empty: free
    };
    bool Running(const Entry& e, int64_t now) const { return now - e.windowStart <= window_; }
    bool Capped(const Entry& e, int64_t now) const { return e.count >= limit_ && Running(e, now); }
    Entry* Find(const char* key, uint64_t hash);
    Entry* Place(int64_t now);

    std::vector<Entry> entries_;
    size_t initial_, bound_;
    int32_t limit_;
    int64_t window_;
};
