// hv_sla_state.cpp - a ticket's SLA state row: its creation, the reads the
// agent pages and the SLA worker use, the overdue scan, the plain updates of
// due times and clocks, and the two event and message reads the workers
// build on.  Ids and times are bound as unsigned 64-bit values.
#include <cstdio>

#include "db/hv_config_cache.h"
#include "db/hv_db_failure.h"
#include "db/hv_db_types.h"
#include "db/hv_param_builders.h"
#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "store/hv_sla_state.h"
#include "store/hv_store_statements.h"

namespace {

// The cast keeps all 64 bits; the callers bind the result as ParamKindUInt64.
int64_t Id(uint64_t id)
{
    return static_cast<int64_t>(id);
}

// The SLA state select + suffix with its parameters, into rows (emptied
// first); count, or -1 with rows empty.
int32_t SelectSlaStates(CDBU* connection, const char* suffix, ParamList* params, SLAStateRowList* rows)
{
    FreeSLAStateRowList(rows);
    ScopedTextBuffer sql;
    BuildRowSelectSql(TableDescOf<SLAStateRow>(), sql.get());
    // The suffix brings the WHERE clause, any ordering and the closing semicolon, and its
    // placeholders must agree in number and order with params.
    sql.text.AppendCStr(suffix);
    int32_t n = SelectSLAStateRows(connection, sql.get(), params, rows);
    if (n < 0) FreeSLAStateRowList(rows);
    return n;
}

// The first row of a select into out (may be null): 1, 0 none, -1 failed.
int32_t ReadFirstSlaState(CDBU* connection, const char* suffix, uint64_t id, SLAStateRow* out)
{
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, Id(id));
    SLAStateRowList rows;
    // The suffix does not limit the rows, so the whole result is loaded and its ORDER BY decides
    // which row comes first. The copy is made before the list is freed, and out stays untouched
    // when nothing is found or the read fails.
    int32_t n = SelectSlaStates(connection, suffix, params.get(), &rows);
    if (n > 0 && rows.first && out) CopySLAStateRow(out, rows.first);
    FreeSLAStateRowList(&rows);
    return n < 0 ? -1 : (n > 0 ? 1 : 0);
}

// A plain update: a transient conflict and a lost connection are each tried
// once more.  1 a row changed, 0 none, -1 failed.
int32_t UpdateSlaRow(CDBU* connection, const char* sql, ParamList* params)
{
    // Repeating after a lost connection suits statements that set fixed values by slastateid:
    // running one twice leaves the same row. Writes that depend on the old value go through the
    // guarded functions instead.
    int32_t failureClass = 0, retried = 0;
    int changed = UpdateWithRetryCString(connection, sql, params, HV_DB_RETRY_AFTER_LOST, &failureClass, &retried);
    if (changed < 0) return -1;
    return changed > 0 ? 1 : 0;
}

}  // namespace

// Rows come in rising qeid order and start strictly above the bound id, so a caller can continue
// by passing the last qeid it received.
void BuildEventsAfterIdSelect(TextBuffer* out, int32_t backEnd, int32_t maxRows)
{
    out->Free();
    // Just one of the two pieces carries the row cap. With maxRows 50, SQL Server gets "SELECT TOP
    // 50 ..." and keeps the plain ";" preset in limit, while the others get an empty top and "
    // LIMIT 50;".
    char top[32] = "", limit[32] = ";";
    if (backEnd == DBBackEndMSSQL)
        snprintf(top, sizeof top, "TOP %d ", maxRows);
    else
        snprintf(limit, sizeof limit, " LIMIT %d;", maxRows);
    out->AppendCStr("SELECT ");
    out->AppendCStr(top);
    out->AppendCStr("qeid, qid, adddate, eventcode, status, priority, escalationlevel, rating, deptid, solverid, "
                    "sfirstname, slastname, semail, askerid, afirstname, alastname, aemail FROM helvn_s_queryevent "
                    "WHERE qeid > ? ORDER BY qeid ASC");
    out->AppendCStr(limit);
}

// Takes two parameters, the qid and then the earliest adddate, which is itself included. Among
// messages with the same adddate the lowest mid wins, so the choice is repeatable.
void BuildFirstAgentReplySelect(TextBuffer* out, int32_t backEnd)
{
    const bool mssql = backEnd == DBBackEndMSSQL;
    out->Free();
    out->AppendCStr(mssql ? "SELECT TOP 1 " : "SELECT ");
    out->AppendCStr("mid, qid, adddate, msgtype, authorid, firstname, lastname, email, chtype, chid, langid, subject, "
                    "format, content, textcontent, attachcount, overflowmid FROM helvn_s_message");
    char clause[160];
    snprintf(clause, sizeof clause,
             " WHERE qid = ? AND msgtype = %d AND authorid <> 0 AND adddate >= ? ORDER BY adddate ASC, mid ASC%s", 200,
             mssql ? ";" : " LIMIT 1;");
    out->AppendCStr(clause);
}

int32_t ReadSlaStateRowById(CDBU* connection, uint64_t slastateid, SLAStateRow* out)
{
    // The guarded writes read their row back through this call, on the same connection object that
    // ran the update.
    return ReadFirstSlaState(connection, " WHERE slastateid = ?;", slastateid, out);
}

// If the table holds several rows, the one with the lowest srsid is used. out is written only when
// a row was found.
int32_t SupportStore::ReadSlaRunState(SLARunStateRow* out)
{
    SLARunStateRowList rows;
    ScopedTextBuffer sql;
    BuildRowSelectSql(TableDescOf<SLARunStateRow>(), sql.get());
    sql.text.AppendCStr(" ORDER BY srsid ASC;");
    ScopedParamList params;
    int32_t n = SelectRowsWithRetry<SLARunStateRow>(connection, sql.get(), params.get(), &rows);
    if (n > 0 && rows.first && out) CopySLARunStateRow(out, rows.first);
    FreeSLARunStateRowList(&rows);
    return n < 0 ? -1 : (n > 0 ? 1 : 0);
}

// The lowest slastateid wins, the same order in which CreateSlaState looks for the stored row
// after a lost connection.
int32_t SupportStore::ReadSlaStateOfTicket(uint64_t qid, SLAStateRow* out)
{
    return ReadFirstSlaState(connection, " WHERE qid = ? ORDER BY slastateid ASC;", qid, out);
}

// A failed read gives 0 just like a missing row; a caller that must tell the two apart needs
// ReadSlaStateOfTicket.
int32_t SupportStore::HasSlaState(uint64_t qid, SLAStateRow* out)
{
    return ReadSlaStateOfTicket(qid, out) == 1 ? 1 : 0;
}

int32_t SupportStore::ListSlaStates(SLAStateRowList* out)
{
    if (!out) return -1;
    ScopedParamList params;
    // The bare ";" means no filter and no ordering: the rows of the whole table come back in
    // whatever order the database chooses.
    return SelectSlaStates(connection, ";", params.get(), out);
}

int32_t SupportStore::ReadSlaStateById(CDBU* db, uint64_t slastateid, SLAStateRow* out)
{
    // A null db falls back to the store's own connection.
    return ReadSlaStateRowById(db ? db : connection, slastateid, out);
}

int32_t SupportStore::ListOverdueSlaStates(SLAStateRowList* out, int64_t t)
{
    if (!out) return 0;
    ScopedParamList params;
    // Each of the four clock conditions has its own placeholder for the same time t.
    for (int i = 0; i < 4; i++) ParamListAppendNumber(params.get(), ParamKindUInt64, t);
    // A clock is overdue only once t has passed its due time: due 1000 is skipped at t 1000 and
    // found at 1001. When the breach stamp holds 1000 the clock drops out, and moving the due time
    // to 1500 makes it eligible again from 1501.
    int32_t n = SelectSlaStates(connection,
                                " WHERE (firstrespat = 0 AND firstrespdue > 0 AND firstrespdue < ? AND firstrespbreach "
                                "<> firstrespdue) OR (resolvedat = 0 AND resolvedue > 0 AND resolvedue < ? AND "
                                "resolvebreach <> resolvedue) OR (nextresparmed > 0 AND nextrespdue > 0 AND "
                                "nextrespdue < ? AND nextrespbreach <> nextrespdue) OR (statresparmed > 0 AND "
                                "statrespdue > 0 AND statrespdue < ? AND statrespbreach <> statrespdue);",
                                params.get(), out);
    // The worker treats a failed scan as a quiet one and tries again later.
    return n > 0 ? n : 0;
}

int32_t SupportStore::ListTicketEventsAfterId(QueryEventRowList* out, uint64_t afterQeid, int32_t maxRows)
{
    if (!out) return -1;
    FreeQueryEventRowList(out);
    // A cap of zero or less runs no statement, but the list has already been emptied, so no old
    // rows remain in it.
    if (maxRows <= 0) return 0;
    ScopedTextBuffer sql;
    BuildEventsAfterIdSelect(sql.get(), backEndType, maxRows);
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, Id(afterQeid));
    int32_t n = SelectQueryEventRows(connection, sql.get(), params.get(), out);
    if (n < 0) FreeQueryEventRowList(out);
    return n;
}

int32_t SupportStore::FindFirstAgentReplySince(uint64_t qid, int64_t since, int64_t* replyTime)
{
    // Cleared first, so the caller sees 0 both when there is no reply and when the read fails; the
    // return value tells these apart.
    if (replyTime) *replyTime = 0;
    // since is bound as unsigned, so a negative value is raised to 0, which sets no lower limit in
    // practice.
    if (since < 0) since = 0;
    ScopedTextBuffer sql;
    BuildFirstAgentReplySelect(sql.get(), backEndType);
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, Id(qid));
    ParamListAppendNumber(params.get(), ParamKindUInt64, since);
    MessageRowList rows;
    int32_t n = SelectRowsWithRetry<MessageRow>(connection, sql.get(), params.get(), &rows);
    if (n > 0 && rows.first && replyTime) *replyTime = rows.first->adddate;
    FreeMessageRowList(&rows);
    return n < 0 ? -1 : (n > 0 ? 1 : 0);
}

uint64_t SupportStore::CreateSlaState(const SLAStateRow* row)
{
    if (!row) return 0;
    // The unique qid refuses a second row; no look first.  After a lost
    // connection the ticket's oldest row counts as the one stored.
    ScopedParamList recheck;
    // This list serves only the read-back statement; the parameters of the insert itself are built
    // from the row by BuildInsertParamsOf.
    ParamListAppendNumber(recheck.get(), ParamKindUInt64, Id(row->qid));
    return InsertRowWithRecheck<SLAStateRow>(connection, row, &BuildInsertParamsOf<SLAStateRow>,
                                             " WHERE qid = ? ORDER BY slastateid ASC;", recheck.get(),
                                             &RecheckSLAStateRow, nullptr);
}

// Overwrites the due times without a guard and leaves the breach stamps alone.
// ListOverdueSlaStates compares stamp and due time, so a changed due time can be reported again.
int32_t SupportStore::SetSlaDueTimes(uint64_t slastateid, uint32_t slalotid, int32_t prioweight, int64_t firstrespdue,
                                     int64_t resolvedue, int64_t nextrespdue, int64_t statrespdue)
{
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt32, slalotid);
    ParamListAppendNumber(params.get(), ParamKindInt32, prioweight);
    // The order in the braces must follow the SET clause, since placeholders are bound by
    // position; a swap would silently store one clock's due time in another's column.
    for (int64_t due : {firstrespdue, resolvedue, nextrespdue, statrespdue})
        ParamListAppendNumber(params.get(), ParamKindUInt64, due);
    ParamListAppendNumber(params.get(), ParamKindUInt64, CurrentUnixTime());
    ParamListAppendNumber(params.get(), ParamKindUInt64, Id(slastateid));
    return UpdateSlaRow(connection,
                        "UPDATE helvn_s_slastate SET slalotid = ?, prioweight = ?, firstrespdue = ?, resolvedue = ?, "
                        "nextrespdue = ?, statrespdue = ?, lastcalc = ? WHERE slastateid = ?;",
                        params.get());
}

// Setting resolvedat back to 0 reopens the resolution clock: the overdue scan considers it again,
// and UpdateSlaResolvedAtIfUnset, whose guard is resolvedat = 0, can record a new resolution.
int32_t SupportStore::RestartSlaResolution(uint64_t slastateid, int64_t resolvedue, int64_t resolvestart)
{
    ScopedParamList params;
    for (int64_t value : {resolvedue, resolvestart, CurrentUnixTime(), Id(slastateid)})
        ParamListAppendNumber(params.get(), ParamKindUInt64, value);
    return UpdateSlaRow(connection,
                        "UPDATE helvn_s_slastate SET resolvedat = 0, resolvedue = ?, resolvestart = ?, lastcalc = ? "
                        "WHERE slastateid = ?;",
                        params.get());
}

// ArmSlaNextResponseIfDisarmed matches only while nextresparmed is 0, so this reset must come
// before the clock can be armed again. The nextrespbreach stamp is kept.
int32_t SupportStore::DisarmSlaNextResponse(uint64_t slastateid)
{
    ScopedParamList params;
    for (int64_t value : {CurrentUnixTime(), Id(slastateid)})
        ParamListAppendNumber(params.get(), ParamKindUInt64, value);
    return UpdateSlaRow(connection,
                        "UPDATE helvn_s_slastate SET nextresparmed = 0, nextrespdue = 0, lastcalc = ? WHERE "
                        "slastateid = ?;",
                        params.get());
}

// Unlike the next-response clock, this one has no guard, so a later call replaces an armed clock.
// Passing 0 for armed takes it out of the overdue scan, whatever due holds.
int32_t SupportStore::SetSlaStatusUpdateClock(uint64_t slastateid, int64_t armed, int64_t due)
{
    ScopedParamList params;
    for (int64_t value : {armed, due, CurrentUnixTime(), Id(slastateid)})
        ParamListAppendNumber(params.get(), ParamKindUInt64, value);
    return UpdateSlaRow(connection,
                        "UPDATE helvn_s_slastate SET statresparmed = ?, statrespdue = ?, lastcalc = ? WHERE "
                        "slastateid = ?;",
                        params.get());
}
