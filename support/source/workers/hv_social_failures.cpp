// hv_social_failures.cpp - the per-thread failure table of the social intake.
#include "workers/hv_social_failures.h"

#include <stdio.h>
#include <string.h>

#include "workers/hv_social_lines.h"

namespace {
// Remembers failing inbound messages in a fixed table per thread, so no lock is needed. Entries
// are matched by hash and channel; the id itself is not kept. Counting and skipping both go
// through GetIngestFailure, and the intake checks the resulting state before it touches the
// database.
constexpr int kEntries = 64;
thread_local IngestFailure t_table[kEntries];
thread_local uint64_t t_tick = 0;
}  // namespace

uint64_t IngestFailureKey(char kind, const char* id)
{
    uint64_t h = 14695981039346656037ull;
    h ^= static_cast<unsigned char>(kind);
    h *= 1099511628211ull;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(id ? id : ""); *p; p++) {
        h ^= *p;
        h *= 1099511628211ull;
    }
    // Key 0 marks an empty entry, so a hash of 0 must not be stored as it is.
    return h == 0 ? 1 : h;
}

IngestFailure* FindIngestFailure(char kind, const char* id, uint32_t chanid)
{
    uint64_t key = IngestFailureKey(kind, id);
    for (IngestFailure& e : t_table)
        if (e.key == key && e.chanid == chanid) {
            // A lookup counts as use, so entries still being asked about are evicted last.
            e.stamp = ++t_tick;
            return &e;
        }
    return nullptr;
}

IngestFailure* GetIngestFailure(char kind, const char* id, uint32_t chanid)
{
    IngestFailure* found = FindIngestFailure(kind, id, chanid);
    if (found) return found;
    IngestFailure* slot = nullptr;
    for (IngestFailure& e : t_table)
        if (e.key == 0) {
            slot = &e;
            break;
        }
    if (!slot) {
        // Table full: the entry looked up longest ago is overwritten and its count and state are
        // lost, so that message would start again from zero.
        slot = &t_table[0];
        for (IngestFailure& e : t_table)
            if (e.stamp < slot->stamp) slot = &e;
    }
    *slot = IngestFailure{IngestFailureKey(kind, id), chanid, 0, 0, ++t_tick};
    return slot;
}

void ClearIngestFailure(char kind, const char* id, uint32_t chanid)
{
    IngestFailure* e = FindIngestFailure(kind, id, chanid);
    if (e) *e = IngestFailure{};
}

int CountIngestFailure(uint32_t chanid, const char* id)
{
    IngestFailure* e = GetIngestFailure('m', id, chanid);
    e->count++;
    char line[200];
    // With the limit of 10, failures 1 to 9 return 0 and the tenth gives up.
    if (e->count < kIngestFailureLimit) {
        snprintf(
            line, sizeof line,
            "Social(%u): a database step failed for an inbound message - it is offered again next sweep (%d of %d)",
            chanid, e->count, kIngestFailureLimit);
        PrintSocialLine(line);
        return 0;
    }
    snprintf(line, sizeof line, "AUDIT social ingest: a message on channel %lu failed %d sweeps in a row - skipped",
             static_cast<unsigned long>(chanid), e->count);
    WriteSocialAudit(line);
    // From now on IngestSocialMessage returns 1 for this message without trying it again.
    e->state = 1;
    return 1;
}

int SkipOverlongId(char kind, const char* id, uint32_t chanid)
{
    IngestFailure* e = GetIngestFailure(kind, id, chanid);
    // The state outlives the sweep, so a message offered again does not repeat the audit line.
    if (e->state != 2) {
        e->state = 2;
        char line[200];
        snprintf(line, sizeof line,
                 "AUDIT social ingest: a message on channel %lu carried an id longer than the database accepts - "
                 "skipped",
                 static_cast<unsigned long>(chanid));
        WriteSocialAudit(line);
    }
    return 2;
}

void ResetIngestFailures(void)
{
    for (IngestFailure& e : t_table) e = IngestFailure{};
    t_tick = 0;
}
