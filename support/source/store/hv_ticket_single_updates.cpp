// hv_ticket_single_updates.cpp - the one-statement ticket changes of the
// agent pages: assignment, priority, escalation, status and department.
//
// Each reads the ticket and updates it inside the connection's sequence lock,
// so request threads sharing the main connection cannot interleave; only the
// escalation carries a guard (its old level) against other connections.
#include <initializer_list>
#include <utility>

#include "db/hv_config_cache.h"
#include "db/hv_db_failure.h"
#include "db/hv_support_store.h"
#include "store/hv_sla_policy.h"
#include "store/hv_store_statements.h"
#include "store/hv_ticket_event_codes.h"
#include "store/hv_ticket_events.h"

namespace {

constexpr uint32_t kTopEscalationLevel = 9;

struct ScopedTicket {
    QueryRow row;
    ScopedTicket() { ClearQueryRow(&row); }
    ~ScopedTicket() { FreeQueryRowStrings(&row); }
};

// Reads the ticket to change: false when it is missing, unreadable, merged,
// or (checkDept) no longer in the department the caller saw.
bool ReadChangeableTicket(SupportStore* store, uint64_t qid, QueryRow* ticket, bool checkDept, uint32_t seenDeptid)
{
    if (store->FindTicketById(qid, ticket) != 1) return false;
    if (ticket->mergedto != 0) return false;
    return !checkDept || ticket->deptid == seenDeptid;
}

// A one- or two-column update with one retry (a transient conflict after the
// jitter, a lost connection at once: the statement is safe to repeat).
bool UpdateColumns(CDBU* connection, const char* sql, std::initializer_list<std::pair<int32_t, int64_t>> values)
{
    ScopedParamList params;
    for (const auto& v : values) ParamListAppendNumber(params.get(), v.first, v.second);
    int32_t failureClass = 0, retried = 0;
    return UpdateWithRetryCString(connection, sql, params.get(), HV_DB_RETRY_AFTER_LOST, &failureClass, &retried) > 0;
}

int64_t Id(uint64_t id)
{
    return static_cast<int64_t>(id);
}

// The escalation update, guarded by the level read; true when it took effect.
bool UpdateEscalation(SupportStore* store, uint64_t qid, uint32_t oldLevel, uint32_t newLevel)
{
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt32, newLevel);
    ParamListAppendNumber(params.get(), ParamKindUInt64, Id(qid));
    ParamListAppendNumber(params.get(), ParamKindUInt32, oldLevel);
    const char sql[] = "UPDATE helvn_s_query SET escalationlevel = ? WHERE qid = ? AND escalationlevel = ?;";
    int32_t failureClass = 0, retried = 0;
    int changed = UpdateWithRetryCString(store->connection, sql, params.get(), 0, &failureClass, &retried);
    if (changed >= 0) return changed > 0;
    if (failureClass != DBFailureLost) return false;
    // Lost: the stored level tells whether the statement took effect.
    ScopedTicket current;
    if (store->ReadTicketById(qid, &current.row) != 1) return false;
    if (current.row.escalationlevel == newLevel) return true;
    if (current.row.escalationlevel != oldLevel) return false;
    changed = UpdateWithRetryCString(store->connection, sql, params.get(), HV_DB_RETRY_NEVER, &failureClass, &retried);
    if (changed >= 0) return changed > 0;
    if (failureClass != DBFailureLost) return false;
    FreeQueryRowStrings(&current.row);
    ClearQueryRow(&current.row);
    return store->ReadTicketById(qid, &current.row) == 1 && current.row.escalationlevel == newLevel;
}

}  // namespace

int32_t SupportStore::AssignTicket(uint64_t qid, uint64_t newSid, uint64_t actingSid, const char* firstname,
                                   const char* lastname, const char* email, int32_t onlyIfUnassigned)
{
    if (qid == 0) return 0;
    const int64_t now = CurrentUnixTime();
    ScopedTicket ticket;
    {
        SequenceLockGuard sequence(connection);
        if (!ReadChangeableTicket(this, qid, &ticket.row, false, 0)) return 0;
        if (onlyIfUnassigned && ticket.row.sid != 0) return 0;
        if (newSid == ticket.row.sid) return 2;
        if (!UpdateColumns(
                connection, "UPDATE helvn_s_query SET sid = ?, prevsid = ? WHERE qid = ?;",
                {{ParamKindUInt64, Id(newSid)}, {ParamKindUInt64, Id(ticket.row.sid)}, {ParamKindUInt64, Id(qid)}}))
            return 0;
    }
    ticket.row.prevsid = ticket.row.sid;
    ticket.row.sid = newSid;
    // The new agent is told unless he assigned the ticket to himself.
    RecordTicketEvent(TicketEventAssigned, &ticket.row, now, newSid, firstname, lastname, email, nullptr, nullptr,
                      nullptr, actingSid);
    return 1;
}

namespace {

// Priority and status: one column, no guard, event after the change.
int32_t ChangeTicketColumn(SupportStore* store, uint64_t qid, uint32_t value, uint32_t seenDeptid,
                           uint32_t QueryRow::*column, const char* sql, int32_t code, uint64_t actingSid,
                           const char* firstname, const char* lastname, const char* email)
{
    if (qid == 0) return 0;
    const int64_t now = CurrentUnixTime();
    SequenceLockGuard sequence(store->connection);
    ScopedTicket ticket;
    if (!ReadChangeableTicket(store, qid, &ticket.row, true, seenDeptid)) return 0;
    if (value == ticket.row.*column) return 2;
    if (!UpdateColumns(store->connection, sql, {{ParamKindUInt32, value}, {ParamKindUInt64, Id(qid)}})) return 0;
    ticket.row.*column = value;
    store->RecordTicketEvent(code, &ticket.row, now, actingSid, firstname, lastname, email, nullptr, nullptr, nullptr,
                             0);
    return 1;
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
    SequenceLockGuard sequence(connection);
    ScopedTicket ticket;
    if (!ReadChangeableTicket(this, qid, &ticket.row, true, seenDeptid)) return 0;
    if (deptid == ticket.row.deptid) return 2;

    // The new department has its own policies: choose again.
    ScopedTextBuffer requesterEmail;
    if (GetAskerLoginEmail(ticket.row.aid, requesterEmail.get()) < 0) return 0;
    QueryCFieldRowList fields;
    if (SelectTicketCustomFields(connection, &fields, qid) < 0) return 0;
    uint32_t slalotid = MatchSlaPolicy(this, deptid, ticket.row.openchtype, requesterEmail.get(), &fields);
    FreeQueryCFieldRowList(&fields);

    if (!UpdateColumns(connection, "UPDATE helvn_s_query SET deptid = ?, slalotid = ? WHERE qid = ?;",
                       {{ParamKindUInt32, deptid}, {ParamKindUInt32, slalotid}, {ParamKindUInt64, Id(qid)}}))
        return 0;
    ticket.row.deptid = deptid;
    ticket.row.slalotid = slalotid;
    RecordTicketEvent(TicketEventDeptTransferred, &ticket.row, now, actingSid, firstname, lastname, email, nullptr,
                      nullptr, nullptr, 0);
    return 1;
}

int32_t SupportStore::SetTicketEscalation(uint64_t qid, int32_t reset, uint32_t seenDeptid, uint64_t actingSid,
                                          const char* firstname, const char* lastname, const char* email)
{
    if (qid == 0) return 0;
    const int64_t now = CurrentUnixTime();
    SequenceLockGuard sequence(connection);
    ScopedTicket ticket;
    if (!ReadChangeableTicket(this, qid, &ticket.row, true, seenDeptid)) return 0;
    const uint32_t level = ticket.row.escalationlevel;
    uint32_t newLevel = 0;
    if (reset) {
        if (level == 0) return 2;
    } else {
        if (level >= kTopEscalationLevel) return 3;
        newLevel = level + 1;
    }
    if (!UpdateEscalation(this, qid, level, newLevel)) return 0;
    ticket.row.escalationlevel = newLevel;
    RecordTicketEvent(TicketEventEscalationChanged, &ticket.row, now, actingSid, firstname, lastname, email, nullptr,
                      nullptr, nullptr, 0);
    return 1;
}
