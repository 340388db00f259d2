// hv_webhook_upkeep.cpp - the webhook worker's clean-up of its queue: rows past
// their retention, and unfinished rows of deleted webhooks.
#include <cstring>

#include "db/hv_db_failure.h"
#include "db/hv_dbu.h"
#include "db/hv_param_list.h"
#include "db/hv_support_store.h"

int32_t SupportStore::DeleteOldWebhookDeliveries(int64_t cutoff)
{
    static const char kSql[] = "DELETE FROM helvn_s_webhookdelivery WHERE adddate < ?;";
    if (!connection) return -1;
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindInt64, cutoff);
    int32_t retried = 0;
    int n = DeleteWithRetry(connection, kSql, static_cast<int32_t>(strlen(kSql)), params.get(), &retried);
    return n < 0 ? -1 : n;
}

int32_t SupportStore::DeleteOrphanWebhookDeliveries()
{
    static const char kSql[] =
        "DELETE FROM helvn_s_webhookdelivery WHERE wstatus < 2 AND whid NOT IN (SELECT whid FROM helvn_s_webhook);";
    if (!connection) return -1;
    // Once, without the store's retry after a lost connection: a row this
    // misses is taken at the next sweep, and the sweep ignores the result.
    int n = connection->Delete(kSql, static_cast<int32_t>(strlen(kSql)), nullptr);
    return n < 0 ? -1 : n;
}
