// hv_progress_worker.cpp - cursor, pages, holds, late commits, the failure
// tracker and skip marker, and the day pass of the agent progress worker.
//
// The cursor moves only after every changed row of a page is stored; each row
// carries the highest event id folded into it (foldqeid), so a replayed range
// never counts an event twice for an agent.
#include "workers/hv_progress_worker.h"

#include <stdio.h>

#include "core/hv_local_day.h"
#include "core/hv_log.h"
#include "db/hv_db_failure.h"
#include "db/hv_param_builders.h"
#include "db/hv_schema_sql.h"
#include "db/hv_support_store.h"
#include "platform/hv_clock.h"
#include "store/hv_store_statements.h"
#include "store/hv_worker_frame.h"
#include "workers/hv_progress_rules.h"

namespace {

// With 20 pages this limits a sweep to 4000 events. A longer backlog goes on in the next sweep,
// and the day pass waits until it is worked off.
constexpr int32_t kPageSize = 200;
constexpr int32_t kMaxPages = 20;
// Bounds the check-and-fold-again rounds of one page, so a steady flow of late commits cannot keep
// the sweep on it. The result of the third round is stored without a further check.
constexpr int32_t kMaxRefolds = 3;
constexpr int32_t kFailuresBeforeSkip = 5;
// Ids can become visible out of order, because a transaction with a lower id may commit later.
// Events younger than this are left alone, to give such rows time to appear before the cursor
// passes them.
constexpr int64_t kFreshSeconds = 3;
// The same 300 seconds during which FindAgentProgressEntry holds events of a new day; both must
// agree, or the day pass would close a day that the fold still keeps open.
constexpr int64_t kDayPassDelay = 300;

// What a worker thread keeps from sweep to sweep; a new worker thread (the
// record's start count moves) starts without it.
struct ProgressThreadState {
    const WorkerSupervisor* record = nullptr;
    uint32_t workerStart = 0;
    uint64_t failedEvent = 0;
    int32_t failedSweeps = 0;
    uint64_t skipMarker = 0;
};

thread_local ProgressThreadState t_state;

ProgressThreadState* ThreadState(WorkerSupervisor* record)
{
    uint32_t starts = record->workerStarts.load();
    if (t_state.record != record || t_state.workerStart != starts) {
        // A restarted worker forgets the failure count and the skip marker, so an event that was
        // to be skipped gets a fresh set of tries.
        t_state = ProgressThreadState{};
        t_state.record = record;
        t_state.workerStart = starts;
    }
    return &t_state;
}

void WriteLine(const char* text)
{
    fputs(text, stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

struct ScopedEvents {
    QueryEventRowList list{};
    ~ScopedEvents() { FreeQueryEventRowList(&list); }
};

// The marker is needed until the cursor has reached its event; after that the event is not listed
// again.
void ClearProgressSkipMarker(ProgressThreadState* state, uint64_t cursor)
{
    if (state->skipMarker != 0 && cursor >= state->skipMarker) state->skipMarker = 0;
}

void RecordProgressFoldFailure(ProgressThreadState* state, uint64_t qeid)
{
    // The count belongs to one event. A failure at another event starts again from zero.
    if (state->failedEvent != qeid) {
        state->failedEvent = qeid;
        state->failedSweeps = 0;
    }
    // Failures one to four just return and the range replays. The fifth sets the marker, and the
    // next sweep passes over the event, so one bad event cannot stop the progress of all agents.
    if (++state->failedSweeps < kFailuresBeforeSkip) return;
    char line[160];
    snprintf(line, sizeof line, "AUDIT progress fold: event %llu failed %d sweeps in a row - skipped",
             (unsigned long long)qeid, state->failedSweeps);
    WriteLogSinkLine(line);
    state->skipMarker = qeid;
    state->failedEvent = 0;
    state->failedSweeps = 0;
}

// Folded means the page may be stored, even if it was cut short at a fresh event. After the other
// two outcomes nothing of the page is stored and the cursor stays.
enum PageOutcome {
    kPageFolded,
    kPageAborted,
    kPageStopped
};

// Folds the listed events in order into ctx. *processed and *highWater count
// what was taken (skipped and other events included), *fresh tells whether the
// page stopped at an event too new to fold.
PageOutcome FoldPage(WorkerSupervisor* record, SupportStore* store, ProgressThreadState* state,
                     ProgressFoldContext* ctx, const QueryEventRowList* events, int32_t* processed, uint64_t* highWater,
                     int* fresh)
{
    *processed = 0;
    *fresh = 0;
    for (auto* e = events->first; e; e = e->next) {
        if (IsWorkerStopRequested(record)) return kPageStopped;
        if (e->adddate > ctx->pageTime - kFreshSeconds) {
            *fresh = 1;
            // Stops here rather than passing over the fresh event, because the cursor is a single
            // id and would otherwise move beyond an event that was not counted.
            break;
        }
        if (e->qeid != state->skipMarker) {
            FoldProgressEvent(store, ctx, e);
            if (ctx->abort) {
                // A hold is waiting, not failing. Counting it would lead to a good event being
                // skipped after five sweeps.
                if (!ctx->hold) RecordProgressFoldFailure(state, e->qeid);
                return kPageAborted;
            }
            if (e->qeid == state->failedEvent) {
                state->failedEvent = 0;
                state->failedSweeps = 0;
            }
        }
        (*processed)++;
        // Skipped events and events of other kinds count too, so the cursor moves past them and
        // LateCommitsSurfaced compares like with like.
        if (e->qeid > *highWater) *highWater = e->qeid;
    }
    return kPageFolded;
}

// Events after the cursor up to the high-water id, read again: more than were
// processed means one committed late inside the range. 1 late, 0 none, -1 failed.
int LateCommitsSurfaced(SupportStore* store, uint64_t cursor, int32_t processed, uint64_t highWater)
{
    ScopedEvents again;
    // One row more than was processed is enough to tell. After 50 events up to id 900, 51 rows are
    // read again; if all 51 have ids up to 900, one was committed late.
    if (store->ListTicketEventsAfterId(&again.list, cursor, processed + 1) < 0) return -1;
    int32_t inRange = 0;
    for (auto* e = again.list.first; e; e = e->next)
        if (e->qeid <= highWater) inRange++;
    return inRange > processed ? 1 : 0;
}

void EndAbortedPage(WorkerSupervisor* record, const ProgressFoldContext* ctx)
{
    if (ctx->hold) {
        // The line is written for the first held sweep only. The count goes into the next fold
        // context, where the reply rule uses it to end the wait, and it returns to 0 once a page
        // is stored.
        if (record->heldSweeps++ == 0) WriteLine("Agent progress worker: holding a page for a verdict to settle");
    } else {
        WriteLine("Agent progress worker: a state read failed while folding; the range will replay");
    }
}

int32_t ReadOrMakeRunState(SupportStore* store, GameRunStateRow* state)
{
    int32_t n = store->ReadAgentProgressRunState(state);
    // Covers both a row that was found and a failed read; only a missing row goes on to the
    // insert. A new row starts with event id 0, so the first fold begins at the oldest event.
    if (n != 0) return n;
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindInt64, WallClockNow());
    ParamListAppendNumber(params.get(), ParamKindUInt64, 0);
    ParamListAppendNumber(params.get(), ParamKindInt64, 0);
    int64_t newId = 0;
    int32_t cls = 0;
    static const char kInsert[] = "INSERT INTO helvn_s_gamerunstate (adddate, lastqeid, lastfold) VALUES (?, ?, ?);";
    if (InsertWithRetry(store->GetConnection(), kInsert, (int32_t)(sizeof kInsert - 1), params.get(), &newId, &cls, 0) <
        0)
        return -1;
    // Read back rather than filled in here, because the caller needs the row's grsid to save the
    // cursor.
    return store->ReadAgentProgressRunState(state);
}

}  // namespace

int32_t FoldAgentProgressEvents(WorkerSupervisor* record, SupportStore* store, int* caughtUp)
{
    *caughtUp = 0;
    ProgressThreadState* state = ThreadState(record);
    GameRunStateRow run{};
    if (ReadOrMakeRunState(store, &run) != 1) {
        WriteLine("Agent progress worker: the event cursor could not be read; retrying next sweep");
        return 0;
    }
    uint64_t cursor = run.lastqeid;
    ClearProgressSkipMarker(state, cursor);
    int32_t folded = 0;

    for (int page = 0; page < kMaxPages; page++) {
        if (IsWorkerStopRequested(record)) return folded;
        ScopedEvents events;
        int32_t listed = store->ListTicketEventsAfterId(&events.list, cursor, kPageSize);
        if (listed < 0) {
            WriteLine("Agent progress worker: an event page could not be read; the range will replay");
            return folded;
        }
        if (listed == 0) {
            *caughtUp = 1;
            return folded;
        }
        // Made anew for each page, so agents are read again as the previous page stored them.
        ProgressFoldContext ctx;
        // Fixed for the page and its re-folds, so the limit for fresh events and the day boundary
        // do not move between the passes.
        ctx.pageTime = WallClockNow();
        ctx.heldSweeps = record->heldSweeps;
        int32_t processed = 0;
        uint64_t highWater = cursor;
        int fresh = 0;
        PageOutcome outcome = FoldPage(record, store, state, &ctx, &events.list, &processed, &highWater, &fresh);

        // The check runs before anything is stored, since a late event below a saved cursor would
        // not be listed again.
        for (int refold = 0; outcome == kPageFolded && processed > 0 && refold < kMaxRefolds; refold++) {
            int late = LateCommitsSurfaced(store, cursor, processed, highWater);
            if (late == 0) break;
            if (late < 0) {
                outcome = kPageAborted;
                break;
            }
            WriteLine("Agent progress worker: late-committing event(s) surfaced in a processed range; re-folding");
            // The entries already hold the first pass's counts; folding into them again would
            // count those events twice.
            ctx.entries.clear();
            ctx.abort = ctx.hold = 0;
            ScopedEvents again;
            listed = store->ListTicketEventsAfterId(&again.list, cursor, kPageSize);
            if (listed < 0) {
                outcome = kPageAborted;
                break;
            }
            // FoldPage resets processed and fresh but only ever raises highWater, so it has to be
            // put back by hand.
            highWater = cursor;
            outcome = FoldPage(record, store, state, &ctx, &again.list, &processed, &highWater, &fresh);
        }
        if (outcome == kPageStopped) return folded;
        if (outcome == kPageAborted) {
            EndAbortedPage(record, &ctx);
            return folded;
        }

        for (auto& item : ctx.entries) {
            ProgressEntry& entry = item.second;
            if (!entry.dirty || entry.excluded) continue;
            // Each changed row gets the page's highest id, not that of the agent's own last event.
            // If a later write fails, the replay passes over the whole range for rows already
            // stored and counts it for the others.
            if (highWater > entry.row.foldqeid) entry.row.foldqeid = highWater;
            if (store->SaveAgentProgress(&entry.row) == 0) {
                char line[160];
                snprintf(line, sizeof line,
                         "Agent progress worker: could not write progress state for agent %llu; the range will replay",
                         (unsigned long long)item.first);
                WriteLine(line);
                return folded;
            }
        }
        // Last on purpose: a cursor saved before the rows would lose the events of a row whose
        // write then failed.
        if (store->SaveAgentProgressRunState(run.grsid, highWater, WallClockNow()) != 1) {
            WriteLine("Agent progress worker: cursor write failed; the range will replay");
            return folded;
        }
        cursor = highWater;
        ClearProgressSkipMarker(state, cursor);
        folded += processed;
        record->heldSweeps = 0;
        // A short page or a fresh event means there is nothing more to fold for now. A full page
        // goes on to the next one.
        if (fresh || listed < kPageSize || processed == 0) {
            *caughtUp = 1;
            return folded;
        }
    }
    return folded;
}

void RollAllAgentProgressDays(WorkerSupervisor* record, SupportStore* store, int32_t today, int64_t now)
{
    for (auto* agent = store->solverList.first; agent; agent = agent->next) {
        if (IsWorkerStopRequested(record)) return;
        int32_t flags = 0;
        if (store->ReadSolverById(agent->sid, &flags) < 0 || (flags & kAgentProgressExcludedFlag)) continue;
        AgentGameRow row{};
        // Agents without a progress row are left out here; the fold makes their row at the first
        // event that counts for them.
        if (ReadAgentProgressRow(store, agent->sid, &row) != 1) continue;
        int changed = 0;
        if (row.day_epochday > 0 && row.day_epochday < today) {
            RollAgentProgressDay(&row, today, TimeWithinLocalDay(row.day_epochday));
            changed = 1;
        }
        // Bit 6 is the article badge. Once it is earned the count is no longer refreshed, which
        // saves a query per agent; a failed count, below 0, keeps the old number.
        if (!(row.badges & (1u << 6))) {
            int32_t kb = store->ListPublishedKBArticlesOfAuthor(agent->sid);
            if (kb >= 0 && kb != row.kb_total) {
                row.kb_total = kb;
                changed = 1;
            }
        }
        // Runs after the roll and the article count, because both can complete a badge without a
        // new event.
        if (UpdateAgentBadges(&row, now)) changed = 1;
        if (!changed) continue;
        row.lastcalc = now;
        if (store->SaveAgentProgress(&row) == 0) {
            char line[160];
            snprintf(line, sizeof line,
                     "Agent progress worker: day-boundary write failed for agent %llu; it retries tomorrow",
                     (unsigned long long)agent->sid);
            WriteLine(line);
        }
    }
}

int RunAgentProgressSweep(WorkerSupervisor* record)
{
    SupportStore* store = record ? record->store : nullptr;
    if (!store) return 0;
    int caughtUp = 0;
    FoldAgentProgressEvents(record, store, &caughtUp);
    // The day may be closed only when its events are folded. Otherwise those still waiting would
    // find the day closed and miss its counters.
    if (!caughtUp || IsWorkerStopRequested(record)) return 0;
    int64_t now = WallClockNow();
    int32_t today = LocalDayNumber(now);
    // True in the first 300 seconds after midnight, when yesterday's events may still arrive, and
    // again once today's pass has been done.
    if (LocalDayNumber(now - kDayPassDelay) != today || record->lastRolledDay >= today) return 0;
    RollAllAgentProgressDays(record, store, today, now);
    record->lastRolledDay = today;
    GameRunStateRow run{};
    // The state is read again so that the cursor just stored by the fold is written back unchanged
    // and only the time moves.
    if (store->ReadAgentProgressRunState(&run) == 1) store->SaveAgentProgressRunState(run.grsid, run.lastqeid, now);
    return 0;
}
