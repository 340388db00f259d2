// hv_social_poll_state.cpp - the social worker's reads of a channel's poll
// state and the clean-up of states whose channel is gone.
#include <cstring>

#include "db/hv_db_failure.h"
#include "db/hv_dbu.h"
#include "db/hv_param_list.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "store/hv_store_statements.h"

// Reads one channel's stored poll state and deletes states whose channel is gone. The read copies
// the row with the lowest spsid into out before freeing its list, and answers 1, 0 for no row or
// -1 for a failure; a null out only tests for a row.
int32_t SupportStore::ReadSocialPollState(uint32_t chanid, SocialPollStateRow* out)
{
    ScopedTextBuffer sql("SELECT spsid, adddate, chanid, pollcursor, lastpolled FROM helvn_s_socialpollstate"
                         " WHERE chanid = ? ORDER BY spsid ASC;");
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt32, chanid);
    SocialPollStateRowList rows;
    InitRowList(&rows);
    int32_t n = SelectRowsWithRetry<SocialPollStateRow>(connection, sql.get(), params.get(), &rows);
    int32_t result = n < 0 ? -1 : rows.first ? 1 : 0;
    // A row whose cursor buffer failed counts as a failed read, so out is not filled from it.
    if (result == 1 && rows.first->pollcursor.Failed()) result = -1;
    if (result == 1 && out) CopySocialPollStateRow(out, rows.first);
    FreeSocialPollStateRowList(&rows);
    return result;
}

// With an empty channel table NOT IN is true for each state, so all of them are deleted.
int32_t SupportStore::DeleteOrphanSocialPollStates()
{
    static const char kSql[] =
        "DELETE FROM helvn_s_socialpollstate WHERE chanid NOT IN (SELECT chanid FROM helvn_s_socialchannel);";
    int32_t retried = 0;
    int n = DeleteWithRetry(connection, kSql, static_cast<int32_t>(strlen(kSql)), nullptr, &retried);
    return n < 0 ? -1 : n;
}
