// hv_kb_store.cpp - knowledge-base reads for the editor, the portal and the
// search indexer, publishing an article, and keeping the search service's
// knowledge-base index in step after every change.
#include <cstring>

#include "db/hv_config_cache.h"
#include "db/hv_db_failure.h"
#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "platform/hv_clock.h"
#include "store/hv_kb_index_link.h"
#include "store/hv_message_text.h"
#include "store/hv_store_statements.h"

namespace {

// Reads categories and articles through a generated SELECT plus a suffix, and passes changed
// articles on to the search index. Article queries go through SelectArticles; lists come back in
// the caller's row list, which is emptied first. SetKBArticleFlags updates the row and then calls
// ReindexKBArticle, which reads the article back with ReadKBArticleById, so the index receives
// what the database holds. A change must therefore be stored before ReindexKBArticle is called.
struct ScopedArticles {
    KBArticleRowList list;
    ~ScopedArticles() { FreeKBArticleRowList(&list); }
};

// A buffer that failed may hold less than the stored text, so an article counts as read only when
// all four texts are whole.
bool ArticleTextsIntact(const KBArticleRow* row)
{
    return !row->title.Failed() && !row->summary.Failed() && !row->tags.Failed() && !row->content.Failed();
}

// The suffix is glued straight onto the SELECT, so it has to start with a space. Its question
// marks and params must agree; params is null when there are none.
int32_t SelectArticles(CDBU* connection, const char* suffix, ParamList* params, KBArticleRowList* rows)
{
    ScopedTextBuffer sql;
    BuildRowSelectSql(TableDescOf<KBArticleRow>(), sql.get());
    sql.text.AppendCStr(suffix);
    return SelectRowsWithRetry<KBArticleRow>(connection, sql.get(), params, rows);
}

// The needle must already be lowered, as ListKBArticles does. Tags count here, while the public
// list's match looks at title, summary and content only.
bool ArticleMatches(const KBArticleRow* row, const TextBuffer* needle)
{
    return ContainsFoldedText(&row->title, needle) == 1 || ContainsFoldedText(&row->summary, needle) == 1 ||
           ContainsFoldedText(&row->tags, needle) == 1 || ContainsFoldedText(&row->content, needle) == 1;
}

}  // namespace

int32_t SupportStore::ListKBCategories(KBCategoryRowList* out)
{
    if (!out) return -1;
    FreeKBCategoryRowList(out);
    ScopedTextBuffer sql;
    BuildRowSelectSql(TableDescOf<KBCategoryRow>(), sql.get());
    sql.text.AppendCStr(" WHERE isnotactive = 0 ORDER BY displayorder ASC;");
    int32_t n = SelectRowsWithRetry<KBCategoryRow>(connection, sql.get(), nullptr, out);
    return n < 0 ? -1 : out->count;
}

// For callers that can show an empty list: a failed read gives 0 here, where ListKBCategories
// gives -1.
int32_t SupportStore::ListKBCategoriesOrEmpty(KBCategoryRowList* out)
{
    if (!out) return 0;
    int32_t n = ListKBCategories(out);
    return n < 0 ? 0 : n;
}

// Returns 0 for a failed read as well as for no match, so a caller cannot tell them apart. Drafts
// are not filtered out. With kbcatid 3 and both include flags 0, an article stays if its kbcatid
// is 3 and its isinternal and ishidden are 0.
int32_t SupportStore::ListKBArticles(uint32_t kbcatid, int32_t includeInternal, int32_t includeHidden,
                                     const char* search, KBArticleRowList* out)
{
    if (!out) return 0;
    FreeKBArticleRowList(out);
    if (kbcatid == 0 && includeInternal && includeHidden && !(search && *search)) {
        // Nothing to filter (the editor's full list): read straight into out, no second copy.
        if (SelectArticles(connection, " ORDER BY lastupdated DESC;", nullptr, out) < 0) {
            FreeKBArticleRowList(out);
            return 0;
        }
        return out->count;
    }
    ScopedArticles rows;
    if (SelectArticles(connection, " ORDER BY lastupdated DESC;", nullptr, &rows.list) < 0) return 0;
    ScopedTextBuffer needle;
    if (search && *search) {
        TextBuffer view = {};
        // The view borrows the caller's characters and owns nothing, so it must not be freed; the
        // lowered copy goes into needle.
        view.data = const_cast<char*>(search);
        view.length = static_cast<int32_t>(strlen(search));
        CopyTextLowerAscii(needle.get(), &view);
        // A failed needle could be empty, which would switch the text filter off below and list
        // articles that do not match.
        if (needle.text.Failed()) return 0;
    }
    for (KBArticleRowNode* row = rows.list.first; row; row = row->next) {
        if (kbcatid != 0 && row->kbcatid != kbcatid) continue;
        if (row->isinternal && !includeInternal) continue;
        if (row->ishidden && !includeHidden) continue;
        if (needle.text.length > 0 && !ArticleMatches(row, needle.get())) continue;
        KBArticleRowNode* copy = AppendKBArticleRow(out);
        if (!copy) continue;
        CopyKBArticleRow(copy, row);
    }
    return out->count;
}

// Unlike ListKBArticles this reports a failed read as -1, so a caller walking the whole table can
// tell it from an empty one.
int32_t SupportStore::ListKBArticlesById(KBArticleRowList* out)
{
    if (!out) return -1;
    FreeKBArticleRowList(out);
    int32_t n = SelectArticles(connection, " ORDER BY kbid ASC;", nullptr, out);
    return n < 0 ? -1 : out->count;
}

// Returns 1 when found, 0 when there is no such article and -1 when it could not be read whole.
// With a null out it only tests for the article.
int32_t SupportStore::ReadKBArticleById(uint64_t kbid, KBArticleRow* out)
{
    if (kbid == 0) return 0;
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(kbid));
    ScopedArticles rows;
    if (SelectArticles(connection, " WHERE kbid = ?;", params.get(), &rows.list) < 0) return -1;
    const KBArticleRowNode* found = rows.list.first;
    if (!found || found->kbid != kbid) return 0;
    if (!ArticleTextsIntact(found)) return -1;
    if (out) {
        CopyKBArticleRow(out, found);
        // The copy can run out of memory even when the read did not. Out may be partly filled by
        // then, so the caller frees its strings on -1 too.
        if (!ArticleTextsIntact(out)) return -1;
    }
    return 1;
}

// Publishes a draft: with internal 0 the row ends with isinternal 0 and isdraft 0, which lets the
// public list show it unless ishidden is set. The answer 1 speaks for the row, not for the index,
// whose result is not passed on.
int32_t SupportStore::SetKBArticleFlags(uint64_t kbid, int32_t internal)
{
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, internal ? 1 : 0);
    ParamListAppendNumber(params.get(), ParamKindUInt64, 0);  // publishing or not, the draft ends
    ParamListAppendNumber(params.get(), ParamKindUInt64, WallClockNow());
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(kbid));
    int changed = UpdateWithRetryCString(
        connection, "UPDATE helvn_s_kbarticle SET isinternal = ?, isdraft = ?, lastupdated = ? WHERE kbid = ?;",
        params.get(), HV_DB_RETRY_AFTER_LOST, nullptr, nullptr);
    if (changed < 0) return -1;
    if (changed == 0) return 0;
    ReindexKBArticle(kbid);
    return 1;
}

// A store without a search service returns before anything is counted or marked. A removed article
// is still handed over, with ishidden set to 1.
void SupportStore::ReindexKBArticle(uint64_t kbid)
{
    if (!searchService) return;
    KBArticleRow row;
    // Cleared first because the strings are freed at the end even when the read never filled the
    // row.
    ClearKBArticleRow(&row);
    if (ReadKBArticleById(kbid, &row) == 1) {
        // The doc points into the row's buffers, so the row's strings have to stay until
        // IndexKBArticle has returned.
        KBArticleDoc doc = {row.kbid,           row.title.CStr(),    row.summary.CStr(), row.tags.CStr(),
                            row.content.CStr(), row.isinternal != 0, row.ishidden != 0};
        IndexKBArticle(searchService, &doc);
    } else {
        // Deleted or unreadable: only a rebuild can bring the index in step.
        MarkKbIndexForRebuild();
    }
    FreeKBArticleRowStrings(&row);
}
