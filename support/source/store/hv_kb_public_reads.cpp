// hv_kb_public_reads.cpp - what the portal's public knowledge base reads and
// writes: the articles it may list, narrowed in SQL, and the view counter.
#include <cstring>

#include "db/hv_config_cache.h"
#include "db/hv_db_failure.h"
#include "db/hv_param_list.h"
#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "store/hv_message_text.h"
#include "store/hv_store_statements.h"

namespace {

bool IsAsciiText(const TextBuffer* text)
{
    for (int32_t i = 0; i < text->length; ++i)
        if (static_cast<unsigned char>(text->data[i]) >= 0x80) return false;
    return true;
}

bool PublicArticleHolds(const KBArticleRow* row, const TextBuffer* needle)
{
    return ContainsFoldedText(&row->title, needle) == 1 || ContainsFoldedText(&row->summary, needle) == 1 ||
           ContainsFoldedText(&row->content, needle) == 1;
}

}  // namespace

int32_t SupportStore::CountKBArticleView(uint64_t kbid)
{
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(kbid));
    int32_t failureClass = 0, retried = 0;
    // Mode 0: only a transient conflict is repeated; a view lost with the
    // connection is not worth counting twice.
    int changed =
        UpdateWithRetryCString(connection, "UPDATE helvn_s_kbarticle SET viewcount = viewcount + 1 WHERE kbid = ?;",
                               params.get(), 0, &failureClass, &retried);
    return changed < 0 ? -1 : changed;
}

int32_t SupportStore::ListPublicKBArticles(uint32_t kbcatid, const char* text, KBArticleRowList* out)
{
    if (!out) return -1;
    FreeKBArticleRowList(out);
    ScopedTextBuffer needle;
    if (text && *text) {
        TextBuffer view = {};
        view.data = const_cast<char*>(text);
        view.length = static_cast<int32_t>(strlen(text));
        CopyTextLowerAscii(needle.get(), &view);
        if (needle.text.Failed()) return -1;
    }
    ScopedTextBuffer sql;
    ScopedParamList params;
    BuildRowSelectSql(TableDescOf<KBArticleRow>(), sql.get());
    sql.text.AppendCStr(" WHERE isinternal = 0 AND ishidden = 0 AND isdraft = 0");
    if (kbcatid != 0) {
        sql.text.AppendCStr(" AND kbcatid = ?");
        ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(kbcatid));
    }
    // An ASCII text is narrowed in SQL: SQLite's LIKE ignores the case of
    // ASCII letters (and reads the text in place), MariaDB's binary collation
    // needs both sides lowered. The rows are checked again below (a server's
    // LOWER may fold more than ASCII), so the result is exactly the
    // ASCII-folded match on either back end.
    ScopedTextBuffer pattern;
    if (needle.text.length > 0 && IsAsciiText(needle.get())) {
        if (connection && connection->GetBackEndType() == DBBackEndSQLite) {
            pattern.text.AppendChar('%');
            for (int32_t i = 0; i < needle.text.length; ++i) {
                char c = needle.text.data[i];
                if (c == '%' || c == '_' || c == '\\') pattern.text.AppendChar('\\');
                pattern.text.AppendChar(c);
            }
            pattern.text.AppendChar('%');
            sql.text.AppendCStr(" AND (title LIKE ? ESCAPE '\\' OR summary LIKE ? ESCAPE '\\' OR content LIKE ? "
                                "ESCAPE '\\')");
        } else {
            pattern.text.Append(needle.text.data, needle.text.length);
            sql.text.AppendCStr(
                " AND (INSTR(LOWER(title), ?) > 0 OR INSTR(LOWER(summary), ?) > 0 OR INSTR(LOWER(content), ?) > 0)");
        }
        if (pattern.text.Failed()) return -1;
        for (int i = 0; i < 3; ++i) ParamListAppendText(params.get(), pattern.get());
    }
    sql.text.AppendCStr(" ORDER BY lastupdated DESC;");
    if (sql.text.Failed() || SelectRowsWithRetry<KBArticleRow>(connection, sql.get(), params.get(), out) < 0) {
        FreeKBArticleRowList(out);
        return -1;
    }
    if (needle.text.length > 0) {
        for (KBArticleRowNode* row = out->first; row;) {
            KBArticleRowNode* next = row->next;
            if (!PublicArticleHolds(row, needle.get())) RemoveKBArticleRowNode(out, row);
            row = next;
        }
    }
    return out->count;
}
