// hv_worker_sweeps.h - one sweep of each background worker of this subsystem.
// The sweeps do nothing yet: the workers run, wait their interval and stop on
// request, and their work joins them as the ticket store gains it.
#pragma once

struct WorkerSupervisor;

int NotifyWorkerSweep(WorkerSupervisor* record);
int SlaWorkerSweep(WorkerSupervisor* record);
int WebhookWorkerSweep(WorkerSupervisor* record);
int RunWebhookWorkerSweep(WorkerSupervisor* record);  // the webhook sweep on the record's store
int SocialWorkerSweep(WorkerSupervisor* record);
int AgentProgressWorkerSweep(WorkerSupervisor* record);
