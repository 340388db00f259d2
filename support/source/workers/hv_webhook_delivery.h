// hv_webhook_delivery.h - the webhook worker's sweep: stale claims recovered,
// old and orphaned rows deleted, each due delivery claimed and posted once,
// its outcome saved on the retry schedule (60 s, 5 min, 30 min, 2 h, 6 h,
// then given up after the sixth attempt).
#pragma once

#include <stdint.h>

class SupportStore;
struct WebhookDeliveryRow;
struct WorkerSupervisor;

constexpr int32_t kWebhookAttemptLimit = 6;

// The wait after a failed attempt, by the attempts spent before it.
int64_t WebhookRetryDelay(int32_t attemptsBefore);

// One sweep; record may be null (no stop test). The deliveries that succeeded.
int32_t SweepWebhookDeliveries(WorkerSupervisor* record, SupportStore* store);

// One claimed delivery: 1 delivered, 0 otherwise. The row ends waiting,
// delivered or given up unless saving its state failed.
int32_t DeliverWebhook(SupportStore* store, const WebhookDeliveryRow* row);

// Saves an outcome; when that fails writes why and that the recovery takes
// the row up. The store's result.
int32_t SaveWebhookAttempt(SupportStore* store, int32_t state, uint64_t wdid, int32_t attempts, int64_t nextattempt,
                           int32_t lastcode, const char* lasterr);

// Forgets the calling thread's read-failure counters (a new worker thread
// starts without any).
void ResetWebhookReadFailures(void);
