// hv_social_failures.h - the social worker thread's memory of inbound
// messages that keep failing, so one bad message cannot hold its channel for
// ever: 64 entries per thread, lost when the thread ends. Kind 'm' names a
// message id, 'c' a conversation id.
#pragma once

#include <stdint.h>

struct IngestFailure {
    uint64_t key;  // 0: empty entry
    uint32_t chanid;
    int32_t state;  // 0 counting, 1 given up, 2 overlong id
    int32_t count;
    uint64_t stamp;
};

constexpr int32_t kIngestFailureLimit = 10;

// FNV-1a (64-bit) over the kind letter and the id; 1 in place of 0.
uint64_t IngestFailureKey(char kind, const char* id);
IngestFailure* FindIngestFailure(char kind, const char* id, uint32_t chanid);
// Finds or inserts (the first empty entry, else the oldest).
IngestFailure* GetIngestFailure(char kind, const char* id, uint32_t chanid);
void ClearIngestFailure(char kind, const char* id, uint32_t chanid);
// One more failure of message id: 0 (offered again, line written) below the
// limit; at the limit the AUDIT line, given up, 1.
int CountIngestFailure(uint32_t chanid, const char* id);
// An id too long to store: the AUDIT line once per (kind, id, channel); 2.
int SkipOverlongId(char kind, const char* id, uint32_t chanid);
// Empties this thread's table (tests; a new worker thread starts empty).
void ResetIngestFailures(void);
