// hv_duration_text.h - the short duration text of the agent pages and the
// three-way status bucket (open, pending, resolved) of a status id.
#pragma once

#include <stddef.h>
#include <stdint.h>

class SupportStore;

enum StatusBucket : int32_t {
    kStatusBucketOpen = 0,
    kStatusBucketPending = 1,
    kStatusBucketResolved = 2,
};

// "%ldd %ldh" from a day on, "%ldh %ldm" from an hour on, else "%ldm"; a
// negative value reads as 0. Writes at most size bytes with the NUL.
void FormatDuration(char* out, size_t size, int64_t seconds);
// By the cached status's code: 600, 700, 800, 850 resolved; 400, 500 pending;
// any other code or an unknown status open.
int32_t StatusBucketOf(SupportStore* store, uint32_t statusId);
