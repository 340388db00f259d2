// hv_worker_sweeps.cpp - the (still empty) sweeps of the SLA, notification,
// webhook, social and agent-progress workers. Each returns 0: keep running.
#include "workers/hv_worker_sweeps.h"

#include "workers/hv_progress_worker.h"

int NotifyWorkerSweep(WorkerSupervisor*)
{
    return 0;
}
int SlaWorkerSweep(WorkerSupervisor*)
{
    return 0;
}
int WebhookWorkerSweep(WorkerSupervisor* record)
{
    return RunWebhookWorkerSweep(record);  // workers/hv_webhook_delivery.cpp
}
int SocialWorkerSweep(WorkerSupervisor*)
{
    return 0;
}
int AgentProgressWorkerSweep(WorkerSupervisor* record)
{
    return RunAgentProgressSweep(record);  // workers/hv_progress_worker.cpp
}
