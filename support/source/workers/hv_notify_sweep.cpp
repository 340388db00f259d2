// hv_notify_sweep.cpp - the agent notification worker's sweep: stale claims
// back to waiting (or given up), old rows deleted, then every due row claimed
// and sent through its department's channel. A channel that failed is not
// tried again within the sweep; its other rows wait for the next one.
#include <cstdio>

#include "core/hv_log.h"
#include "core/hv_service_config.h"
#include "db/hv_db_failure.h"
#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "mail/hv_sending_channel.h"
#include "platform/hv_clock.h"
#include "store/hv_store_statements.h"
#include "store/hv_worker_frame.h"
#include "store/hv_worker_lines.h"
#include "workers/hv_notify_worker.h"
#include "workers/hv_scoped_row.h"

namespace {

// The last attempt is the one that brings the count to this limit. A row stored with attempts 5
// makes its sixth attempt, and if that fails it is given up instead of going back to waiting.
constexpr int32_t kAttemptLimit = 6;
// Indexed by the attempts made before the current one: the first failure waits 60 seconds, the
// fifth 21600. Together the five waits come to 30960 seconds, well under the expiry of 86400, so a
// row that is retried on time runs out of attempts before it expires.
constexpr int64_t kRetryDelays[] = {60, 300, 1800, 7200, 21600};
constexpr int64_t kExpirySeconds = 86400;
constexpr int64_t kRetentionSeconds = 604800;
// The claim age, ten minutes, after which the sweep takes a claim as left behind.
// SaveNotifyAttempt also divides it by 60 to name the wait in its log line.
constexpr int64_t kStaleClaimSeconds = 600;
// The size of the sweep's list of failed channels. Once it is full, a further failing channel is
// not recorded and its later rows are still tried.
constexpr int32_t kFailingChannels = 20;
const char kDefaultSenderName[] = "Support Center";

// The values stored as nstatus. Done covers skipped rows as well as sent ones; the reason in
// lasterr tells them apart, being empty for a mail that was sent.
enum NotifyState : int32_t {
    kNotifyWaiting = 0,
    kNotifyDone = 2,
    kNotifyGivenUp = 3,
};

// Clamps the count to 0..4, the valid indexes of the table, so a stored count outside that range
// cannot read past it.
int64_t RetryDelay(int32_t attemptsBefore)
{
    if (attemptsBefore < 0) attemptsBefore = 0;
    if (attemptsBefore > 4) attemptsBefore = 4;
    return kRetryDelays[attemptsBefore];
}

// Without a supervisor record there is nothing to ask, and the sweep runs to its end.
bool Stopping(WorkerSupervisor* record)
{
    return record && IsWorkerStopRequested(record);
}

// The agent by sid, read from the database: 1, 0 none, -1 failed.
int32_t ReadAgent(SupportStore* store, uint64_t sid, SolverRow* out)
{
    ScopedTextBuffer sql;
    BuildRowSelectSql(TableDescOf<SolverRow>(), sql.get());
    sql.text.AppendCStr(" WHERE sid = ?;");
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(sid));
    SolverRowList rows = {};
    int32_t n = SelectRowsWithRetry<SolverRow>(store->GetConnection(), sql.get(), params.get(), &rows);
    int32_t result = n < 0 ? -1 : (rows.first ? 1 : 0);
    // The copy has to come before the list is freed, because rows.first belongs to the list.
    if (result == 1) CopySolverRow(out, rows.first);
    FreeSolverRowList(&rows);
    return result;
}

// The organisation name is used only when branding could be read, is enabled and has a name that
// is not empty. In the other cases the buffer is emptied first, so the default is not appended to
// older text.
void SenderNameOf(SupportStore* store, TextBuffer* out)
{
    ScopedRow<BrandingRow> branding;
    if (store->ReadBranding(branding.get()) != 0 && branding->isenabled && branding->orgname.data &&
        branding->orgname.length > 0)
        out->Assign(branding->orgname.data, branding->orgname.length);
    else {
        out->Free();
        out->AppendCStr(kDefaultSenderName);
    }
}

// Asked before rows are claimed: with no usable channel at all, the sweep ends without using up an
// attempt of any row.
bool AnyChannelCanSend(SupportStore* store)
{
    for (const ChannelEmailRowNode* row = store->channelEmailList.first; row; row = row->next)
        if (IsSendingChannelUsable(row)) return true;
    return false;
}

void HandlerLine(const char* text)
{
    WriteWorkerLine(text, 0);
}

}  // namespace

int32_t SaveNotifyAttempt(SupportStore* store, int32_t nstatus, uint64_t anid, int32_t attempts, int64_t nextattempt,
                          const char* lasterr)
{
    if (store->SaveAgentNotificationResult(anid, nstatus, attempts, nextattempt, lasterr) >= 0) return 1;
    char line[300];
    // Done with an empty reason means the mail has already left. That case gets its own AUDIT
    // line, because the row still looks claimed and a later recovery can lead to a second mail.
    if (nstatus == kNotifyDone && (!lasterr || !*lasterr))
        snprintf(line, sizeof line,
                 "AUDIT agent notification %llu was sent but its SENT state could not be saved - it may be sent again",
                 static_cast<unsigned long long>(anid));
    else
        snprintf(line, sizeof line,
                 "Notify handler: agent notification %llu - its new state could not be saved; the stale-claim "
                 "recovery takes it up in %d minutes and may report it as stopped mid-send",
                 static_cast<unsigned long long>(anid), static_cast<int>(kStaleClaimSeconds / 60));
    WriteLogSinkLine(line);
    return 0;
}

// The caller must have claimed the row. The result also steers the sweep: 0 marks the channel as
// failing, while -1 is about the row or its recipient and leaves the channel in use.
int32_t SendAgentNotification(const ServiceConfig* config, SupportStore* store, const AgentNotifyRow* row,
                              const ChannelEmailRowNode* channel)
{
    int64_t now = WallClockNow();
    // Counts the attempt now being made; this value is stored, while RetryDelay takes the count
    // before it.
    int32_t n = row->attempts + 1;
    // Age runs from the row's creation, so retries do not extend it. A row exactly 86400 seconds
    // old is still sent; one second more and it is closed.
    if (now - row->adddate > kExpirySeconds) {
        SaveNotifyAttempt(store, kNotifyDone, row->anid, n, now, "skipped: notification expired unsent");
        return -1;
    }
    ScopedRow<SolverRow> agent;
    int32_t found = row->sid != 0 ? ReadAgent(store, row->sid, agent.get()) : 0;
    // A missing agent and a failed read take the same path, since the read may succeed later. The
    // row is retried until the limit and then given up with a text that names both causes.
    if (found != 1) {
        if (n < kAttemptLimit)
            SaveNotifyAttempt(store, kNotifyWaiting, row->anid, n, now + RetryDelay(row->attempts),
                              "recipient lookup failed");
        else
            SaveNotifyAttempt(store, kNotifyGivenUp, row->anid, n, now,
                              "recipient lookup failed repeatedly (account removed or database unavailable)");
        return -1;
    }
    const char* skip = nullptr;
    if (agent->isnotactive)
        skip = "skipped: recipient deactivated";
    else if (agent->sflags & 8u)
        skip = "skipped: recipient opted out";
    else if (!agent->loginemail.data || agent->loginemail.length <= 0)
        skip = "skipped: recipient has no email address";
    if (skip) {
        // A skip is final: the row is stored as done and does not come back if the agent is
        // reactivated or gets an address later.
        SaveNotifyAttempt(store, kNotifyDone, row->anid, n, now, skip);
        return -1;
    }

    ScopedTextBuffer subject, text, html, senderName;
    ComposeNotificationMail(row, config ? config->wwwbaseurl.CStr() : nullptr, subject.get(), text.get(), html.get());
    SenderNameOf(store, senderName.get());
    ScopedTextBuffer recipient;
    recipient.text.Assign(agent->loginemail.data, agent->loginemail.length);
    if (SendNotificationMail(channel, senderName.CStr(), recipient.CStr(), subject.CStr(), text.CStr(), html.CStr()) ==
        1) {
        // The result stays 1 even when this save fails, because the mail is out and the channel
        // worked.
        SaveNotifyAttempt(store, kNotifyDone, row->anid, n, now, "");
        return 1;
    }
    // Example: a row with 2 earlier attempts gets n = 3 and is due again after 1800 seconds.
    if (n < kAttemptLimit) {
        SaveNotifyAttempt(store, kNotifyWaiting, row->anid, n, now + RetryDelay(row->attempts), "smtp send failed");
        return 0;
    }
    // The permanent failure is logged only once it is stored. If the save failed,
    // SaveNotifyAttempt has written its own line and the row is not given up yet.
    if (!SaveNotifyAttempt(store, kNotifyGivenUp, row->anid, n, now, "smtp send failed")) return 0;
    char line[300];
    snprintf(line, sizeof line,
             "AUDIT agent notification %llu (ticket %llu, agent sid %llu) failed permanently after %d attempts",
             static_cast<unsigned long long>(row->anid), static_cast<unsigned long long>(row->qid),
             static_cast<unsigned long long>(row->sid), n);
    WriteLogSinkLine(line);
    return 0;
}

int32_t SweepAgentNotifications(WorkerSupervisor* record, SupportStore* store, const ServiceConfig* config)
{
    int64_t now = WallClockNow();
    int32_t givenUp = 0;
    int32_t requeued = store->RecoverAgentNotificationClaims(now - kStaleClaimSeconds, &givenUp);
    char line[300];
    if (requeued > 0) {
        snprintf(line, sizeof line, "Notify handler: requeued %d notification(s) orphaned by a previous shutdown",
                 requeued);
        HandlerLine(line);
    }
    if (givenUp > 0) {
        snprintf(line, sizeof line,
                 "AUDIT gave up on %d agent notification(s): the service stopped mid-send on every one of its %d "
                 "attempts (crash or restart) - see lasterr in helvn_s_agentnotify",
                 givenUp, kAttemptLimit);
        WriteLogSinkLine(line);
    }
    if (Stopping(record)) return 0;
    {
        ScopedParamList params;
        // Goes by age alone, whatever the row's state. Seven days lies far beyond the one-day
        // expiry.
        ParamListAppendNumber(params.get(), ParamKindInt64, now - kRetentionSeconds);
        int32_t retried = 0;
        DeleteWithRetry(store->GetConnection(), "DELETE FROM helvn_s_agentnotify WHERE adddate < ?;", 0, params.get(),
                        &retried);
    }
    if (Stopping(record)) return 0;
    if (!AnyChannelCanSend(store)) return 0;  // every row stays due
    if (Stopping(record)) return 0;

    AgentNotifyRowList due = {};
    store->ListDueAgentNotifications(&due, now);
    uint32_t failing[kFailingChannels];
    int32_t failingCount = 0;
    int32_t sent = 0;
    for (AgentNotifyRowNode* row = due.first; row; row = row->next) {
        if (Stopping(record)) break;
        uint32_t deptid = 0;
        if (row->qid != 0) {
            ScopedRow<QueryRow> ticket;
            // The row is claimed before its failed lookup is recorded, so the attempt is counted
            // only by the worker that holds the claim.
            if (store->FindTicketById(row->qid, ticket.get()) != 1) {
                int64_t claimTime = WallClockNow();
                if (store->ClaimAgentNotification(row->anid, claimTime) != 1) continue;
                int32_t n = row->attempts + 1;
                if (n < kAttemptLimit)
                    SaveNotifyAttempt(store, kNotifyWaiting, row->anid, n, claimTime + RetryDelay(row->attempts),
                                      "ticket lookup failed");
                else
                    SaveNotifyAttempt(store, kNotifyGivenUp, row->anid, n, claimTime,
                                      "ticket lookup failed repeatedly (ticket removed or database unavailable)");
                continue;
            }
            deptid = ticket->deptid;
        }
        const ChannelEmailRowNode* channel = SelectSendingChannel(store, deptid);
        if (!channel) {
            // No channel for this department is a final outcome: the row is closed with the
            // reason, and a channel set up later does not revive it.
            int64_t claimTime = WallClockNow();
            if (store->ClaimAgentNotification(row->anid, claimTime) != 1) continue;
            int state = DeptOutgoingMailState(store, deptid);
            const char* reason = state == -1   ? "skipped: department's outgoing email has no sender address"
                                 : state == -2 ? "skipped: department's outgoing email is switched off"
                                               : "skipped: department has no outgoing email server";
            SaveNotifyAttempt(store, kNotifyDone, row->anid, row->attempts + 1, claimTime, reason);
            continue;
        }
        bool failed = false;
        for (int32_t i = 0; i < failingCount; i++)
            if (failing[i] == channel->emailchid) failed = true;
        // Tested before the claim, so the row stays waiting and loses no attempt to a channel that
        // has just failed.
        if (failed) continue;
        // The clock is read again here, because earlier sends may have taken long and a claim
        // dated at the sweep's start would look stale too soon.
        if (store->ClaimAgentNotification(row->anid, WallClockNow()) != 1) continue;
        int32_t result = SendAgentNotification(config, store, row, channel);
        if (result == 1) sent++;
        if (result == 0 && failingCount < kFailingChannels) failing[failingCount++] = channel->emailchid;
    }
    // The row pointers used in the loop point into this list, so it is freed only after the last
    // send.
    FreeAgentNotifyRowList(&due);
    return sent;
}
