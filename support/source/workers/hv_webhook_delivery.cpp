// hv_webhook_delivery.cpp - delivery of the queued webhook events. AUDIT lines
// go to the LogSink; the handler's other lines go to standard output. The
// claim guards each row, so a row is posted by one sweep only; a row whose
// outcome could not be saved stays claimed and comes back through the
// stale-claim recovery after 10 minutes, with the same delivery id.
#include "workers/hv_webhook_delivery.h"

#include "workers/hv_worker_sweeps.h"

#include <stdio.h>

#include "core/hv_log.h"
#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"
#include "db/hv_support_store.h"
#include "outbound/hv_webhook_request.h"
#include "platform/hv_clock.h"
#include "store/hv_ticket_event_codes.h"
#include "store/hv_worker_frame.h"

namespace {

// Posts queued webhook events one by one and records the outcome. SweepWebhookDeliveries recovers
// stale claims and deletes old and orphaned rows, then claims due rows and hands them to
// DeliverWebhook, which looks up the webhook, posts, and saves the row as delivered, waiting or
// given up. The attempt count in the row drives the growing delay and the final give-up. Failed
// database reads are counted apart, in per-thread slots that allow ten in a row without cost. A
// webhook that failed is remembered for the rest of the sweep, so its other rows wait.
enum DeliveryState : int32_t {
    kWaiting = 0,
    kDelivered = 2,
    kGivenUp = 3,
};

constexpr int64_t kStaleClaimSeconds = 600;
// 2592000 seconds are 30 days.
constexpr int64_t kRetentionSeconds = 2592000;
constexpr int32_t kReadFailuresFree = 10;
constexpr int32_t kFailingRemembered = 50;
constexpr int32_t kCounterSlots = 64;
// Keeps the count far from overflow; past eleven the exact number makes no difference.
constexpr int32_t kCounterCap = 1000000;

// Read failures of the webhook lookup, per delivery, for this worker thread.
struct ReadFailureSlot {
    uint64_t wdid;
    int32_t count;
    uint64_t stamp;  // 0: free
};
// Each thread has its own slots, held in memory only, so a delivery's free reads start afresh
// after a restart.
thread_local ReadFailureSlot t_slots[kCounterSlots];
thread_local uint64_t t_useCounter = 0;

ReadFailureSlot* FindSlot(uint64_t wdid)
{
    // A hit gets a new stamp, which keeps a recently used slot from being the one CountReadFailure
    // replaces.
    for (ReadFailureSlot& s : t_slots)
        if (s.stamp != 0 && s.wdid == wdid) {
            s.stamp = ++t_useCounter;
            return &s;
        }
    return nullptr;
}

int32_t CountReadFailure(uint64_t wdid)
{
    ReadFailureSlot* slot = FindSlot(wdid);
    if (!slot) {
        // Takes the first free slot, else the one with the smallest stamp. With all 64 in use, a
        // 65th delivery displaces the one unused longest, which counts from 1 again if it returns.
        slot = &t_slots[0];
        for (ReadFailureSlot& s : t_slots) {
            if (s.stamp == 0) {
                slot = &s;
                break;
            }
            if (s.stamp < slot->stamp) slot = &s;
        }
        *slot = {wdid, 0, ++t_useCounter};
    }
    if (slot->count < kCounterCap) slot->count++;
    return slot->count;
}

void ClearReadFailure(uint64_t wdid)
{
    ReadFailureSlot* slot = FindSlot(wdid);
    if (slot) *slot = {0, 0, 0};
}

void PrintLine(const char* text)
{
    fputs(text, stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

void WriteAudit(const char* text)
{
    WriteLogSinkLine(text);
}

void PrintSaveFailed(uint64_t wdid)
{
    char line[300];
    snprintf(line, sizeof line,
             "Webhook handler: delivery %llu - its new state could not be saved; the stale-claim recovery takes it "
             "up in %d minutes and may report it as stopped mid-send",
             static_cast<unsigned long long>(wdid), static_cast<int>(kStaleClaimSeconds / 60));
    PrintLine(line);
}

void AuditGivenUp(const WebhookDeliveryRow* row, int32_t attempts)
{
    char line[300];
    snprintf(line, sizeof line,
             "AUDIT webhook delivery %llu (webhook %llu, ticket %llu) failed permanently after %d attempts",
             static_cast<unsigned long long>(row->wdid), static_cast<unsigned long long>(row->whid),
             static_cast<unsigned long long>(row->qid), attempts);
    WriteAudit(line);
}

// A direct save of steps that are not an attempt's outcome.
int32_t SaveDirect(SupportStore* store, int32_t state, uint64_t wdid, int32_t attempts, int64_t next, const char* err)
{
    // The response code is saved as 0 because no request was made.
    int32_t saved = store->SaveWebhookDeliveryResult(wdid, state, attempts, next, 0, err);
    if (saved < 0) PrintSaveFailed(wdid);
    return saved;
}

// Spends one attempt without a post: waits again, or gives up at the limit.
void SpendAttempt(SupportStore* store, const WebhookDeliveryRow* row, int64_t now, const char* waitText,
                  const char* giveUpText)
{
    // row->attempts is the count before this one. With 2 behind it, n is 3 and, below the limit,
    // the wait is 1800 seconds.
    int32_t n = row->attempts + 1;
    if (n < kWebhookAttemptLimit) {
        SaveDirect(store, kWaiting, row->wdid, n, now + WebhookRetryDelay(row->attempts), waitText);
    } else if (SaveDirect(store, kGivenUp, row->wdid, n, now, giveUpText) >= 0) {
        // Audited only once the state is stored, so a failed save does not report a give-up as
        // final.
        AuditGivenUp(row, n);
    }
}

bool StopRequested(WorkerSupervisor* record)
{
    return record && IsWorkerStopRequested(record);
}

}  // namespace

int64_t WebhookRetryDelay(int32_t attemptsBefore)
{
    static const int64_t kDelays[] = {60, 300, 1800, 7200, 21600};
    // Clamped to the table: a negative count gives 60 seconds, 4 and above give 21600.
    if (attemptsBefore < 0) attemptsBefore = 0;
    if (attemptsBefore > 4) attemptsBefore = 4;
    return kDelays[attemptsBefore];
}

void ResetWebhookReadFailures(void)
{
    for (ReadFailureSlot& s : t_slots) s = {0, 0, 0};
    t_useCounter = 0;
}

int32_t SaveWebhookAttempt(SupportStore* store, int32_t state, uint64_t wdid, int32_t attempts, int64_t nextattempt,
                           int32_t lastcode, const char* lasterr)
{
    int32_t saved = store->SaveWebhookDeliveryResult(wdid, state, attempts, nextattempt, lastcode, lasterr);
    if (saved < 0) {
        if (state == kDelivered) {
            char line[200];
            snprintf(line, sizeof line,
                     "AUDIT webhook delivery %llu was delivered but its state could not be saved - it may be "
                     "delivered again",
                     static_cast<unsigned long long>(wdid));
            WriteAudit(line);
        } else {
            PrintSaveFailed(wdid);
        }
    }
    return saved;
}

// Expects a row the caller has already claimed. Returns 1 for a successful post, even when saving
// that result fails, and 0 otherwise; the sweep takes 0 as the sign to leave this webhook alone.
int32_t DeliverWebhook(SupportStore* store, const WebhookDeliveryRow* row)
{
    int64_t now = WallClockNow();
    int32_t n = row->attempts + 1;
    WebhookRow webhook{};
    int32_t found = store->ReadWebhookById(row->whid, &webhook);
    if (found < 0) {
        FreeWebhookRowStrings(&webhook);
        int32_t count = CountReadFailure(row->wdid);
        if (count <= kReadFailuresFree) {
            // The attempt count is passed on unchanged, so a short database outage does not use up
            // the delivery's attempts.
            SaveDirect(store, kWaiting, row->wdid, row->attempts, now + 60,
                       "webhook lookup failed (database) - will retry");
            return 0;
        }
        // Tests for exactly 11, so the line appears at the change and not again for later failures
        // in the run.
        if (count == kReadFailuresFree + 1) {
            char line[300];
            snprintf(line, sizeof line,
                     "Webhook handler: delivery %llu - webhook %llu could not be read %d times in a row (database); "
                     "each further failed read now spends one of its %d attempts",
                     static_cast<unsigned long long>(row->wdid), static_cast<unsigned long long>(row->whid),
                     kReadFailuresFree, kWebhookAttemptLimit);
            PrintLine(line);
        }
        if (n < kWebhookAttemptLimit) {
            SaveDirect(store, kWaiting, row->wdid, n, now + WebhookRetryDelay(row->attempts),
                       "webhook lookup failed repeatedly (database) - backing off");
        } else {
            if (SaveDirect(store, kGivenUp, row->wdid, n, now, "webhook lookup failed repeatedly (database)") >= 0)
                AuditGivenUp(row, n);
            // Freed even if the save failed, so a recovered row begins a new count.
            ClearReadFailure(row->wdid);
        }
        return 0;
    }
    // A read that worked ends the run, even when it found no webhook.
    ClearReadFailure(row->wdid);
    // A missing or disabled webhook spends attempts with the usual delays, so one enabled again
    // before the limit still gets the delivery.
    if (found == 0 || webhook.isnotactive != 0) {
        FreeWebhookRowStrings(&webhook);
        SpendAttempt(store, row, now, "webhook removed or disabled", "webhook removed or disabled");
        return 0;
    }
    int32_t status = 0;
    TextBuffer error{};
    // The request gets a fresh clock reading, while the next attempt is reckoned from now, taken
    // before the lookup; time spent posting therefore counts towards the delay.
    int ok = PostWebhookRequest(&webhook, TicketEventName(row->eventcode), row->wdid, &row->payload, WallClockNow(),
                                &status, &error);
    FreeWebhookRowStrings(&webhook);
    if (ok) {
        error.Release();
        SaveWebhookAttempt(store, kDelivered, row->wdid, n, now, status, "");
        return 1;
    }
    if (n < kWebhookAttemptLimit) {
        SaveWebhookAttempt(store, kWaiting, row->wdid, n, now + WebhookRetryDelay(row->attempts), status, error.CStr());
    } else if (SaveWebhookAttempt(store, kGivenUp, row->wdid, n, now, status, error.CStr()) >= 0) {
        AuditGivenUp(row, n);
    }
    error.Release();
    return 0;
}

int32_t SweepWebhookDeliveries(WorkerSupervisor* record, SupportStore* store)
{
    int64_t now = WallClockNow();
    int32_t givenUp = 0;
    // With now at 10000, the cutoff passed is 9400: a claim is taken as abandoned once it is about
    // 600 seconds old.
    int32_t requeued = store->RecoverWebhookClaims(now - kStaleClaimSeconds, &givenUp);
    char line[300];
    if (requeued > 0) {
        snprintf(line, sizeof line, "Webhook handler: requeued %d delivery(ies) orphaned by a previous shutdown",
                 requeued);
        PrintLine(line);
    }
    if (givenUp > 0) {
        snprintf(line, sizeof line,
                 "AUDIT gave up on %d webhook delivery(ies): the service stopped mid-send on every one of its %d "
                 "attempts (crash or restart) - see lasterr in helvn_s_webhookdelivery",
                 givenUp, kWebhookAttemptLimit);
        WriteAudit(line);
    }
    if (StopRequested(record)) return 0;
    store->DeleteOldWebhookDeliveries(now - kRetentionSeconds);
    if (StopRequested(record)) return 0;
    store->DeleteOrphanWebhookDeliveries();
    if (StopRequested(record)) return 0;
    WebhookDeliveryRowList due;
    InitRowList(&due);
    store->ListDueWebhookDeliveries(&due, now);
    uint64_t failing[kFailingRemembered];
    int32_t failingCount = 0, delivered = 0;
    for (const WebhookDeliveryRowNode* row = due.first; row; row = row->next) {
        // Rows not yet claimed keep their state, so a later sweep can take them up.
        if (StopRequested(record)) break;
        bool skip = false;
        // Skipped before the claim, so the row keeps its attempts. A remembered endpoint that
        // fails costs one post per sweep, not one per queued row.
        for (int32_t i = 0; i < failingCount && !skip; i++) skip = failing[i] == row->whid;
        if (skip) continue;
        // Without a claim of its own this sweep must not post the row.
        if (store->ClaimWebhookDelivery(row->wdid, WallClockNow()) != 1) continue;
        if (DeliverWebhook(store, row)) {
            delivered++;
        } else if (failingCount < kFailingRemembered) {
            // Once 50 entries are held, further failing webhooks are not remembered and their
            // other rows are still tried.
            failing[failingCount++] = row->whid;
        }
    }
    FreeWebhookDeliveryRowList(&due);
    return delivered;
}

int RunWebhookWorkerSweep(WorkerSupervisor* record)
{
    if (record && record->store) SweepWebhookDeliveries(record, record->store);
    return 0;
}
