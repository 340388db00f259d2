// hv_store_askers.cpp - requester reads shared by ticket creation, the event
// recorder, the reply stores, the REST API and the portal.
#include <cstring>

#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "store/hv_store_statements.h"

namespace {

// Looks up one requester by aid or by login email, with both selects built from the same column
// list. Answers are 1 for found, 0 for none and -1 for a failure. GetAskerLoginEmail goes through
// ReadAskerById and keeps only the email, so it follows the same rules.
const char kAskerSelect[] =
    "SELECT aid, adddate, isnotactive, firstname, lastname, adesc, loginemail, displayorder, aflags FROM helvn_s_asker";

struct ScopedAskerList {
    AskerRowList list;
    ~ScopedAskerList() { FreeAskerRowList(&list); }
};

}  // namespace

// An aid of 0 answers 0 without a query, and a null db means the store's own connection.
int32_t SupportStore::ReadAskerById(AskerRow* out, CDBU* db, uint64_t aid)
{
    if (aid == 0) return 0;
    if (!db) db = connection;
    ScopedTextBuffer sql(kAskerSelect);
    sql.text.AppendCStr(" WHERE aid = ?;");
    ScopedParamList params;
    if (!ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(aid))) return -1;
    ScopedAskerList rows;
    int32_t n = SelectRowsWithRetry<AskerRow>(db, sql.get(), params.get(), &rows.list);
    if (n < 0) return -1;
    if (n == 0 || !rows.list.first) return 0;
    if (out) {
        CopyAskerRow(out, rows.list.first);
        // The copies are checked, not the source rows. On this -1 out is already filled, so the
        // caller still has to free its strings.
        if (out->firstname.Failed() || out->lastname.Failed() || out->loginemail.Failed()) return -1;
    }
    return 1;
}

int32_t SupportStore::GetAskerLoginEmail(uint64_t aid, TextBuffer* email)
{
    AskerRow row;
    ClearAskerRow(&row);
    int32_t result = ReadAskerById(&row, connection, aid);
    if (result == 1 && email) {
        email->Assign(row.loginemail.data, row.loginemail.length);
        if (email->Failed()) {
            // Leaves the caller an empty, usable buffer instead of a failed one.
            email->Release();
            email->Init();
            result = -1;
        }
    }
    FreeAskerRowStrings(&row);
    return result;
}

int32_t SupportStore::ListAskersByLoginEmail(const char* email, uint64_t* aid)
{
    if (aid) *aid = 0;
    if (!email || !*email) return 0;
    ScopedTextBuffer sql(kAskerSelect);
    sql.text.AppendCStr(" WHERE loginemail = ? ORDER BY aid ASC;");
    ScopedParamList params;
    if (!ParamListAppendCStr(params.get(), email)) return -1;  // bound as given: no case folding
    ScopedAskerList rows;
    int32_t n = SelectRowsWithRetry<AskerRow>(connection, sql.get(), params.get(), &rows.list);
    if (n < 0) return -1;
    if (n == 0 || !rows.list.first) return 0;
    // When several requesters share an email, the lowest aid is handed out: with 5 and 9 it is 5.
    if (aid) *aid = rows.list.first->aid;
    return 1;
}
