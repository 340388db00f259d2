// hv_worker_sweeps.h - one sweep of each background worker of this subsystem,
// each handing over to its worker's own file.
#pragma once

struct WorkerSupervisor;

int NotifyWorkerSweep(WorkerSupervisor* record);
int SlaWorkerSweep(WorkerSupervisor* record);
int WebhookWorkerSweep(WorkerSupervisor* record);
int RunWebhookWorkerSweep(WorkerSupervisor* record);  // the webhook sweep on the record's store
int SocialWorkerSweep(WorkerSupervisor* record);
int AgentProgressWorkerSweep(WorkerSupervisor* record);
