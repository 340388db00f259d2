// hv_rating_invites.cpp - the invitation a resolving reply mail carries: one
// row per token, stored once even when the connection drops mid-insert.
#include "db/hv_param_builders.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "platform/hv_clock.h"
#include "store/hv_store_statements.h"

// Fills an unused invite row for the ticket and inserts it, handing over a select by token that
// can find the row again if the insert's answer is lost. Returns the new id, or 0 for a zero
// ticket id, an empty token or a failed store.
uint64_t SupportStore::AddRatingInvite(uint64_t qid, uint64_t aid, const char* token)
{
    if (qid == 0 || !token || !*token) return 0;
    CSATInviteRow row = {};
    row.adddate = WallClockNow();
    row.qid = qid;
    row.aid = aid;
    row.isused = 0;
    AssignCStringToBuffer(&row.ratetoken, token);
    ScopedParamList recheck;
    ParamListAppendText(recheck.get(), &row.ratetoken);
    int32_t reason = 0;
    // A failed token copy skips the insert, so no invite is stored under a damaged token.
    uint64_t id = row.ratetoken.Failed()
                      ? 0
                      : InsertRowWithRecheck<CSATInviteRow>(connection, &row, &BuildInsertParamsOf<CSATInviteRow>,
                                                            " WHERE ratetoken = ? ORDER BY inviteid DESC;",
                                                            recheck.get(), &RecheckCSATInviteRow, &reason);
    FreeRowFieldStrings(TableDescOf<CSATInviteRow>(), &row);
    return id;
}
