// hv_kb_view_count.cpp - the view counter of public knowledge-base articles.
#include "db/hv_db_failure.h"
#include "db/hv_param_list.h"
#include "db/hv_support_store.h"
#include "store/hv_store_statements.h"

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
