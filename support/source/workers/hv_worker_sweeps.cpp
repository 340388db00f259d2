// hv_worker_sweeps.cpp - the sweeps of the SLA, notification, webhook,
// social and agent-progress workers, each handing over to its worker's code.
// Each returns 0: keep running.
#include "workers/hv_worker_sweeps.h"

#include "store/hv_worker_frame.h"
#include "workers/hv_notify_worker.h"
#include "workers/hv_progress_worker.h"
#include "workers/hv_sla_worker.h"
#include "workers/hv_social_worker.h"

int NotifyWorkerSweep(WorkerSupervisor* record)
{
    if (record->store)
        SweepAgentNotifications(record, record->store, static_cast<const ServiceConfig*>(record->context));
    return 0;
}
int SlaWorkerSweep(WorkerSupervisor* record)
{
    return RunSlaSweep(record, record->store);
}
int WebhookWorkerSweep(WorkerSupervisor* record)
{
    return RunWebhookWorkerSweep(record);  // workers/hv_webhook_delivery.cpp
}
int SocialWorkerSweep(WorkerSupervisor* record)
{
    return RunSocialWorkerSweep(record);  // workers/hv_social_worker.cpp
}
int AgentProgressWorkerSweep(WorkerSupervisor* record)
{
    return RunAgentProgressSweep(record);  // workers/hv_progress_worker.cpp
}
