// hv_agent_progress.cpp - the agent progress worker's records: one progress
// row per agent (the unique sid keeps it one even when two savers insert at
// once), the worker's run state, the count of an author's published articles,
// and a ticket's newest events.
#include <cstdio>

#include "db/hv_config_cache.h"
#include "db/hv_db_failure.h"
#include "db/hv_param_builders.h"
#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "store/hv_store_statements.h"

namespace {

// Owns the rows of one select for a scope. The destructor frees them on each way out, so the
// methods below can return early without cleaning up.
template <class Row> struct ScopedRows {
    RowList<typename RowTraits<Row>::Node> list;
    ~ScopedRows() { FreeRowList<Row>(&list); }
};

int64_t NowSeconds()
{
    return CurrentUnixTime();
}

// The row by agid; 1 changed, 0 none, -1 failed.
int32_t UpdateProgressRow(CDBU* db, const AgentGameRow* row)
{
    // The parameters are built in the order of the statement's question marks, with agid last for
    // the WHERE. A failed build returns -1 before the database is touched.
    ScopedParamList params;
    if (BuildAgentGameRowUpdateParams(params.get(), row) != 0) return -1;
    int32_t cls = 0, retried = 0;
    // The SET values are absolute, not increments, so running the statement a second time after a
    // lost connection leaves the same row.
    int32_t n = UpdateWithRetryCString(
        db,
        "UPDATE helvn_s_agentgame SET adddate = ?, sid = ?, streak_current = ?, streak_best = ?, streak_lastday = ?, "
        "rec_fastest_fr_secs = ?, rec_fastest_fr_date = ?, rec_bestday_n = ?, rec_bestday_date = ?, day_epochday = ?, "
        "day_fr_total = ?, day_fr_missed = ?, day_resolutions = ?, hist_worked = ?, hist_missed = ?, badges = ?, "
        "badge_newest = ?, badge_newest_date = ?, csat_n = ?, csat_sum = ?, res_total = ?, reply_total = ?, "
        "kb_total = ?, chmask = ?, lastcalc = ?, foldqeid = ? WHERE agid = ?;",
        params.get(), HV_DB_RETRY_AFTER_LOST, &cls, &retried);
    return n > 0 ? 1 : n == 0 ? 0 : -1;
}

}  // namespace

// Returns the agid of the stored row, or 0 when nothing was saved. A row with an agid is only
// updated. One without is inserted, and if that gives no new id, the agent's existing row is
// looked up by sid and updated instead.
uint64_t SupportStore::SaveAgentProgress(AgentGameRow* row)
{
    if (!row || row->sid == 0) return 0;
    row->lastcalc = NowSeconds();
    // An agid that matches no row gives 0; there is no fall back to an insert here.
    if (row->agid != 0) return UpdateProgressRow(connection, row) == 1 ? row->agid : 0;

    if (row->adddate == 0) row->adddate = row->lastcalc;
    ScopedParamList params;
    ScopedTextBuffer sql;
    BuildRowInsertSql(TableDescOf<AgentGameRow>(), sql.get());
    if (!sql.text.Failed() && BuildAgentGameRowInsertParams(params.get(), row) == 0) {
        int64_t newId = 0;
        int32_t cls = 0;
        if (InsertWithRetry(connection, sql.CStr(), sql.text.length, params.get(), &newId, &cls, 0) >= 0 && newId > 0) {
            row->agid = static_cast<uint64_t>(newId);
            return row->agid;
        }
    }
    // The agent's row exists already (another saver won the unique sid, or a
    // lost insert stored it): update that row with this save's values.
    ScopedRows<AgentGameRow> found;
    ScopedTextBuffer select;
    BuildRowSelectSql(TableDescOf<AgentGameRow>(), select.get());
    select.text.AppendCStr(" WHERE sid = ? ORDER BY agid ASC;");
    ScopedParamList key;
    ParamListAppendNumber(key.get(), ParamKindUInt64, static_cast<int64_t>(row->sid));
    // No row for the sid means the insert failed for another reason than an existing row, so there
    // is nothing to update.
    if (SelectRowsWithRetry<AgentGameRow>(connection, select.get(), key.get(), &found.list) <= 0 || !found.list.first)
        return 0;
    // UpdateProgressRow finds its row by agid and also writes adddate. Both are taken from the
    // stored row, or the update would match nothing and replace the first save's date with this
    // one's.
    row->agid = found.list.first->agid;
    row->adddate = found.list.first->adddate;
    row->lastcalc = NowSeconds();
    return UpdateProgressRow(connection, row) == 1 ? row->agid : 0;
}

// Returns 1 when a run state exists, 0 when the table is empty and -1 on failure. With several
// rows, the one with the lowest grsid counts.
int32_t SupportStore::ReadAgentProgressRunState(GameRunStateRow* out)
{
    ScopedRows<GameRunStateRow> rows;
    ScopedTextBuffer sql;
    BuildRowSelectSql(TableDescOf<GameRunStateRow>(), sql.get());
    sql.text.AppendCStr(" ORDER BY grsid ASC;");
    ScopedParamList none;
    if (SelectRowsWithRetry<GameRunStateRow>(connection, sql.get(), none.get(), &rows.list) < 0) return -1;
    if (!rows.list.first) return 0;
    // A null out only asks whether a row exists. The row is copied because the list is freed on
    // return.
    if (out) CopyGameRunStateRow(out, rows.list.first);
    return 1;
}

// Both values go out in one statement, so lastqeid and lastfold cannot get out of step. A grsid
// without a row gives 0, and none is inserted.
int32_t SupportStore::SaveAgentProgressRunState(uint32_t grsid, uint64_t lastqeid, int64_t lastfold)
{
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(lastqeid));
    ParamListAppendNumber(params.get(), ParamKindInt64, lastfold);
    ParamListAppendNumber(params.get(), ParamKindUInt32, grsid);
    int32_t cls = 0, retried = 0;
    int32_t n = UpdateWithRetryCString(connection,
                                       "UPDATE helvn_s_gamerunstate SET lastqeid = ?, lastfold = ? WHERE grsid = ?;",
                                       params.get(), HV_DB_RETRY_AFTER_LOST, &cls, &retried);
    return n > 0 ? 1 : n == 0 ? 0 : -1;
}

// Returns a number, not a list: the matching rows are loaded, counted and freed again. An authorid
// of 0 gives 0 without a query, a failed select -1.
int32_t SupportStore::ListPublishedKBArticlesOfAuthor(uint64_t authorid)
{
    if (authorid == 0) return 0;
    // Internal articles count: they are published to the agents.
    ScopedRows<KBArticleRow> rows;
    ScopedTextBuffer sql;
    BuildRowSelectSql(TableDescOf<KBArticleRow>(), sql.get());
    sql.text.AppendCStr(" WHERE authorid = ? AND isdraft = 0 AND ishidden = 0;");
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(authorid));
    int32_t n = SelectRowsWithRetry<KBArticleRow>(connection, sql.get(), params.get(), &rows.list);
    return n < 0 ? -1 : rows.list.count;
}

// Replaces the contents of out with at most maximum events, newest first, where qeid decides
// between events of the same second. A maximum below 1 counts as 1, so 0 or -5 still asks for one
// event.
int32_t SupportStore::ListRecentTicketEvents(uint64_t qid, int32_t maximum, QueryEventRowList* out)
{
    if (!out) return -1;
    FreeQueryEventRowList(out);
    if (qid == 0) return 0;
    if (maximum < 1) maximum = 1;
    // Holds everything between the head and the end of the statement, because SQL Server takes the
    // row limit at the front and the other back ends at the end.
    static const char kColumns[] =
        "qeid, qid, adddate, eventcode, status, priority, escalationlevel, rating, deptid, solverid, sfirstname, "
        "slastname, semail, askerid, afirstname, alastname, aemail FROM helvn_s_queryevent WHERE qid = ? ORDER BY "
        "adddate DESC, qeid DESC";
    ScopedTextBuffer sql;
    char limit[32];
    // A maximum of 20 gives "SELECT TOP 20 qeid, ..." here and "... LIMIT 20;" in the other
    // branch. The largest int32_t needs 22 characters in the first form, so limit has room for it.
    if (backEndType == DBBackEndMSSQL) {
        snprintf(limit, sizeof limit, "SELECT TOP %d ", maximum);
        sql.text.AppendCStr(limit);
        sql.text.AppendCStr(kColumns);
        sql.text.AppendCStr(";");
    } else {
        sql.text.AppendCStr("SELECT ");
        sql.text.AppendCStr(kColumns);
        snprintf(limit, sizeof limit, " LIMIT %d;", maximum);
        sql.text.AppendCStr(limit);
    }
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(qid));
    int32_t n = SelectQueryEventRows(connection, sql.get(), params.get(), out);
    if (n < 0) {
        // Rows read before the failure are dropped, so a result of -1 comes with an empty list.
        FreeQueryEventRowList(out);
        return -1;
    }
    return out->count;
}
