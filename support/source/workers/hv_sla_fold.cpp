// hv_sla_fold.cpp - the SLA worker's fold: ticket events, read in qeid order
// after the stored cursor, become changes to the ticket's SLA state row.
// Every change is a keyed or guarded update, so a range folded twice (a
// cursor that could not be stored, a late-commit re-fold) changes nothing
// the second time.
#include <cstdio>

#include "core/hv_log.h"
#include "db/hv_db_failure.h"
#include "db/hv_support_store.h"
#include "platform/hv_clock.h"
#include "store/hv_sla_state.h"
#include "store/hv_worker_frame.h"
#include "store/hv_worker_lines.h"
#include "workers/hv_scoped_row.h"
#include "workers/hv_sla_calendar.h"
#include "workers/hv_sla_worker.h"

namespace {

// One sweep walks at most 20 pages of 200, so 4,000 events; a longer backlog leaves *behind at 1
// for the caller.
constexpr int32_t kEventPage = 200;
constexpr int32_t kPagesPerSweep = 20;
// Events can become visible out of qeid order when their transactions commit late. Leaving the
// youngest seconds alone gives lower ids time to appear before the cursor passes them.
constexpr int64_t kFreshSeconds = 3;
constexpr int32_t kRefoldPasses = 3;
constexpr int32_t kGiveUpSweeps = 5;

enum SlaEventCode : int32_t {
    kEventCreated = 100,
    kEventRequesterReplied = 200,
    kEventAgentReplied = 300,
    kEventStatusChanged = 400,
    kEventPriorityChanged = 600,
    kEventDeptTransferred = 700,
};

struct ScopedEvents {
    QueryEventRowList list = {};
    ~ScopedEvents() { FreeQueryEventRowList(&list); }
};

// Without a record there is nobody to ask for a stop, so the fold runs on.
bool Stopping(WorkerSupervisor* record)
{
    return record && IsWorkerStopRequested(record);
}

void HandlerLine(const char* text)
{
    WriteWorkerLine(text, 0);
}

int64_t DueOrZero(SupportStore* store, uint32_t slalotid, int64_t start, int64_t target)
{
    // The test matters because AddBusinessTime returns the start for a duration of 0, which would
    // make a clock without a target due at once; 0 stands for no due time.
    return target > 0 ? AddBusinessTime(store, slalotid, start, target) : 0;
}

// The three-value guarded writes of a state row take (value..., lastcalc, id).
int32_t GuardedSet(SupportStore* store, int32_t (*write)(CDBU*, ParamList*, uint64_t, int64_t), uint64_t id,
                   int64_t value)
{
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindInt64, value);
    ParamListAppendNumber(params.get(), ParamKindInt64, WallClockNow());
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(id));
    return write(store->GetConnection(), params.get(), id, value);
}

int32_t ArmNextResponse(SupportStore* store, uint64_t id, int64_t armed, int64_t due)
{
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindInt64, armed);
    ParamListAppendNumber(params.get(), ParamKindInt64, due);
    ParamListAppendNumber(params.get(), ParamKindInt64, WallClockNow());
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(id));
    return ArmSlaNextResponseIfDisarmed(store->GetConnection(), params.get(), id, armed, due);
}

int32_t FoldRequesterReply(SupportStore* store, const QueryEventRow* event, SLAStateRow* state)
{
    // Until an agent has answered once, the first-response clock covers the wait, so the
    // next-response clock is not armed. The status tested is the one carried by the event, not the
    // ticket's present one.
    if (state->firstrespat == 0 || IsFinishedStatus(store, static_cast<uint32_t>(event->status))) return 0;
    // With replies at 1,000 and 1,600 the clock still counts from 1,000, so writing again does not
    // push the due time back.
    if (state->nextresparmed != 0) return 0;  // an armed clock keeps its first arming
    SlaTargets targets;
    ReadSlaTargets(store, state->slalotid, state->prioweight, &targets);
    if (targets.nextResponse <= 0) return 0;
    int64_t due = AddBusinessTime(store, state->slalotid, event->adddate, targets.nextResponse);
    // Only a negative result is a failure; an update that changed no row is fine on a replay.
    return ArmNextResponse(store, state->slastateid, event->adddate, due) < 0 ? -1 : 0;
}

int32_t FoldAgentReply(SupportStore* store, const QueryEventRow* event, SLAStateRow* state)
{
    // The steps are separate writes, and a failure leaves the earlier ones in place. That is sound
    // because FoldSlaEvent reads the state row anew for each event, so a replay sees what is
    // already done.
    if (state->firstrespat == 0 && store->SetSlaFirstResponseAt(state->slastateid, event->adddate) < 0) return -1;
    if ((state->nextresparmed != 0 || state->nextrespdue != 0) && store->DisarmSlaNextResponse(state->slastateid) < 0)
        return -1;
    // A reply that leaves the ticket finished starts no new status-update clock.
    if (IsFinishedStatus(store, static_cast<uint32_t>(event->status))) return 0;
    SlaTargets targets;
    ReadSlaTargets(store, state->slalotid, state->prioweight, &targets);
    if (targets.statusUpdate <= 0) return 0;
    int64_t due = AddBusinessTime(store, state->slalotid, event->adddate, targets.statusUpdate);
    return store->SetSlaStatusUpdateClock(state->slastateid, event->adddate, due) < 0 ? -1 : 0;
}

int32_t FoldStatusChange(SupportStore* store, const QueryEventRow* event, SLAStateRow* state)
{
    if (IsFinishedStatus(store, static_cast<uint32_t>(event->status))) {
        // The first finishing event fixes the time: a ticket going to code 600 and later to 700
        // keeps the moment of the 600.
        if (state->resolvedat == 0 &&
            GuardedSet(store, &UpdateSlaResolvedAtIfUnset, state->slastateid, event->adddate) < 0)
            return -1;
        if ((state->nextresparmed != 0 || state->nextrespdue != 0) &&
            store->DisarmSlaNextResponse(state->slastateid) < 0)
            return -1;
        // Zeros for both the arming and the due time switch the status-update clock off.
        return store->SetSlaStatusUpdateClock(state->slastateid, 0, 0) < 0 ? -1 : 0;
    }
    // A change between unfinished statuses moves no clock.
    if (state->resolvedat == 0) return 0;
    // Reopened: the resolution clock starts again from here.
    SlaTargets targets;
    ReadSlaTargets(store, state->slalotid, state->prioweight, &targets);
    // The full resolution target counts again from the reopening event; time used before it is not
    // deducted.
    int64_t due = DueOrZero(store, state->slalotid, event->adddate, targets.resolution);
    return store->RestartSlaResolution(state->slastateid, due, event->adddate) < 0 ? -1 : 0;
}

int32_t FoldPolicyChange(SupportStore* store, const QueryEventRow* event)
{
    ScopedRow<QueryRow> ticket;
    // The ticket is read as it stands now, not as it was at the event. After two quick priority
    // changes the first event already applies the final values, and the second finds nothing to
    // change.
    int32_t found = store->ReadTicketById(event->qid, ticket.get());
    if (found < 0) return -1;
    if (found == 0) return 0;
    ScopedRow<SLAStateRow> state;
    int32_t has = store->ReadSlaStateOfTicket(event->qid, state.get());
    if (has < 0) return -1;
    if (has > 0) return RecomputeSlaDueTimes(store, ticket.get(), state.get()) < 0 ? -1 : 0;
    if (ticket->slalotid == 0) return 0;
    // The ticket had no state until this change, so its clocks start at the event; FoldSlaEvent
    // passes 0 instead and starts them at the ticket's creation.
    return EnsureSlaState(store, state.get(), event->qid, event->adddate) < 0 ? -1 : 0;
}

}  // namespace

// Returns 1 with the row in out, 0 when the ticket is gone or has no policy, and -1 on a failed
// read. An existing row is returned as it is, and start then has no effect.
int32_t EnsureSlaState(SupportStore* store, SLAStateRow* out, uint64_t qid, int64_t start)
{
    int32_t has = store->ReadSlaStateOfTicket(qid, out);
    if (has < 0) return -1;
    if (has > 0) return 1;
    ScopedRow<QueryRow> ticket;
    int32_t found = store->ReadTicketById(qid, ticket.get());
    if (found < 0) return -1;
    if (found == 0 || ticket->slalotid == 0) return 0;

    SLAStateRow row;
    ClearSLAStateRow(&row);
    row.adddate = WallClockNow();
    row.qid = qid;
    row.slalotid = ticket->slalotid;
    row.prioweight = SlaPriorityWeight(store, ticket->priorityid);
    SlaTargets targets;
    ReadSlaTargets(store, row.slalotid, row.prioweight, &targets);
    int64_t from = start > 0 ? start : ticket->adddate;
    row.firstrespdue = DueOrZero(store, row.slalotid, from, targets.firstResponse);
    row.resolvedue = DueOrZero(store, row.slalotid, from, targets.resolution);
    row.resolvestart = from;
    int64_t reply = 0;
    // The row may be made long after the ticket, so a reply already given is looked up; otherwise
    // the ticket would count as still unanswered.
    int32_t replied = store->FindFirstAgentReplySince(qid, 0, &reply);
    if (replied < 0) return -1;
    if (replied > 0) row.firstrespat = reply;
    row.lastcalc = row.adddate;
    // A row made meanwhile (a second process) is the one read back.
    store->CreateSlaState(&row);
    // Freed before it is zeroed, since zeroing first would lose the pointers to its texts. The
    // insert's own result is not tested: the read-back supplies slastateid, which later writes use
    // as their key, and a missing row gives -1 so that the event is tried again.
    FreeSLAStateRowStrings(out);
    ClearSLAStateRow(out);
    return store->ReadSlaStateOfTicket(qid, out) == 1 ? 1 : -1;
}

// Returns 1 when the due times changed, 0 when nothing did, negative on failure.
int32_t RecomputeSlaDueTimes(SupportStore* store, const QueryRow* ticket, SLAStateRow* state)
{
    int32_t weight = SlaPriorityWeight(store, ticket->priorityid);
    uint32_t policy = ticket->slalotid;
    // A replayed event stops here, because the state already carries the ticket's policy and
    // weight.
    if (policy == state->slalotid && weight == state->prioweight) return 0;
    SlaTargets targets = {};
    // A ticket whose policy was removed keeps all targets at 0, which clears the due times of its
    // open clocks.
    if (policy != 0) ReadSlaTargets(store, policy, weight, &targets);
    // Open clocks are recounted from their own start, not from the change. If a clock began at
    // 10:00 and its target drops from 8 to 4 hours with no schedule, the due time moves from 18:00
    // to 14:00, even when the change came at 15:00.
    int64_t base = state->resolvestart > 0 ? state->resolvestart : ticket->adddate;
    // A clock that was already answered or resolved keeps the due time it was measured against.
    int64_t first =
        state->firstrespat != 0 ? state->firstrespdue : DueOrZero(store, policy, base, targets.firstResponse);
    int64_t resolve = state->resolvedat != 0 ? state->resolvedue : DueOrZero(store, policy, base, targets.resolution);
    // The test is the reverse of the two above: here 0 means the clock is not running, so its
    // stored value stays, while a running one is recounted from its arming.
    int64_t next = state->nextresparmed == 0 ? state->nextrespdue
                                             : DueOrZero(store, policy, state->nextresparmed, targets.nextResponse);
    int64_t status = state->statresparmed == 0 ? state->statrespdue
                                               : DueOrZero(store, policy, state->statresparmed, targets.statusUpdate);
    int32_t changed = store->SetSlaDueTimes(state->slastateid, policy, weight, first, resolve, next, status);
    // The caller's copy follows only after the database row has changed, so the two do not drift
    // apart on a failure.
    if (changed > 0) {
        state->slalotid = policy;
        state->prioweight = weight;
        state->firstrespdue = first;
        state->resolvedue = resolve;
        state->nextrespdue = next;
        state->statrespdue = status;
        return 1;
    }
    return changed;
}

int32_t FoldSlaEvent(SupportStore* store, const QueryEventRow* event)
{
    int32_t code = event->eventcode;
    // These codes go their own way before EnsureSlaState, which would create a missing row with
    // clocks running from the ticket's creation instead of from the event.
    if (code == kEventPriorityChanged || code == kEventDeptTransferred) return FoldPolicyChange(store, event);
    if (code != kEventCreated && code != kEventRequesterReplied && code != kEventAgentReplied &&
        code != kEventStatusChanged)
        return 0;
    // A reply that names no agent does not stop or start any clock.
    if (code == kEventAgentReplied && event->solverid == 0) return 0;
    ScopedRow<SLAStateRow> state;
    int32_t ensured = EnsureSlaState(store, state.get(), event->qid, 0);
    // 0 means there is no ticket or policy to track, and the event counts as folded; -1 makes it
    // replay.
    if (ensured <= 0) return ensured;
    switch (code) {
    case kEventRequesterReplied: return FoldRequesterReply(store, event, state.get());
    case kEventAgentReplied: return FoldAgentReply(store, event, state.get());
    case kEventStatusChanged: return FoldStatusChange(store, event, state.get());
    // For a created event, making the row in EnsureSlaState was the whole work.
    default: return 0;
    }
}

// Returns 0 when the walk may pass the event and -1 when it must stop there. The walk halts at the
// first failure and meets the same event again next sweep, so one id and one counter are enough to
// track it.
int32_t FoldSlaEventTracked(SupportStore* store, SlaWorkerState* state, const QueryEventRow* event)
{
    if (state->skipQeid != 0 && state->skipQeid == event->qeid) return 0;
    if (FoldSlaEvent(store, event) == 0) {
        if (state->failingQeid == event->qeid) {
            state->failingQeid = 0;
            state->failingSweeps = 0;
        }
        return 0;
    }
    // A different failing event starts its own count.
    if (state->failingQeid != event->qeid) {
        state->failingQeid = event->qeid;
        state->failingSweeps = 0;
    }
    state->failingSweeps++;
    // Failures one to four hold the cursor back; the fifth is logged and lets the event go, so one
    // bad event cannot block all later ones.
    if (state->failingSweeps < kGiveUpSweeps) return -1;
    char line[300];
    snprintf(line, sizeof line,
             "AUDIT SLA fold: event %llu (ticket %llu, code %d) failed %d sweeps in a row - skipped; this ticket's SLA "
             "state may be incomplete",
             static_cast<unsigned long long>(event->qeid), static_cast<unsigned long long>(event->qid),
             event->eventcode, state->failingSweeps);
    WriteLogSinkLine(line);
    // Remembered until the stored cursor has passed it, because a re-fold or a replay of the range
    // would otherwise try the event again.
    state->skipQeid = event->qeid;
    state->failingQeid = 0;
    state->failingSweeps = 0;
    return 0;
}

namespace {

// Reads the cursor row, making it when there is none: 1 read, 0 not.
int32_t ReadCursor(SupportStore* store, SLARunStateRow* cursor)
{
    int32_t read = store->ReadSlaRunState(cursor);
    if (read > 0) return 1;
    if (read == 0) {
        ScopedParamList params;
        ParamListAppendNumber(params.get(), ParamKindInt64, WallClockNow());
        ParamListAppendNumber(params.get(), ParamKindUInt64, 0);
        int64_t id = 0;
        int32_t cls = 0;
        // The new row starts at qeid 0, the beginning of the log. The insert's result is left
        // aside, since the read below decides and also yields the srsid that StoreCursor needs.
        InsertWithRetry(store->GetConnection(), "INSERT INTO helvn_s_slarunstate (adddate, lastqeid) VALUES (?, ?);", 0,
                        params.get(), &id, &cls, 0);
        if (store->ReadSlaRunState(cursor) > 0) return 1;
    }
    return 0;
}

int32_t StoreCursor(SupportStore* store, uint32_t srsid, uint64_t mark)
{
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(mark));
    ParamListAppendNumber(params.get(), ParamKindUInt32, srsid);
    int32_t cls = 0, retried = 0;
    // The statement sets a fixed value for one row, so running it twice after a lost connection
    // gives the same cursor.
    return UpdateWithRetryCString(store->GetConnection(),
                                  "UPDATE helvn_s_slarunstate SET lastqeid = ? WHERE srsid = ?;", params.get(),
                                  HV_DB_RETRY_AFTER_LOST, &cls, &retried);
}

enum PageEnd {
    kPageAll = 0,    // the whole page walked
    kPageFresh = 1,  // stopped at an event too young
    kPageFailed = 2,
    kPageStopped = 3,
};

// The late-commit check of a walked page (step "re-check"): 0 go on and store
// the cursor, -1 end without moving it. *mark may grow by a re-fold.
int32_t RecheckFoldedRange(SupportStore* store, SlaWorkerState* state, uint64_t cursor, int32_t folded, uint64_t* mark,
                           bool walkFailed, int32_t* foldedTotal)
{
    int32_t count = folded;
    for (int32_t pass = 0; pass < kRefoldPasses; pass++) {
        ScopedEvents again;
        // One event more than was folded is enough to reveal a late one. After folding 11, 12 and
        // 15 from cursor 10, four are read: 11, 12, 15, 16 leaves three in range, while 11, 12,
        // 13, 15 makes four and starts a re-fold.
        if (store->ListTicketEventsAfterId(&again.list, cursor, count + 1) < 0) {
            HandlerLine("SLA handler: a processed range could not be re-checked; it will replay");
            return -1;
        }
        int32_t inRange = 0;
        for (QueryEventRowNode* e = again.list.first; e; e = e->next)
            if (e->qeid <= *mark) inRange++;
        if (inRange <= count) return 0;
        // Nothing is re-folded behind a failed walk; the cursor stays and the whole range replays
        // next sweep.
        if (walkFailed) return -1;
        char line[160];
        snprintf(line, sizeof line,
                 "SLA handler: %d late-committing event(s) surfaced in a processed range; re-folding", inRange - count);
        HandlerLine(line);
        uint64_t last = 0;
        // The whole range is folded again in qeid order, so the late event takes effect in its
        // place. The read limit can end the list before the old mark: if 13 and 14 both came late,
        // the four read are 11 to 14, the mark falls back from 15 to 14, and 15 is read again with
        // the next page.
        for (QueryEventRowNode* e = again.list.first; e && e->qeid <= *mark; e = e->next) {
            if (FoldSlaEventTracked(store, state, e) != 0) return -1;
            last = e->qeid;
        }
        *foldedTotal += inRange - count;
        *mark = last;
        count = inRange;
    }
    // After three passes that each found more events, the range is accepted up to the last mark.
    return 0;
}

}  // namespace

// Each page is folded first, then checked for late commits, and only then is the cursor stored; a
// break at any point makes events replay rather than get lost. *behind starts at 1 and is cleared
// only when the log was read to its end or to events still too young.
int32_t FoldSlaEvents(WorkerSupervisor* record, SupportStore* store, SlaWorkerState* state, int32_t* behind)
{
    *behind = 1;
    ScopedRow<SLARunStateRow> cursorRow;
    if (!ReadCursor(store, cursorRow.get())) {
        HandlerLine("SLA handler: the event cursor could not be read; retrying next sweep");
        return 0;
    }
    uint64_t cursor = cursorRow->lastqeid;
    // Once the cursor is past the given-up event it cannot be read again, and the slot is free for
    // another.
    if (state->skipQeid != 0 && cursor >= state->skipQeid) state->skipQeid = 0;

    int32_t folded = 0;
    bool caughtUp = false;
    for (int32_t page = 0; page < kPagesPerSweep; page++) {
        if (Stopping(record)) break;
        ScopedEvents events;
        int32_t read = store->ListTicketEventsAfterId(&events.list, cursor, kEventPage);
        if (read < 0) {
            HandlerLine("SLA handler: an event page could not be read; retrying next sweep");
            break;
        }
        if (read == 0) {
            caughtUp = true;
            break;
        }
        int64_t now = WallClockNow();
        uint64_t mark = cursor;
        int32_t pageFolded = 0;
        PageEnd end = kPageAll;
        for (QueryEventRowNode* e = events.list.first; e; e = e->next) {
            if (Stopping(record)) {
                end = kPageStopped;
                break;
            }
            // The walk stops at a young event instead of stepping over it, since the cursor would
            // then pass it. With now at 1,000, an event of 997 is folded and one of 998 waits.
            if (e->adddate > now - kFreshSeconds) {
                end = kPageFresh;
                break;
            }
            if (FoldSlaEventTracked(store, state, e) != 0) {
                end = kPageFailed;
                break;
            }
            if (e->qeid > mark) mark = e->qeid;
            pageFolded++;
        }
        // On a stop request the cursor is not moved, so what this page folded is folded again
        // after the restart.
        if (end == kPageStopped) {
            folded += pageFolded;
            break;
        }
        if (pageFolded == 0) {
            // With nothing folded, a young first event means the log is done for now, while a
            // failing one means work is left.
            caughtUp = end != kPageFailed;
            break;
        }
        uint64_t walkedMark = mark;
        int32_t counted = pageFolded;
        if (RecheckFoldedRange(store, state, cursor, pageFolded, &mark, end == kPageFailed, &counted) != 0) {
            folded += counted;
            break;
        }
        folded += counted;
        if (mark > cursor) {
            // Zero updated rows count as a failure too, because the cursor then did not move.
            if (StoreCursor(store, cursorRow->srsid, mark) <= 0) {
                HandlerLine("SLA handler: cursor write failed; the range will replay");
                break;
            }
            cursor = mark;
            if (state->skipQeid != 0 && cursor >= state->skipQeid) state->skipQeid = 0;
        }
        // The events before the failing one are now stored, so the next sweep begins with that
        // event.
        if (end == kPageFailed) break;
        // A mark below walkedMark means the re-check pulled the range back, so events remain to be
        // read even though this page was the last one.
        if (mark >= walkedMark && (end == kPageFresh || read < kEventPage)) {
            caughtUp = true;
            break;
        }
    }
    if (caughtUp) *behind = 0;
    return folded;
}
