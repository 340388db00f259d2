// hv_sla_scan.cpp - the SLA worker's breach scan and its sweep. A breach is
// raised as one transaction on the worker's connection: the guarded breach
// stamp (which keeps a second service process from raising it too) and the
// event with its webhook deliveries and agent notification. Either all of it
// is stored or none, so a crash between the stamp and the event cannot leave
// a clock marked as handled with no event; the event's AUDIT line is written
// once the transaction committed.
#include <cstdio>

#include "core/hv_log.h"
#include "db/hv_dbu.h"
#include "db/hv_support_store.h"
#include "platform/hv_clock.h"
#include "store/hv_sla_state.h"
#include "store/hv_worker_frame.h"
#include "workers/hv_scoped_row.h"
#include "workers/hv_sla_calendar.h"
#include "workers/hv_sla_worker.h"

namespace {

constexpr int32_t kBreachesPerSweep = 50;
constexpr int32_t kGiveUpSweeps = 5;

SlaBreachHook g_breachHook = nullptr;

SlaBreachCounter* FindCounter(SlaWorkerState* state, uint64_t id, int64_t due, int32_t kind)
{
    for (SlaBreachCounter& c : state->counters)
        if (c.count > 0 && c.slastateid == id && c.due == due && c.kind == kind) return &c;
    return nullptr;
}

// The matching counter, or the one with the smallest count taken over.
SlaBreachCounter* CounterFor(SlaWorkerState* state, uint64_t id, int64_t due, int32_t kind)
{
    SlaBreachCounter* c = FindCounter(state, id, due, kind);
    if (c) return c;
    SlaBreachCounter* least = &state->counters[0];
    for (SlaBreachCounter& each : state->counters)
        if (each.count < least->count) least = &each;
    *least = SlaBreachCounter{id, due, kind, 0};
    return least;
}

int64_t StampOf(const SLAStateRow& row, int32_t kind)
{
    switch (kind) {
    case SlaBreachFirstResponse: return row.firstrespbreach;
    case SlaBreachResolution: return row.resolvebreach;
    case SlaBreachNextResponse: return row.nextrespbreach;
    default: return row.statrespbreach;
    }
}

void LogBreachLine(const char* format, int32_t code, uint64_t qid, int32_t count)
{
    char line[300];
    snprintf(line, sizeof line, format, code, static_cast<unsigned long long>(qid), count);
    WriteLogSinkLine(line);
}

// Stamp and event in one transaction: 1 committed, 0 the stamp was already
// there (nothing changed), -1 failed and rolled back, -2 failed and the
// rollback failed too.
int32_t StampAndRecord(SupportStore* store, const QueryRow* ticket, const SLAStateRow* state, int32_t kind,
                       int32_t eventCode, int64_t due, int64_t now)
{
    CDBU* db = store->GetConnection();
    if (!db || db->BeginTransaction() != 0) return -1;
    // Nothing inside is repeated: a failure rolls the whole attempt back.
    DBThreadState* thread = GetDBThreadState();
    int32_t savedNoRetry = thread->noRetry;
    thread->noRetry = 1;
    int32_t result = -1;
    int32_t stamped = RecordSlaBreachStamp(db, kind, state->slastateid, due, now);
    if (stamped == 0) {
        result = 0;
    } else if (stamped > 0) {
        if (g_breachHook) g_breachHook();
        if (store->RecordTicketEventAllOrNothing(eventCode, ticket, now) == 1 && db->CommitTransaction() == 0)
            result = 1;
    }
    thread->noRetry = savedNoRetry;
    if (result == 1) return 1;
    if (db->RollbackTransaction() != 0) return -2;
    return result;
}

}  // namespace

void SetSlaBreachHook(SlaBreachHook hook)
{
    g_breachHook = hook;
}

int32_t RaiseSlaBreach(SupportStore* store, SlaWorkerState* workerState, const QueryRow* ticket,
                       const SLAStateRow* state, int32_t kind, int32_t eventCode, int64_t due, int64_t now)
{
    int32_t outcome = StampAndRecord(store, ticket, state, kind, eventCode, due, now);
    if (outcome == 0) return 0;  // handled meanwhile
    if (outcome == 1) {
        store->WriteTicketEventAuditLine(eventCode, ticket);
        SlaBreachCounter* c = FindCounter(workerState, state->slastateid, due, kind);
        if (c) c->count = 0;
        return 1;
    }
    SlaBreachCounter* c = CounterFor(workerState, state->slastateid, due, kind);
    c->count++;
    if (c->count >= kGiveUpSweeps) {
        LogBreachLine("AUDIT SLA scan: breach event %d for ticket %llu could not be stored %d sweeps in a row - "
                      "skipped; it is not sent",
                      eventCode, ticket->qid, c->count);
        c->count = 0;
        // The claim stays: the stamp alone, so this due time is never raised.
        RecordSlaBreachStamp(store->GetConnection(), kind, state->slastateid, due, now);
        return 0;
    }
    if (outcome == -2) {
        // The rollback failed: the stamp may still stand without its event.
        ScopedRow<SLAStateRow> again;
        if (store->ReadSlaStateById(nullptr, state->slastateid, again.get()) == 1 && StampOf(again.row, kind) != due)
            return 0;
        LogBreachLine("AUDIT SLA scan: breach event %d for ticket %llu was not stored and its claim could not be "
                      "released - it is not sent",
                      eventCode, ticket->qid, 0);
    }
    return 0;
}

int32_t ScanSlaBreaches(WorkerSupervisor* record, SupportStore* store, SlaWorkerState* workerState)
{
    int64_t now = WallClockNow();
    SLAStateRowList overdue = {};
    store->ListOverdueSlaStates(&overdue, now);
    int32_t raised = 0;
    for (SLAStateRowNode* node = overdue.first; node && raised < kBreachesPerSweep; node = node->next) {
        if (record && IsWorkerStopRequested(record)) break;
        ScopedRow<QueryRow> ticket;
        if (store->FindTicketById(node->qid, ticket.get()) != 1) continue;
        ScopedRow<SLAStateRow> row;
        if (store->ReadSlaStateById(nullptr, node->slastateid, row.get()) != 1) continue;
        SLAStateRow* s = row.get();
        if (s->slalotid != ticket->slalotid || s->prioweight != SlaPriorityWeight(store, ticket->priorityid)) {
            RecomputeSlaDueTimes(store, ticket.get(), s);
            continue;
        }
        bool firstDue = s->firstrespat == 0 && s->firstrespdue > 0 && s->firstrespdue < now &&
                        s->firstrespbreach != s->firstrespdue;
        bool resolveDue =
            s->resolvedat == 0 && s->resolvedue > 0 && s->resolvedue < now && s->resolvebreach != s->resolvedue;
        bool nextDue =
            s->nextresparmed > 0 && s->nextrespdue > 0 && s->nextrespdue < now && s->nextrespbreach != s->nextrespdue;
        bool statusDue =
            s->statresparmed > 0 && s->statrespdue > 0 && s->statrespdue < now && s->statrespbreach != s->statrespdue;
        if (ticket->mergedto != 0 || IsFinishedStatus(store, ticket->statusid)) {
            // No event for a merged or finished ticket: the clocks are only marked.
            if (firstDue) store->RecordFirstResponseBreach(s->slastateid, s->firstrespdue, now);
            if (resolveDue) store->RecordResolutionBreach(s->slastateid, s->resolvedue, now);
            if (nextDue) store->RecordNextResponseBreach(s->slastateid, s->nextrespdue, now);
            if (statusDue) store->RecordStatusUpdateBreach(s->slastateid, s->statrespdue, now);
            continue;
        }
        int32_t r = 0;
        if (firstDue) {
            int64_t reply = 0;
            int32_t found = store->FindFirstAgentReplySince(s->qid, 0, &reply);
            if (found < 0) continue;
            if (found > 0 && reply <= s->firstrespdue) {
                // Answered in time; the fold has not seen the reply yet.
                if (store->SetSlaFirstResponseAt(s->slastateid, reply) < 0) continue;
            } else {
                r = RaiseSlaBreach(store, workerState, ticket.get(), s, SlaBreachFirstResponse, 800, s->firstrespdue,
                                   now);
                if (r < 0) continue;
                raised += r;
            }
        }
        if (resolveDue) {
            r = RaiseSlaBreach(store, workerState, ticket.get(), s, SlaBreachResolution, 850, s->resolvedue, now);
            if (r < 0) continue;
            raised += r;
        }
        if (nextDue) {
            int64_t reply = 0;
            int32_t found = store->FindFirstAgentReplySince(s->qid, s->nextresparmed + 1, &reply);
            if (found < 0) continue;
            if (!(found > 0 && reply <= s->nextrespdue)) {
                r = RaiseSlaBreach(store, workerState, ticket.get(), s, SlaBreachNextResponse, 810, s->nextrespdue,
                                   now);
                if (r < 0) continue;
                raised += r;
            }
        }
        if (statusDue) {
            int64_t reply = 0;
            int32_t found = store->FindFirstAgentReplySince(s->qid, s->statresparmed + 1, &reply);
            if (found < 0) continue;
            if (found > 0 && reply <= s->statrespdue) continue;
            r = RaiseSlaBreach(store, workerState, ticket.get(), s, SlaBreachStatusUpdate, 820, s->statrespdue, now);
            if (r > 0) raised += r;
        }
    }
    FreeSLAStateRowList(&overdue);
    return raised;
}

int32_t RunSlaSweep(WorkerSupervisor* record, SupportStore* store)
{
    // The worker thread's own memory: empty again in a restarted thread.
    thread_local SlaWorkerState state;
    if (!store) return 0;
    int32_t behind = 1;
    FoldSlaEvents(record, store, &state, &behind);
    if (behind == 0 && !(record && IsWorkerStopRequested(record))) ScanSlaBreaches(record, store, &state);
    return 0;
}
