// hv_ticket_single_updates.cpp - the one-statement ticket changes of the
// agent pages: assignment, priority, escalation, status and department.
//
// Each reads the ticket and updates it inside the connection's sequence lock,
// so request threads sharing the main connection cannot interleave; only the
// escalation carries a guard (its old level) against other connections. The
// update and its event commit together (hv_ticket_change_commit.h): a crash
// between them would keep a change that no webhook, notification or event
// list ever heard of.
#include <initializer_list>
#include <utility>

#include "db/hv_config_cache.h"
#include "db/hv_db_failure.h"
#include "db/hv_support_store.h"
#include "platform/hv_kill_point.h"
#include "store/hv_sla_policy.h"
#include "store/hv_store_statements.h"
#include "store/hv_ticket_change_commit.h"
#include "store/hv_ticket_event_codes.h"
#include "store/hv_ticket_events.h"

namespace {

constexpr uint32_t kTopEscalationLevel = 9;

const TicketChangeKillPoints kUpdateKillPoints = {"update-event", "update-commit"};

struct ScopedTicket {
    QueryRow row;
    ScopedTicket() { ClearQueryRow(&row); }
    ~ScopedTicket() { FreeQueryRowStrings(&row); }
    void Reset()
    {
        FreeQueryRowStrings(&row);
        ClearQueryRow(&row);
    }
};

// Reads the ticket to change (again, on a second run): 1 changeable, 0 missing,
// merged or (checkDept) no longer in the department the caller saw, -1 the
// read failed.
int32_t ReadChangeableTicket(SupportStore* store, uint64_t qid, ScopedTicket* ticket, bool checkDept,
                             uint32_t seenDeptid)
{
    ticket->Reset();
    int32_t read = store->ReadTicketById(qid, &ticket->row);
    if (read != 1) return read < 0 ? kTicketChangeFailed : 0;
    if (ticket->row.mergedto != 0) return 0;
    return !checkDept || ticket->row.deptid == seenDeptid ? 1 : 0;
}

int64_t Id(uint64_t id)
{
    return static_cast<int64_t>(id);
}

// One update inside the change's transaction, run once: a lost connection or
// a conflict ends the transaction, and the whole change is what runs again.
// The attempt's answer: written, 0 when no row changed, or failed.
int32_t UpdateColumns(CDBU* connection, const char* sql, std::initializer_list<std::pair<int32_t, int64_t>> values)
{
    ScopedParamList params;
    for (const auto& v : values) ParamListAppendNumber(params.get(), v.first, v.second);
    int32_t failureClass = 0, retried = 0;
    int changed = UpdateWithRetryCString(connection, sql, params.get(), HV_DB_RETRY_NEVER, &failureClass, &retried);
    if (changed < 0) return kTicketChangeFailed;
    if (changed == 0) return 0;
    KillPoint("update-row");
    return kTicketChangeWritten;
}

TicketChangeEvent ChangeEvent(int32_t code, const ScopedTicket& ticket, int64_t now, uint64_t agentId,
                              const char* firstname, const char* lastname, const char* email, uint64_t actingSid)
{
    return {code, &ticket.row, now, agentId, firstname, lastname, email, actingSid};
}

}  // namespace

int32_t SupportStore::AssignTicket(uint64_t qid, uint64_t newSid, uint64_t actingSid, const char* firstname,
                                   const char* lastname, const char* email, int32_t onlyIfUnassigned)
{
    if (qid == 0) return 0;
    const int64_t now = CurrentUnixTime();
    ScopedTicket ticket;
    // The new agent is told unless he assigned the ticket to himself.
    TicketChangeEvent event =
        ChangeEvent(TicketEventAssigned, ticket, now, newSid, firstname, lastname, email, actingSid);
    // The event is recorded inside the lock: the transaction holds the
    // connection until its commit in any case.
    SequenceLockGuard sequence(connection);
    return CommitTicketChange(this, event, kUpdateKillPoints, [&]() -> int32_t {
        int32_t ready = ReadChangeableTicket(this, qid, &ticket, false, 0);
        if (ready != 1) return ready;
        if (onlyIfUnassigned && ticket.row.sid != 0) return 0;
        if (newSid == ticket.row.sid) return 2;
        int32_t written = UpdateColumns(
            connection, "UPDATE helvn_s_query SET sid = ?, prevsid = ? WHERE qid = ?;",
            {{ParamKindUInt64, Id(newSid)}, {ParamKindUInt64, Id(ticket.row.sid)}, {ParamKindUInt64, Id(qid)}});
        if (written != kTicketChangeWritten) return written;
        ticket.row.prevsid = ticket.row.sid;
        ticket.row.sid = newSid;
        return kTicketChangeWritten;
    });
}

namespace {

// Priority and status: one column, no guard, event after the change.
int32_t ChangeTicketColumn(SupportStore* store, uint64_t qid, uint32_t value, uint32_t seenDeptid,
                           uint32_t QueryRow::*column, const char* sql, int32_t code, uint64_t actingSid,
                           const char* firstname, const char* lastname, const char* email)
{
    if (qid == 0) return 0;
    const int64_t now = CurrentUnixTime();
    ScopedTicket ticket;
    TicketChangeEvent event = ChangeEvent(code, ticket, now, actingSid, firstname, lastname, email, 0);
    SequenceLockGuard sequence(store->connection);
    return CommitTicketChange(store, event, kUpdateKillPoints, [&]() -> int32_t {
        int32_t ready = ReadChangeableTicket(store, qid, &ticket, true, seenDeptid);
        if (ready != 1) return ready;
        if (value == ticket.row.*column) return 2;
        int32_t written = UpdateColumns(store->connection, sql, {{ParamKindUInt32, value}, {ParamKindUInt64, Id(qid)}});
        if (written == kTicketChangeWritten) ticket.row.*column = value;
        return written;
    });
}

}  // namespace

int32_t SupportStore::SetTicketPriority(uint64_t qid, uint32_t priorityid, uint32_t seenDeptid, uint64_t actingSid,
                                        const char* firstname, const char* lastname, const char* email)
{
    return ChangeTicketColumn(this, qid, priorityid, seenDeptid, &QueryRow::priorityid,
                              "UPDATE helvn_s_query SET priorityid = ? WHERE qid = ?;", TicketEventPriorityChanged,
                              actingSid, firstname, lastname, email);
}

int32_t SupportStore::SetTicketStatus(uint64_t qid, uint32_t statusid, uint32_t seenDeptid, uint64_t actingSid,
                                      const char* firstname, const char* lastname, const char* email)
{
    if (statusid == 0) return 0;
    return ChangeTicketColumn(this, qid, statusid, seenDeptid, &QueryRow::statusid,
                              "UPDATE helvn_s_query SET statusid = ? WHERE qid = ?;", TicketEventStatusChanged,
                              actingSid, firstname, lastname, email);
}

int32_t SupportStore::TransferTicketDepartment(uint64_t qid, uint32_t deptid, uint32_t seenDeptid, uint64_t actingSid,
                                               const char* firstname, const char* lastname, const char* email)
{
    if (qid == 0 || deptid == 0) return 0;
    const int64_t now = CurrentUnixTime();
    ScopedTicket ticket;
    TicketChangeEvent event =
        ChangeEvent(TicketEventDeptTransferred, ticket, now, actingSid, firstname, lastname, email, 0);
    SequenceLockGuard sequence(connection);
    return CommitTicketChange(this, event, kUpdateKillPoints, [&]() -> int32_t {
        int32_t ready = ReadChangeableTicket(this, qid, &ticket, true, seenDeptid);
        if (ready != 1) return ready;
        if (deptid == ticket.row.deptid) return 2;

        // The new department has its own policies: choose again.
        ScopedTextBuffer requesterEmail;
        if (GetAskerLoginEmail(ticket.row.aid, requesterEmail.get()) < 0) return kTicketChangeFailed;
        QueryCFieldRowList fields;
        if (SelectTicketCustomFields(connection, &fields, qid) < 0) return kTicketChangeFailed;
        uint32_t slalotid = MatchSlaPolicy(this, deptid, ticket.row.openchtype, requesterEmail.get(), &fields);
        FreeQueryCFieldRowList(&fields);

        int32_t written =
            UpdateColumns(connection, "UPDATE helvn_s_query SET deptid = ?, slalotid = ? WHERE qid = ?;",
                          {{ParamKindUInt32, deptid}, {ParamKindUInt32, slalotid}, {ParamKindUInt64, Id(qid)}});
        if (written != kTicketChangeWritten) return written;
        ticket.row.deptid = deptid;
        ticket.row.slalotid = slalotid;
        return kTicketChangeWritten;
    });
}

int32_t SupportStore::SetTicketEscalation(uint64_t qid, int32_t reset, uint32_t seenDeptid, uint64_t actingSid,
                                          const char* firstname, const char* lastname, const char* email)
{
    if (qid == 0) return 0;
    const int64_t now = CurrentUnixTime();
    ScopedTicket ticket;
    TicketChangeEvent event =
        ChangeEvent(TicketEventEscalationChanged, ticket, now, actingSid, firstname, lastname, email, 0);
    SequenceLockGuard sequence(connection);
    return CommitTicketChange(this, event, kUpdateKillPoints, [&]() -> int32_t {
        int32_t ready = ReadChangeableTicket(this, qid, &ticket, true, seenDeptid);
        if (ready != 1) return ready;
        const uint32_t level = ticket.row.escalationlevel;
        uint32_t newLevel = 0;
        if (reset) {
            if (level == 0) return 2;
        } else {
            if (level >= kTopEscalationLevel) return 3;
            newLevel = level + 1;
        }
        // Guarded by the level read: no row changed means someone else
        // changed the level meanwhile.
        int32_t written = UpdateColumns(
            connection, "UPDATE helvn_s_query SET escalationlevel = ? WHERE qid = ? AND escalationlevel = ?;",
            {{ParamKindUInt32, newLevel}, {ParamKindUInt64, Id(qid)}, {ParamKindUInt32, level}});
        if (written == kTicketChangeWritten) ticket.row.escalationlevel = newLevel;
        return written;
    });
}
