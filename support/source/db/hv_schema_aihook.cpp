// hv_schema_aihook.cpp - SupportStore::InsertAIHook: stores one AI connection
// as the schema seeds and the control panel add it: inactive, hook type 1, no
// grounding, an empty product brief, and the API key sealed.
#include <ctime>

#include <openssl/crypto.h>

#include "core/hv_sealing.h"
#include "db/hv_db_failure.h"
#include "db/hv_param_builders.h"
#include "db/hv_row_types.h"
#include "db/hv_schema_sql.h"
#include "db/hv_support_store.h"

uint64_t SupportStore::InsertAIHook(int32_t displayorder, const char* name, const char* endpoint,
                                    const char* authheader, const char* instructions, int32_t providertype,
                                    const char* model, const char* apikey)
{
    if (!connection) return 0;
    AIHookRow row;
    ClearAIHookRow(&row);
    row.adddate = static_cast<int64_t>(time(nullptr));
    row.displayorder = displayorder;
    AssignCStringToBuffer(&row.name, name);
    AssignCStringToBuffer(&row.endpoint, endpoint);
    AssignCStringToBuffer(&row.authheader, authheader);
    AssignCStringToBuffer(&row.instructions, instructions);
    row.providertype = providertype;
    AssignCStringToBuffer(&row.model, model);
    AssignCStringToBuffer(&row.apikey, apikey);

    uint64_t hookid = 0;
    // A key that cannot be sealed is not stored in the clear: nothing is stored.
    bool keyReady = row.apikey.length == 0 || SealSecret(&row.apikey) == 0;
    if (!keyReady && row.apikey.data) OPENSSL_cleanse(row.apikey.data, static_cast<size_t>(row.apikey.length));
    if (keyReady && !row.apikey.Failed()) {
        ScopedParamList params;
        TextBuffer sql = {};
        BuildRowInsertSql(TableDescOf<AIHookRow>(), &sql);
        if (!sql.Failed() && BuildAIHookRowInsertParams(params.get(), &row) == 0) {
            int64_t newId = 0;
            int32_t cls = 0;
            if (InsertWithRetry(connection, sql.CStr(), sql.length, params.get(), &newId, &cls, 0) >= 0 && newId > 0)
                hookid = static_cast<uint64_t>(newId);
        }
        sql.Release();
    }
    FreeAIHookRowStrings(&row);
    return hookid;
}
