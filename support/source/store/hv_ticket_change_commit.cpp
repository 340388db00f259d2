// hv_ticket_change_commit.cpp - a ticket change and its event in one
// transaction, with one more run after a lost connection or a conflict.
#include "store/hv_ticket_change_commit.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/hv_log.h"
#include "db/hv_db_failure.h"
#include "db/hv_db_types.h"
#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "db/hv_write_transaction.h"
#include "platform/hv_kill_point.h"
#include "store/hv_store_statements.h"
#include "store/hv_ticket_events.h"

namespace {

// Whether the change of a commit whose answer was lost is stored: 1 yes, 0
// no, -1 the read failed. The event commits with the change, so this
// change's own event row - the id its insert was given - tells both, when it
// carries what this change set at this change's time. The ticket's newest
// event of the code would not do: another request's change of the same code
// may have landed between the commit and this look, and a change that stood
// would then look absent and be run again over the newer one. On MariaDB the
// read runs after the lost session has ended (the reopen sees to it), so a
// COMMIT still under way cannot land after the look.
int32_t FindCommittedEvent(SupportStore* store, const TicketChangeEvent& event, uint64_t eventId)
{
    if (eventId == 0) return -1;
    ScopedTextBuffer sql;
    BuildRowSelectSql(TableDescOf<QueryEventRow>(), sql.get());
    sql.text.AppendCStr(" WHERE qeid = ? AND qid = ? AND eventcode = ?;");
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(eventId));
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(event.ticket->qid));
    ParamListAppendNumber(params.get(), ParamKindInt32, event.code);
    if (sql.text.Failed()) return -1;
    QueryEventRowList rows = {};
    const int32_t n = SelectQueryEventRows(store->connection, sql.get(), params.get(), &rows);
    const QueryEventRow* own = rows.first;
    const QueryRow* set = event.ticket;
    int32_t found = n < 0 ? -1 : 0;
    if (own && own->qeid == eventId && own->adddate == event.time && own->solverid == event.agentId &&
        own->status == static_cast<int32_t>(set->statusid) && own->priority == static_cast<int32_t>(set->priorityid) &&
        own->escalationlevel == static_cast<int32_t>(set->escalationlevel) && own->deptid == set->deptid)
        found = 1;
    FreeQueryEventRowList(&rows);
    return found;
}

void AuditUnsettledCommit(const TicketChangeEvent& event)
{
    char line[200];
    snprintf(line, sizeof line,
             "AUDIT ticket %llu: a change with event %d may have been stored - the commit's answer was lost and the "
             "check failed",
             static_cast<unsigned long long>(event.ticket->qid), event.code);
    WriteLogSinkLine(line);
}

// The class of a failure that rolled the whole run back and may be run again, else 0.
int32_t RetryableClass(CDBU* connection)
{
    int32_t failureClass = ClassifyDBFailure(connection);
    return failureClass == DBFailureLost || failureClass == DBFailureTransient ? failureClass : 0;
}

// One run: 1 committed, -1 failed (*retryClass: the class it may be run
// again after, or 0), else the attempt's refusal.
int32_t RunOnce(SupportStore* store, const TicketChangeEvent& event, const TicketChangeKillPoints& points,
                const std::function<int32_t()>& attempt, int32_t* retryClass)
{
    *retryClass = 0;
    CDBU* connection = store->connection;
    WriteTransaction tx;
    if (BeginWriteTransaction(connection, &tx) != 0) {
        // Nothing ran: like a lost connection, the whole may run once more.
        *retryClass = ClassifyDBFailure(connection) == DBFailureTransient ? DBFailureTransient : DBFailureLost;
        return kTicketChangeFailed;
    }
    int32_t answer = attempt();
    uint64_t eventId = 0;
    if (answer == kTicketChangeWritten) {
        answer = RecordTicketEventInTransaction(store, event.code, event.ticket, event.time, event.agentId,
                                                event.agentFirstName, event.agentLastName, event.agentEmail,
                                                event.actingAgentId, &eventId) == 1
                     ? kTicketChangeWritten
                     : kTicketChangeFailed;
    }
    if (answer == kTicketChangeWritten) {
        KillPoint(points.recorded);
        int32_t committed = 1;
        if (CommitWriteTransaction(&tx) != 0) {
            KillPoint("change-commit-lost");
            committed = FindCommittedEvent(store, event, eventId);
        }
        if (committed == 1) {
            KillPoint(points.committed);
            WriteCommittedEventAuditLine(store, event.code, event.ticket, event.agentId, event.agentFirstName,
                                         event.agentLastName, event.agentEmail);
            return 1;
        }
        if (committed < 0) AuditUnsettledCommit(event);
        // Not stored: as after a lost connection, the whole may run again.
        if (committed == 0) *retryClass = DBFailureLost;
        return kTicketChangeFailed;
    }
    // Classified before the rollback, whose own statement clears the cause.
    if (answer == kTicketChangeFailed) *retryClass = RetryableClass(connection);
    RollbackWriteTransaction(&tx);
    return answer;
}

}  // namespace

int32_t CommitTicketChange(SupportStore* store, const TicketChangeEvent& event, const TicketChangeKillPoints& points,
                           const std::function<int32_t()>& attempt)
{
    if (!store || !store->connection || !event.ticket) return kTicketChangeFailed;
    CDBU* connection = store->connection;
    // A caller that must not repeat (it answers for its own retries) gets one run.
    const bool mayRetry = GetDBThreadState()->noRetry == 0;
    int32_t retryClass = 0, unused = 0;
    int32_t answer = RunOnce(store, event, points, attempt, &retryClass);
    if (answer != kTicketChangeFailed || retryClass == 0 || !mayRetry) return answer;
    // A lost connection is run again at once; a conflict after the jitter,
    // except on SQLite, whose busy timeout has already waited.
    if (retryClass == DBFailureTransient && connection->GetBackEndType() != DBBackEndSQLite)
        std::this_thread::sleep_for(std::chrono::milliseconds(DBRetryJitterMs()));
    answer = RunOnce(store, event, points, attempt, &unused);
    if (answer == 1) LogDBRetrySucceeded("update", retryClass);
    return answer;
}
