// hv_duration_text.cpp - duration text and status buckets.
#include "agent/hv_duration_text.h"

#include <stdio.h>

#include "db/hv_support_store.h"

// Turns a count of seconds into short text and sorts a status id into one of three buckets from
// the store's cached status list; the two functions are independent and share no state.
void FormatDuration(char* out, size_t size, int64_t seconds)
{
    if (!out || size == 0) return;
    long s = seconds < 0 ? 0 : (long)seconds;
    // Smaller units are cut off, not rounded: 93600 gives "1d 2h" and 3599 gives "59m".
    if (s >= 86400)
        snprintf(out, size, "%ldd %ldh", s / 86400, (s % 86400) / 3600);
    else if (s >= 3600)
        snprintf(out, size, "%ldh %ldm", s / 3600, (s % 3600) / 60);
    else
        snprintf(out, size, "%ldm", s / 60);
}

int32_t StatusBucketOf(SupportStore* store, uint32_t statusId)
{
    if (!store) return kStatusBucketOpen;
    for (const StatusRowNode* row = store->statusList.first; row; row = row->next) {
        if (row->statusid != statusId) continue;
        int32_t code = row->code;
        if (code == 600 || code == 700 || code == 800 || code == 850) return kStatusBucketResolved;
        if (code == 400 || code == 500) return kStatusBucketPending;
        return kStatusBucketOpen;
    }
    return kStatusBucketOpen;
}
