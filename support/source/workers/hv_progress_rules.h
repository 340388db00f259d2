// hv_progress_rules.h - what one ticket event counts for in an agent's progress
// row (agent reply, change to a finished status, rating), how an agent's day
// is closed into the streak, history and best-day record, and when badges are
// earned. The rules work on working copies held in a fold context; the worker
// (hv_progress_worker.h) reads the events and stores the rows.
#pragma once

#include <stdint.h>

#include <map>

#include "db/hv_row_types.h"

class SupportStore;

enum ProgressEventCode {
    kProgressRatingEvent = 280,
    kProgressReplyEvent = 300,
    kProgressStatusEvent = 400,
};

// Agent flag: the progress card is switched off, nothing is tracked.
constexpr int32_t kAgentProgressExcludedFlag = 0x10;
// Held sweeps after which a reply's own time decides an unsettled verdict.
constexpr int32_t kProgressMaxHeldSweeps = 20;

struct ProgressEntry {
    AgentGameRow row{};
    int excluded = 0;
    int dirty = 0;
};

// One page's working rows, by agent.
struct ProgressFoldContext {
    std::map<uint64_t, ProgressEntry> entries;
    int abort = 0;
    int hold = 0;
    int64_t pageTime = 0;
    int32_t heldSweeps = 0;  // the worker's count, read by the reply rule
};

// The agent's progress row by sid (the lowest agid): 1 found, 0 none, -1 failed.
int32_t ReadAgentProgressRow(SupportStore* store, uint64_t sid, AgentGameRow* out);

// The entry of the agent for this event, or null (no agent, excluded, already
// folded, a read failed: abort, or held at the day boundary: hold and abort).
// *inCurrentDay tells whether the event lies in the agent's current day.
ProgressEntry* FindAgentProgressEntry(SupportStore* store, ProgressFoldContext* ctx, uint64_t sid, uint64_t qeid,
                                      int64_t eventTime, int* inCurrentDay);
void FoldProgressEvent(SupportStore* store, ProgressFoldContext* ctx, const QueryEventRow* event);
void FoldAgentReplyEvent(SupportStore* store, ProgressFoldContext* ctx, const QueryEventRow* event);
void FoldStatusChangeEvent(SupportStore* store, ProgressFoldContext* ctx, const QueryEventRow* event);
void FoldRatingEvent(SupportStore* store, ProgressFoldContext* ctx, const QueryEventRow* event);

// Closes the row's current day and moves it to newDay (nothing unless later).
void RollAgentProgressDay(AgentGameRow* row, int32_t newDay, int64_t closingDate);
// Adds the badges now earned; returns the new bits (0 none).
uint64_t UpdateAgentBadges(AgentGameRow* row, int64_t time);
