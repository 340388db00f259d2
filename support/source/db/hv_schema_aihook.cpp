// hv_schema_aihook.cpp - SupportStore::InsertAIHook: stores one AI connection
// as the schema seeds and the control panel add it: no grounding, an empty
// product brief, and its two credentials (the API key and the auth header
// line) sealed.
#include <ctime>

#include <openssl/crypto.h>

#include "core/hv_sealing.h"
#include "db/hv_db_failure.h"
#include "db/hv_param_builders.h"
#include "db/hv_row_types.h"
#include "db/hv_schema_sql.h"
#include "db/hv_support_store.h"

namespace {

// Seals a non-empty credential in place; false when it could not be sealed
// (the plain text is then wiped, never stored).
bool SealCredential(TextBuffer* secret)
{
    if (secret->Failed()) return false;
    if (secret->length == 0) return true;
    if (SealSecret(secret) == 0 && !secret->Failed()) return true;
    if (secret->data) OPENSSL_cleanse(secret->data, static_cast<size_t>(secret->length));
    return false;
}

}  // namespace

uint64_t SupportStore::InsertAIHook(int32_t isnotactive, int32_t displayorder, const char* name, int32_t hooktype,
                                    const char* endpoint, const char* authheader, const char* instructions,
                                    int32_t providertype, const char* model, const char* apikey)
{
    if (!connection) return 0;
    AIHookRow row;
    ClearAIHookRow(&row);
    row.adddate = static_cast<int64_t>(time(nullptr));
    row.isnotactive = isnotactive;
    row.displayorder = displayorder;
    AssignCStringToBuffer(&row.name, name);
    row.hooktype = hooktype;
    AssignCStringToBuffer(&row.endpoint, endpoint);
    AssignCStringToBuffer(&row.authheader, authheader);
    AssignCStringToBuffer(&row.instructions, instructions);
    row.providertype = providertype;
    AssignCStringToBuffer(&row.model, model);
    AssignCStringToBuffer(&row.apikey, apikey);
    row.groundctx = 0;

    uint64_t hookid = 0;
    // A credential that cannot be sealed is not stored in the clear: nothing is stored.
    bool sealed = SealCredential(&row.apikey);
    sealed = SealCredential(&row.authheader) && sealed;
    if (sealed) {
        ScopedParamList params;
        TextBuffer sql = {};
        BuildRowInsertSql(TableDescOf<AIHookRow>(), &sql);
        if (!sql.Failed() && BuildInsertParamsOf<AIHookRow>(params.get(), &row) == 0) {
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
