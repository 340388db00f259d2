// hv_ticket_events.cpp - the single event pipeline every ticket change ends
// in: the event row, its AUDIT line, the webhook deliveries and the agent
// notification; and the reads of events and custom-field values.
//
// The three writes are not atomic (no transaction spans them): each failure
// names itself in an AUDIT line, and the event row's own result is the answer.
// A caller holding a transaction records all or nothing instead (the SLA
// breach), or as the pipeline does when a refused queue row must not undo its
// change (a reply); either writes the AUDIT line once it committed.
#include "store/hv_ticket_events.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "core/hv_log.h"
#include "db/hv_config_cache.h"
#include "db/hv_param_builders.h"
#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "store/hv_store_statements.h"
#include "store/hv_store_types.h"
#include "store/hv_ticket_audit_line.h"
#include "store/hv_ticket_event_codes.h"
#include "store/hv_webhook_payload.h"

namespace {

const char kEventRecheck[] = " WHERE qid = ? AND eventcode = ? AND adddate = ? AND status = ? AND priority = ? AND "
                             "escalationlevel = ? AND rating = ? AND deptid = ? AND solverid = ? AND askerid = ? "
                             "ORDER BY qeid DESC;";
const char kDeliveryRecheck[] = " WHERE whid = ? AND qid = ? AND eventcode = ? AND adddate = ? ORDER BY wdid DESC;";
const char kNotifyRecheck[] = " WHERE qid = ? AND sid = ? AND eventcode = ? AND adddate = ? ORDER BY anid DESC;";

// The table's "SELECT ... FROM t" + suffix.
template <class Row> void SelectSqlOf(TextBuffer* sql, const char* suffix)
{
    BuildRowSelectSql(TableDescOf<Row>(), sql);
    sql->AppendCStr(suffix);
}

// Appends numbers to a re-check's parameters; false when a node failed.
bool AppendNumbers(ParamList* params, std::initializer_list<std::pair<int32_t, int64_t>> values)
{
    for (const auto& v : values)
        if (!ParamListAppendNumber(params, v.first, v.second)) return false;
    return true;
}

void LogEventLine(const char* format, int32_t code, uint64_t qid)
{
    char line[200];
    snprintf(line, sizeof line, format, code, static_cast<unsigned long long>(qid));
    WriteLogSinkLine(line);
}

// Inserts one row of Row with its re-check; the new id or 0.
template <class Row>
uint64_t InsertQueuedRow(CDBU* connection, const Row* row, const char* recheckSuffix,
                         std::initializer_list<std::pair<int32_t, int64_t>> keys,
                         int32_t (*check)(CDBU*, TextBuffer*, ParamList*, uint64_t*), int32_t* reason)
{
    ScopedParamList recheckParams;
    // Without its values the re-check cannot run: a lost insert then stays unsettled.
    if (!AppendNumbers(recheckParams.get(), keys)) check = nullptr;
    return InsertRowWithRecheck<Row>(connection, row, &BuildInsertParamsOf<Row>, recheckSuffix, recheckParams.get(),
                                     check, reason);
}

struct ScopedWebhooks {
    WebhookRowList list;
    ~ScopedWebhooks() { FreeWebhookRowList(&list); }
};

// Queues one delivery per active webhook that takes the event; the number of
// failed steps (a failed webhook read counts one). quiet: the caller answers
// for failures (it rolls back), so no line is written.
int32_t QueueWebhookDeliveries(SupportStore* store, int32_t code, uint32_t bit, const QueryRow* ticket,
                               const TextBuffer* payload, bool quiet)
{
    const char kNotQueued[] = "AUDIT ticket event %d for ticket %llu: its webhook deliveries could not be queued";
    CDBU* connection = store->connection;
    int32_t backEnd = connection ? connection->GetBackEndType() : 0;
    ScopedWebhooks hooks;
    int32_t read = -1;
    if (backEnd >= DBBackEndSQLite && backEnd <= DBBackEndMSSQL) {
        ScopedTextBuffer sql;
        SelectSqlOf<WebhookRow>(sql.get(), " WHERE isnotactive = 0;");
        read = SelectRowsWithRetry<WebhookRow>(connection, sql.get(), nullptr, &hooks.list);
    }
    if (read < 0) {
        if (!quiet) LogEventLine(kNotQueued, code, ticket->qid);
        return 1;
    }
    int64_t now = CurrentUnixTime();
    int32_t notStored = 0;
    for (WebhookRowNode* hook = hooks.list.first; hook; hook = hook->next) {
        if ((hook->eventmask & bit) == 0) continue;
        if (hook->deptid != 0 && hook->deptid != ticket->deptid) continue;
        WebhookDeliveryRow row;
        ClearWebhookDeliveryRow(&row);
        row.adddate = now;
        row.whid = hook->whid;
        row.qid = ticket->qid;
        row.eventcode = code;
        row.nextattempt = now;
        row.payload = *payload;  // borrowed: the row is not freed
        int32_t reason = 0;
        uint64_t id = InsertQueuedRow(connection, &row, kDeliveryRecheck,
                                      {{ParamKindUInt64, static_cast<int64_t>(hook->whid)},
                                       {ParamKindUInt64, static_cast<int64_t>(ticket->qid)},
                                       {ParamKindInt32, code},
                                       {ParamKindInt64, now}},
                                      &RecheckWebhookDeliveryRow, &reason);
        if (id == 0) {
            notStored++;
            // A failure may have ended the caller's transaction on the server
            // (a deadlock): a further insert would then commit on its own.
            if (quiet) break;
        }
    }
    if (notStored > 0 && !quiet) LogEventLine(kNotQueued, code, ticket->qid);
    return notStored;
}

// 1 when the notification was due but not stored, else 0.
int32_t QueueAgentNotification(SupportStore* store, int32_t code, const QueryRow* ticket, int64_t eventTime,
                               uint64_t agentId, uint64_t actingAgentId, bool quiet)
{
    // An assignment tells the new assignee, a breach the ticket's agent; nobody
    // is told of his own action.
    uint64_t notify = code == TicketEventAssigned ? agentId : ticket->sid;
    if (notify == 0 || notify == actingAgentId) return 0;
    AgentNotifyRow row;
    ClearAgentNotifyRow(&row);
    row.adddate = eventTime;
    row.qid = ticket->qid;
    row.sid = notify;
    row.eventcode = code;
    row.nextattempt = eventTime;
    row.qtag = ticket->qtag;  // borrowed: only the subject copy is freed
    uint64_t id = 0;
    if (CopyTextCut(&row.subject, &ticket->subject, kNotifySubjectLimit) >= 0) {
        int32_t reason = 0;
        id = InsertQueuedRow(store->connection, &row, kNotifyRecheck,
                             {{ParamKindUInt64, static_cast<int64_t>(ticket->qid)},
                              {ParamKindUInt64, static_cast<int64_t>(notify)},
                              {ParamKindInt32, code},
                              {ParamKindInt64, eventTime}},
                             &RecheckAgentNotifyRow, &reason);
    }
    row.subject.Release();
    if (id == 0 && !quiet)
        LogEventLine("AUDIT ticket event %d for ticket %llu: its agent notification could not be queued", code,
                     ticket->qid);
    return id == 0 ? 1 : 0;
}

// The ticket's state after the change, the agent and the requester.
void FillEventRow(QueryEventRow* row, int32_t code, const QueryRow* ticket, int64_t eventTime, uint64_t agentId)
{
    ClearQueryEventRow(row);
    row->qid = ticket->qid;
    row->adddate = eventTime;
    row->eventcode = code;
    row->status = static_cast<int32_t>(ticket->statusid);
    row->priority = static_cast<int32_t>(ticket->priorityid);
    row->escalationlevel = static_cast<int32_t>(ticket->escalationlevel);
    row->rating = static_cast<int32_t>(ticket->rating);
    row->deptid = ticket->deptid;
    row->solverid = agentId;
    row->askerid = ticket->aid;
}

// A TextBuffer view of a NUL-terminated text (null reads as empty); never freed.
TextBuffer ViewOf(const char* text)
{
    TextBuffer view = {};
    if (text && *text) {
        view.data = const_cast<char*>(text);
        view.length = static_cast<int32_t>(strlen(text));
    }
    return view;
}

struct ScopedEvents {
    QueryEventRowList list;
    ~ScopedEvents() { FreeQueryEventRowList(&list); }
};

}  // namespace

namespace {

// How an event's steps answer for their failures.
enum class EventMode {
    Pipeline,      // each failure named in its line; the event row is the answer
    AuditLater,    // as Pipeline, but the AUDIT ticket line is the caller's
    AllOrNothing,  // silent; any failed step gives -1 (the caller rolls back)
};

// The event row, then its AUDIT line (Pipeline only), its deliveries and its
// notification. AllOrNothing: the caller holds a transaction and answers for
// every failure, so nothing is written to the log and any failed step,
// queuing included, gives -1.
int32_t RecordEventSteps(SupportStore* store, int32_t code, const QueryRow* ticket, int64_t eventTime, uint64_t agentId,
                         const char* agentFirstName, const char* agentLastName, const char* agentEmail,
                         const char* requesterFirstName, const char* requesterLastName, const char* requesterEmail,
                         uint64_t actingAgentId, EventMode mode, uint64_t* eventId = nullptr)
{
    if (eventId) *eventId = 0;
    const bool allOrNothing = mode == EventMode::AllOrNothing;
    CDBU* connection = store->connection;
    if (!ticket) return -1;
    AskerRow asker;
    ClearAskerRow(&asker);
    if (!requesterFirstName || !requesterLastName || !requesterEmail) {
        // A failed read only leaves the requester's texts empty.
        if (store->ReadAskerById(&asker, connection, ticket->aid) != 1) {
            FreeAskerRowStrings(&asker);
            ClearAskerRow(&asker);
        }
        requesterFirstName = asker.firstname.CStr();
        requesterLastName = asker.lastname.CStr();
        requesterEmail = asker.loginemail.CStr();
    }
    if (!agentFirstName) agentFirstName = "";
    if (!agentLastName) agentLastName = "";
    if (!agentEmail) agentEmail = "";

    QueryEventRow row;
    FillEventRow(&row, code, ticket, eventTime, agentId);
    row.sfirstname = ViewOf(agentFirstName);
    row.slastname = ViewOf(agentLastName);
    row.semail = ViewOf(agentEmail);
    row.afirstname = ViewOf(requesterFirstName);
    row.alastname = ViewOf(requesterLastName);
    row.aemail = ViewOf(requesterEmail);
    int32_t reason = 0;
    uint64_t qeid = InsertQueuedRow(connection, &row, kEventRecheck,
                                    {{ParamKindUInt64, static_cast<int64_t>(ticket->qid)},
                                     {ParamKindInt32, code},
                                     {ParamKindUInt64, eventTime},
                                     {ParamKindInt32, row.status},
                                     {ParamKindInt32, row.priority},
                                     {ParamKindInt32, row.escalationlevel},
                                     {ParamKindInt32, row.rating},
                                     {ParamKindUInt64, row.deptid},
                                     {ParamKindUInt64, static_cast<int64_t>(agentId)},
                                     {ParamKindUInt64, static_cast<int64_t>(ticket->aid)}},
                                    &RecheckQueryEventRow, &reason);
    if (eventId) *eventId = qeid;
    if (qeid == 0 && allOrNothing) {
        FreeAskerRowStrings(&asker);
        return -1;
    }
    if (qeid == 0) {
        LogEventLine(reason == StoreFailureUnsettled
                         ? "AUDIT ticket event %d for ticket %llu may not have been stored - the database connection "
                           "was lost and the check failed"
                         : "AUDIT ticket event %d for ticket %llu was not stored - the database refused it",
                     code, ticket->qid);
        FreeAskerRowStrings(&asker);
        return -1;
    }

    if (mode == EventMode::Pipeline)
        WriteTicketAuditLine(store, code, ticket, agentId, agentFirstName, agentLastName, agentEmail,
                             requesterFirstName, requesterLastName, requesterEmail);

    int32_t failed = 0;
    uint32_t bit = WebhookEventBitOf(code);
    if (bit != 0) {
        TextBuffer payload = {};
        BuildWebhookPayload(&payload, store, code, ticket, eventTime, agentId, agentFirstName, agentLastName,
                            agentEmail, requesterFirstName, requesterLastName, requesterEmail);
        // A body that could not be built queues nothing.
        if (!payload.Failed() && payload.length > 0)
            failed += QueueWebhookDeliveries(store, code, bit, ticket, &payload, allOrNothing);
        else
            failed++;
        payload.Release();
    }
    if ((code == TicketEventAssigned || IsSlaBreachEvent(code)) && !(allOrNothing && failed > 0))
        failed += QueueAgentNotification(store, code, ticket, eventTime, agentId, actingAgentId, allOrNothing);
    FreeAskerRowStrings(&asker);
    return allOrNothing && failed > 0 ? -1 : 1;
}

}  // namespace

int32_t SupportStore::RecordTicketEvent(int32_t code, const QueryRow* ticket, int64_t eventTime, uint64_t agentId,
                                        const char* agentFirstName, const char* agentLastName, const char* agentEmail,
                                        const char* requesterFirstName, const char* requesterLastName,
                                        const char* requesterEmail, uint64_t actingAgentId)
{
    return RecordEventSteps(this, code, ticket, eventTime, agentId, agentFirstName, agentLastName, agentEmail,
                            requesterFirstName, requesterLastName, requesterEmail, actingAgentId, EventMode::Pipeline);
}

int32_t RecordTicketEventAuditLater(SupportStore* store, int32_t code, const QueryRow* ticket, int64_t eventTime,
                                    uint64_t agentId, const char* agentFirstName, const char* agentLastName,
                                    const char* agentEmail, const char* requesterFirstName,
                                    const char* requesterLastName, const char* requesterEmail, uint64_t actingAgentId)
{
    if (!store) return -1;
    return RecordEventSteps(store, code, ticket, eventTime, agentId, agentFirstName, agentLastName, agentEmail,
                            requesterFirstName, requesterLastName, requesterEmail, actingAgentId,
                            EventMode::AuditLater);
}

int32_t SupportStore::RecordTicketEventAllOrNothing(int32_t code, const QueryRow* ticket, int64_t eventTime)
{
    return RecordEventSteps(this, code, ticket, eventTime, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                            EventMode::AllOrNothing);
}

int32_t RecordTicketEventInTransaction(SupportStore* store, int32_t code, const QueryRow* ticket, int64_t eventTime,
                                       uint64_t agentId, const char* agentFirstName, const char* agentLastName,
                                       const char* agentEmail, uint64_t actingAgentId, uint64_t* eventId)
{
    if (eventId) *eventId = 0;
    if (!store) return -1;
    return RecordEventSteps(store, code, ticket, eventTime, agentId, agentFirstName, agentLastName, agentEmail, nullptr,
                            nullptr, nullptr, actingAgentId, EventMode::AllOrNothing, eventId);
}

void WriteCommittedEventAuditLine(SupportStore* store, int32_t code, const QueryRow* ticket, uint64_t agentId,
                                  const char* agentFirstName, const char* agentLastName, const char* agentEmail)
{
    if (!store || !ticket) return;
    AskerRow asker;
    ClearAskerRow(&asker);
    if (store->ReadAskerById(&asker, store->connection, ticket->aid) != 1) {
        FreeAskerRowStrings(&asker);
        ClearAskerRow(&asker);
    }
    WriteTicketAuditLine(store, code, ticket, agentId, agentFirstName, agentLastName, agentEmail,
                         asker.firstname.CStr(), asker.lastname.CStr(), asker.loginemail.CStr());
    FreeAskerRowStrings(&asker);
}

void SupportStore::WriteTicketEventAuditLine(int32_t code, const QueryRow* ticket)
{
    if (!ticket) return;
    AskerRow asker;
    ClearAskerRow(&asker);
    if (ReadAskerById(&asker, connection, ticket->aid) != 1) {
        FreeAskerRowStrings(&asker);
        ClearAskerRow(&asker);
    }
    WriteTicketAuditLine(this, code, ticket, 0, "", "", "", asker.firstname.CStr(), asker.lastname.CStr(),
                         asker.loginemail.CStr());
    FreeAskerRowStrings(&asker);
}

int32_t SupportStore::ListTicketEventsSince(int64_t since, QueryEventRowList* out)
{
    if (!out) return -1;
    FreeQueryEventRowList(out);
    ScopedTextBuffer sql;
    SelectSqlOf<QueryEventRow>(sql.get(), " WHERE adddate >= ? ORDER BY adddate ASC, qeid ASC;");
    ScopedParamList params;
    if (!ParamListAppendNumber(params.get(), ParamKindUInt64, since)) return -1;
    int32_t n = SelectQueryEventRows(connection, sql.get(), params.get(), out);
    return n < 0 ? -1 : n;
}

int32_t SelectTicketCustomFields(CDBU* connection, QueryCFieldRowList* out, uint64_t qid)
{
    if (!out) return -1;
    FreeQueryCFieldRowList(out);
    ScopedTextBuffer sql;
    SelectSqlOf<QueryCFieldRow>(sql.get(), " WHERE queryid = ? ORDER BY displayorder ASC;");
    ScopedParamList params;
    if (!ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(qid))) return -1;
    int32_t n = SelectRowsWithRetry<QueryCFieldRow>(connection, sql.get(), params.get(), out);
    return n < 0 ? -1 : n;
}

int32_t SupportStore::ListTicketCustomFields(uint64_t qid, QueryCFieldRowList* out)
{
    int32_t n = SelectTicketCustomFields(connection, out, qid);
    return n < 0 ? 0 : n;
}
