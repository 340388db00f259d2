// hv_notify_worker.h - the agent notification worker: queued rows of
// helvn_s_agentnotify (an assignment, an SLA breach) go out as short mails in
// text and HTML through the sending channel of the ticket's department, one
// new SMTP connection per notification, retried on the queue's schedule.
#pragma once

#include <cstdint>

#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"

class SupportStore;
struct ServiceConfig;
struct WorkerSupervisor;

// The phrase and subject text of an event code.
const char* NotifyPhrase(int32_t eventCode);
const char* NotifySubjectText(int32_t eventCode);
// Appends text with & < > " written as entities; the apostrophe stays.
void AppendNotifyHtmlEscaped(TextBuffer* out, const char* text, int32_t length);

// The mail of a row: subject line, text and HTML bodies. wwwbaseurl may be
// null or empty (no link then).
void ComposeNotificationMail(const AgentNotifyRow* row, const char* wwwbaseurl, TextBuffer* subject, TextBuffer* text,
                             TextBuffer* html);

// 1 sent, 0 not (no channel or recipient, a password that does not open, the
// connection or the sending failed).
int32_t SendNotificationMail(const ChannelEmailRowNode* channel, const char* senderName, const char* recipient,
                             const char* subject, const char* textBody, const char* htmlBody);

// Stores the outcome: 1; 0 when it could not be stored (its line written).
int32_t SaveNotifyAttempt(SupportStore* store, int32_t nstatus, uint64_t anid, int32_t attempts, int64_t nextattempt,
                          const char* lasterr);

// One claimed row: 1 sent, 0 the SMTP sending failed, -1 any other outcome;
// the row's new state is stored in every case.
int32_t SendAgentNotification(const ServiceConfig* config, SupportStore* store, const AgentNotifyRow* row,
                              const ChannelEmailRowNode* channel);

// The sweep: stale claims, retention, then every due row. The number sent.
int32_t SweepAgentNotifications(WorkerSupervisor* record, SupportStore* store, const ServiceConfig* config);
