// hv_kb_edits.cpp - the knowledge-base editor's writes: new articles and
// categories (insert with the re-check after a lost connection), an article's
// save, its removed flag and its outdated flag. Callers re-index.
#include "db/hv_db_failure.h"
#include "db/hv_param_builders.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "store/hv_store_statements.h"

namespace {

// Writes article and category rows with one statement per call. The two inserts hand
// InsertRowWithRecheck a row together with a WHERE suffix and parameters that find that row again.
// The updates build their parameters in the order of the question marks and end in
// RunArticleUpdate, which passes on the count of changed rows and turns a negative result into -1.
// They may run again after a lost connection because they assign fixed values: a second run leaves
// the row as the first one did.
int32_t RunArticleUpdate(CDBU* connection, const char* sql, ParamList* params)
{
    int changed = UpdateWithRetryCString(connection, sql, params, HV_DB_RETRY_AFTER_LOST, nullptr, nullptr);
    return changed < 0 ? -1 : changed;
}

}  // namespace

// The re-check recognises the row by authorid, adddate and title, so these must be set before the
// call. Should several rows match, the highest kbid comes first. A null row gives 0.
uint64_t SupportStore::InsertKBArticle(const KBArticleRow* row)
{
    if (!row) return 0;
    ScopedParamList recheck;
    ParamListAppendNumber(recheck.get(), ParamKindUInt64, static_cast<int64_t>(row->authorid));
    ParamListAppendNumber(recheck.get(), ParamKindInt64, row->adddate);
    ParamListAppendText(recheck.get(), &row->title);
    int32_t reason = 0;
    return InsertRowWithRecheck<KBArticleRow>(connection, row, &BuildInsertParamsOf<KBArticleRow>,
                                              " WHERE authorid = ? AND adddate = ? AND title = ? ORDER BY kbid DESC;",
                                              recheck.get(), &RecheckKBArticleRow, &reason);
}

uint32_t SupportStore::InsertKBCategory(const KBCategoryRow* row)
{
    if (!row) return 0;
    ScopedParamList recheck;
    ParamListAppendNumber(recheck.get(), ParamKindUInt32, row->parentid);
    ParamListAppendNumber(recheck.get(), ParamKindInt64, row->adddate);
    ParamListAppendText(recheck.get(), &row->name);
    int32_t reason = 0;
    uint64_t id =
        InsertRowWithRecheck<KBCategoryRow>(connection, row, &BuildInsertParamsOf<KBCategoryRow>,
                                            " WHERE parentid = ? AND adddate = ? AND name = ? ORDER BY kbcatid DESC;",
                                            recheck.get(), &RecheckKBCategoryRow, &reason);
    // The insert yields 64 bits but category ids have 32. Without this test 4294967297 would be
    // cut to 1 and name another category.
    return id > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(id);
}

// Leaves ishidden, needsupdate and viewcount out of the statement, so saving a stale copy of the
// row cannot bring back a removed article or reset its counter. A kbid of 0 gives 0 without
// reaching the database.
int32_t SupportStore::UpdateKBArticle(const KBArticleRow* row)
{
    if (!row || row->kbid == 0) return 0;
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindInt64, row->lastupdated);
    ParamListAppendNumber(params.get(), ParamKindUInt32, row->kbcatid);
    ParamListAppendText(params.get(), &row->title);
    ParamListAppendText(params.get(), &row->summary);
    ParamListAppendText(params.get(), &row->tags);
    ParamListAppendText(params.get(), &row->content);
    // Flags are stored as 0 or 1 whatever nonzero value the row carries; the public list compares
    // them with 0 in SQL.
    ParamListAppendNumber(params.get(), ParamKindInt32, row->isinternal ? 1 : 0);
    ParamListAppendNumber(params.get(), ParamKindInt32, row->isfeatured ? 1 : 0);
    ParamListAppendNumber(params.get(), ParamKindInt32, row->isdraft ? 1 : 0);
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(row->kbid));
    return RunArticleUpdate(connection,
                            "UPDATE helvn_s_kbarticle SET lastupdated = ?, kbcatid = ?, title = ?, summary = ?, "
                            "tags = ?, content = ?, isinternal = ?, isfeatured = ?, isdraft = ? WHERE kbid = ?;",
                            params.get());
}

// The flag is a literal in the statement, so the two parameters are the time and the kbid. Since
// lastupdated moves too, the article rises to the top of lists sorted by it.
int32_t SupportStore::SetKBArticleHidden(uint64_t kbid, int32_t hidden, int64_t now)
{
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindInt64, now);
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(kbid));
    return RunArticleUpdate(connection,
                            hidden ? "UPDATE helvn_s_kbarticle SET ishidden = 1, lastupdated = ? WHERE kbid = ?;"
                                   : "UPDATE helvn_s_kbarticle SET ishidden = 0, lastupdated = ? WHERE kbid = ?;",
                            params.get());
}

// Leaves lastupdated alone, so marking an article as outdated does not change its place in those
// lists.
int32_t SupportStore::SetKBArticleNeedsUpdate(uint64_t kbid, int32_t flag)
{
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindInt32, flag ? 1 : 0);
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(kbid));
    return RunArticleUpdate(connection, "UPDATE helvn_s_kbarticle SET needsupdate = ? WHERE kbid = ?;", params.get());
}
