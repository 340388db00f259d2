// hv_ai_records.cpp - AI hooks as the service reads them, the agents' own AI
// prompts per hook version, and the register of the knowledge-folder files.
// Read-then-write sequences hold the connection's sequence lock, so threads
// sharing the main connection cannot interleave them.  The hook insert lives
// with the schema seeds (db/hv_schema_aihook.cpp).
#include "store/hv_ai_records.h"

#include <cstring>

#include "db/hv_config_cache.h"
#include "db/hv_db_failure.h"
#include "db/hv_param_builders.h"
#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "store/hv_store_statements.h"

namespace {

// Shared by a knowledge file's name and status note; SaveKnowledgeFile cuts longer texts to it
// instead of refusing them.
constexpr int32_t kKnowFileTextLimit = 624;

// Frees the rows still linked when the scope ends. ListAIHooks relies on this: nodes it has moved
// to the caller's list are no longer here and survive.
template <class Row> struct ScopedRows {
    RowList<typename RowTraits<Row>::Node> list;
    ~ScopedRows() { FreeRowList<Row>(&list); }
};

// Includes the FROM part, so a clause starting with " WHERE" can follow directly.
const char kPromptColumns[] =
    "spid, adddate, lastupdated, sid, aihookid, hookadddate, instructions, productbrief FROM helvn_s_solveraiprompt";
const char kKnowColumns[] = "fileid, adddate, lastupdated, namekey, name, filesize, mtime, sha256, nchunks, lastseen, "
                            "status, statusnote FROM helvn_s_aiknowfile";

// A select whose head is "SELECT " (or "SELECT TOP 1 " on SQL Server) +
// columns + clause, closed by " LIMIT 1;" or ";" as newestOnly asks.
void BuildNewestSelect(TextBuffer* sql, int32_t backEnd, const char* columns, const char* clause, bool newestOnly)
{
    // With newestOnly, SQL Server gets "SELECT TOP 1 ... ;" and the others "SELECT ... LIMIT 1;";
    // without it, each gets the plain select. The clause must bring a descending ORDER BY, or the
    // single row kept need not be the newest.
    bool top = newestOnly && backEnd == DBBackEndMSSQL;
    sql->AppendCStr(top ? "SELECT TOP 1 " : "SELECT ");
    sql->AppendCStr(columns);
    sql->AppendCStr(clause);
    sql->AppendCStr(newestOnly && !top ? " LIMIT 1;" : ";");
}

// Capitals are refused, so a key or hash has a single spelling. A length of 0 gives true, which is
// why callers check the length themselves.
bool IsLowerHex(const char* text, size_t length)
{
    for (size_t i = 0; i < length; i++)
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return false;
    return true;
}

bool IsNameKey(const char* key)
{
    // Looking at 17 characters tells a key of exactly 16 from a longer one without reading on: 15
    // characters give 15, 20 give 17, and both fail.
    return key && strnlen(key, 17) == 16 && IsLowerHex(key, 16);
}

// An update or delete safe to repeat after a lost connection; rows changed or negative.
int32_t RunRepeatable(CDBU* db, const char* sql, ParamList* params)
{
    // Meant for statements that set fixed values on a row chosen by id, where a second run changes
    // nothing more. An insert or an increment must not go through here.
    int32_t cls = 0, retried = 0;
    return UpdateWithRetryCString(db, sql, params, HV_DB_RETRY_AFTER_LOST, &cls, &retried);
}

int32_t DeleteById(CDBU* db, const char* sql, uint64_t id)
{
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(id));
    return DeleteWithRetry(db, sql, params.get());
}

// A null out or an empty text counts as success and leaves out as it was, so the caller has to
// empty out beforehand. False means the copy could not be allocated.
bool CopyOut(TextBuffer* out, const TextBuffer* text)
{
    if (!out || text->length <= 0) return true;
    out->Assign(text->data, text->length);
    return !out->Failed();
}

}  // namespace

// The hook's adddate must match as well as its id, so a prompt saved for one version of a hook is
// not found for another. If several rows match, the highest spid wins. The rows go to the caller's
// list, and a negative result means failure.
int32_t FindAgentAIPromptRow(CDBU* connection, uint32_t aihookid, uint64_t sid, int64_t hookadddate,
                             SolverAIPromptRowList* out)
{
    if (!connection || !out) return -1;
    ScopedTextBuffer sql;
    BuildNewestSelect(sql.get(), connection->GetBackEndType(), kPromptColumns,
                      " WHERE sid = ? AND aihookid = ? AND hookadddate = ? ORDER BY spid DESC", true);
    ScopedParamList params;
    // The values follow the question marks, sid before aihookid, which is not the order of this
    // function's arguments.
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(sid));
    ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(aihookid));
    ParamListAppendNumber(params.get(), ParamKindInt64, hookadddate);
    return SelectRowsWithRetry<SolverAIPromptRow>(connection, sql.get(), params.get(), out);
}

// With newestOnly 0 the list holds each row of the key, newest first. SaveKnowledgeFile needs that
// order: it updates the first row and deletes the rest.
int32_t FindKnowledgeFileRow(CDBU* connection, const char* namekey, int32_t newestOnly, AIKnowFileRowList* out)
{
    if (!connection || !out || !namekey) return -1;
    ScopedTextBuffer sql;
    BuildNewestSelect(sql.get(), connection->GetBackEndType(), kKnowColumns, " WHERE namekey = ? ORDER BY fileid DESC",
                      newestOnly != 0);
    ScopedParamList params;
    ParamListAppendCStr(params.get(), namekey);
    return SelectRowsWithRetry<AIKnowFileRow>(connection, sql.get(), params.get(), out);
}

// Returns the number of active hooks, in display order, or -1 with out left empty. The inactive
// ones are sorted out here, not in the statement.
int32_t SupportStore::ListAIHooks(AIHookRowList* out)
{
    if (!out) return -1;
    FreeAIHookRowList(out);
    ScopedRows<AIHookRow> rows;
    ScopedTextBuffer sql;
    BuildRowSelectSql(TableDescOf<AIHookRow>(), sql.get());
    sql.text.AppendCStr(" ORDER BY displayorder ASC, hookid ASC;");
    ScopedParamList none;
    if (SelectAIHookRows(connection, sql.get(), none.get(), &rows.list) < 0) return -1;
    // Only active hooks are handed out; their credentials stay sealed.
    AIHookRowNode* node = rows.list.first;
    while (node) {
        // Read before the node moves, since afterwards its links belong to the other list.
        AIHookRowNode* next = node->next;
        if (node->isnotactive == 0) {
            // The node itself changes owner, without a copy: out must free it from now on, while
            // the inactive ones go with rows. Linking at the end keeps the display order.
            RowListUnlink(&rows.list, node);
            RowListLinkLast(out, node);
        }
        node = next;
    }
    return out->count;
}

// Returns 1 for an active hook. An unknown id, an inactive hook and a failed select all give 0, so
// the caller cannot tell them apart.
int32_t SupportStore::ReadAIHookById(uint32_t hookid, AIHookRow* out)
{
    ScopedRows<AIHookRow> rows;
    ScopedTextBuffer sql;
    BuildRowSelectSql(TableDescOf<AIHookRow>(), sql.get());
    sql.text.AppendCStr(" WHERE hookid = ?;");
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, hookid);
    if (SelectAIHookRows(connection, sql.get(), params.get(), &rows.list) <= 0 || !rows.list.first) return 0;
    if (rows.list.first->isnotactive != 0) return 0;
    if (out) CopyAIHookRow(out, rows.list.first);
    return 1;
}

// Returns which parts are stored, as bits: 1 for instructions, 2 for productbrief, 3 for both and
// 0 for none; -1 means failure.
int32_t SupportStore::GetAgentAIPrompt(uint64_t sid, uint32_t aihookid, int64_t hookadddate, TextBuffer* instructions,
                                       TextBuffer* productbrief)
{
    // Emptied before the first check, so a caller's old text does not outlive a result of 0 or -1.
    if (instructions) instructions->Assign(nullptr, 0);
    if (productbrief) productbrief->Assign(nullptr, 0);
    if (sid == 0 || aihookid == 0) return 0;
    ScopedRows<SolverAIPromptRow> rows;
    int32_t n = FindAgentAIPromptRow(connection, aihookid, sid, hookadddate, &rows.list);
    if (n < 0) return -1;
    if (!rows.list.first) return 0;
    const SolverAIPromptRow* row = rows.list.first;
    // The first copy may have worked when the second fails; both are emptied so that the caller
    // does not get half a prompt.
    if (!CopyOut(instructions, &row->instructions) || !CopyOut(productbrief, &row->productbrief)) {
        if (instructions) instructions->Assign(nullptr, 0);
        if (productbrief) productbrief->Assign(nullptr, 0);
        return -1;
    }
    // Taken from the stored row, not from the outputs, so a caller passing null for both still
    // learns what exists. Instructions of 120 characters with an empty brief give 1.
    return (row->instructions.length > 0 ? 1 : 0) + (row->productbrief.length > 0 ? 2 : 0);
}

// Stores one part of an agent's prompt: part 0 is instructions, part 1 productbrief. Returns 1 or
// -1. Empty text is refused; ResetAgentAIPrompt is the way to clear a part.
int32_t SupportStore::SaveAgentAIPrompt(uint64_t sid, uint32_t aihookid, int64_t hookadddate, const char* text,
                                        int32_t length, int32_t part)
{
    if (sid == 0 || aihookid == 0 || !text || length <= 0 || (part != 0 && part != 1)) return -1;
    ScopedTextBuffer copy;
    copy.text.Assign(text, length);
    // A copy shorter than the given length is refused too, so a truncated text does not replace a
    // complete one.
    if (copy.text.Failed() || copy.text.length < length) return -1;
    int64_t now = CurrentUnixTime();
    // Held from the lookup to the write. Without it, two threads could both find no row and each
    // insert one.
    SequenceLockGuard sequence(connection);
    ScopedRows<SolverAIPromptRow> rows;
    if (FindAgentAIPromptRow(connection, aihookid, sid, hookadddate, &rows.list) < 0) return -1;
    if (rows.list.first) {
        // Only the chosen column and lastupdated are written, so the other part keeps its text.
        ScopedParamList params;
        ParamListAppendText(params.get(), copy.get());
        ParamListAppendNumber(params.get(), ParamKindInt64, now);
        ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(rows.list.first->spid));
        int32_t n =
            RunRepeatable(connection,
                          part == 0 ? "UPDATE helvn_s_solveraiprompt SET instructions = ?, lastupdated = ? WHERE "
                                      "spid = ?;"
                                    : "UPDATE helvn_s_solveraiprompt SET productbrief = ?, lastupdated = ? WHERE "
                                      "spid = ?;",
                          params.get());
        // Zero rows changed is a failure as well: the row just found was not written, and no
        // insert is tried in its place.
        return n > 0 ? 1 : -1;
    }
    SolverAIPromptRow row;
    ClearSolverAIPromptRow(&row);
    row.adddate = now;
    row.lastupdated = now;
    row.sid = sid;
    row.aihookid = aihookid;
    row.hookadddate = hookadddate;
    ScopedParamList params;
    // The text goes to the chosen column, the other stays empty.
    int built = BuildInsertParamsOf<SolverAIPromptRow>(params.get(), &row);
    // Positions count from 0 in column order without spid: adddate, lastupdated, sid, aihookid,
    // hookadddate, then instructions at 5 and productbrief at 6. A column added before these two
    // would shift both numbers.
    ParamNode* chosen = ParamListAt(params.get(), part == 0 ? 5 : 6);
    if (built != 0 || !chosen) return -1;
    // The text goes straight into the parameter, so row holds no text of its own that would need
    // freeing.
    chosen->text.Assign(copy.text.data, copy.text.length);
    if (chosen->text.Failed()) return -1;
    ScopedTextBuffer sql;
    BuildRowInsertSql(TableDescOf<SolverAIPromptRow>(), sql.get());
    int64_t newId = 0;
    int32_t cls = 0;
    if (InsertWithRetry(connection, sql.CStr(), sql.text.length, params.get(), &newId, &cls, 0) < 0 || newId <= 0)
        return -1;
    return 1;
}

// Clears one part for an agent and hook, in the rows of all hook versions, as hookadddate is not
// asked for. Returns the number of rows deleted or changed, or -1.
int32_t SupportStore::ResetAgentAIPrompt(uint64_t sid, uint32_t aihookid, int32_t part)
{
    if (sid == 0 || aihookid == 0) return 0;
    if (part != 0 && part != 1) return -1;
    SequenceLockGuard sequence(connection);
    ScopedRows<SolverAIPromptRow> rows;
    {
        ScopedTextBuffer sql;
        sql.text.AppendCStr("SELECT ");
        sql.text.AppendCStr(kPromptColumns);
        sql.text.AppendCStr(" WHERE sid = ? AND aihookid = ? ORDER BY spid ASC;");
        ScopedParamList params;
        ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(sid));
        ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(aihookid));
        if (SelectRowsWithRetry<SolverAIPromptRow>(connection, sql.get(), params.get(), &rows.list) < 0) return -1;
    }
    int64_t now = CurrentUnixTime();
    int32_t changed = 0;
    for (const SolverAIPromptRowNode* row = rows.list.first; row; row = row->next) {
        // The other part decides the row's fate. Take part 0 and three rows: one with instructions
        // only is deleted, one with both keeps its brief and loses its instructions, one with a
        // brief only is skipped. The result is 2.
        const TextBuffer& chosen = part == 0 ? row->instructions : row->productbrief;
        const TextBuffer& other = part == 0 ? row->productbrief : row->instructions;
        int32_t n = 0;
        // Nothing would remain in the row, so it is deleted. This also removes a row in which both
        // parts are empty.
        if (other.length <= 0) {
            n = DeleteById(connection, "DELETE FROM helvn_s_solveraiprompt WHERE spid = ?;", row->spid);
        } else if (chosen.length > 0) {
            ScopedParamList params;
            ParamListAppendNumber(params.get(), ParamKindInt64, now);
            ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(row->spid));
            n = RunRepeatable(connection,
                              part == 0
                                  ? "UPDATE helvn_s_solveraiprompt SET instructions = '', lastupdated = ? WHERE spid "
                                    "= ?;"
                                  : "UPDATE helvn_s_solveraiprompt SET productbrief = '', lastupdated = ? WHERE spid "
                                    "= ?;",
                              params.get());
        } else {
            continue;
        }
        // Rows handled before the failure stay changed. Calling again is fine: those rows are gone
        // or are skipped, and the work goes on with the others.
        if (n < 0) return -1;
        changed += n > 0 ? 1 : 0;
    }
    return changed;
}

// Checks the entry, then updates the newest row with its namekey or inserts one. Returns 1 when
// stored, and -1 for a refused entry or a failure.
int32_t SupportStore::SaveKnowledgeFile(const AIKnowFileRow* file)
{
    if (!file || !IsNameKey(file->namekey.CStr())) return -1;
    // The hash may be missing, but one that is given must be 64 lower-case hex digits.
    if (file->sha256.length != 0 && !(file->sha256.length == 64 && IsLowerHex(file->sha256.data, 64))) return -1;
    if (file->status < 0 || file->status > 4 || file->nchunks < 0) return -1;
    // Works on a fresh row with only the fields copied below. The caller's fileid, adddate and
    // lastupdated are not used, and file itself stays unchanged.
    AIKnowFileRow row;
    ClearAIKnowFileRow(&row);
    row.filesize = file->filesize;
    row.mtime = file->mtime;
    row.nchunks = file->nchunks;
    row.status = file->status;
    // Frees the strings of row on each return from here on. It comes after the clearing, so it
    // does not meet unset strings when a copy fails halfway.
    struct Release {
        AIKnowFileRow* r;
        ~Release() { FreeAIKnowFileRowStrings(r); }
    } release{&row};
    // The checks above fixed the key at 16 characters and a hash at 64, so only the name and the
    // note can really get shorter.
    if (CopyTextCut(&row.namekey, &file->namekey, 16) < 0 || CopyTextCut(&row.sha256, &file->sha256, 64) < 0 ||
        CopyTextCut(&row.name, &file->name, kKnowFileTextLimit) < 0 ||
        CopyTextCut(&row.statusnote, &file->statusnote, kKnowFileTextLimit) < 0)
        return -1;
    int64_t now = CurrentUnixTime();
    // A lastseen of 0 or less means the caller gave none, and the time of saving stands in.
    row.lastseen = file->lastseen > 0 ? file->lastseen : now;
    row.adddate = now;
    row.lastupdated = now;

    // Lookup and write belong together: a second thread saving the same new key in between would
    // leave two rows.
    SequenceLockGuard sequence(connection);
    ScopedRows<AIKnowFileRow> rows;
    // The 0 asks for every row of the key, not just the newest, so that older ones can be removed
    // after the update.
    if (FindKnowledgeFileRow(connection, row.namekey.CStr(), 0, &rows.list) < 0) return -1;
    if (rows.list.first) {
        // adddate is left out of the update, so the row keeps the date on which it was first
        // stored.
        ScopedParamList params;
        ParamListAppendNumber(params.get(), ParamKindInt64, now);
        ParamListAppendText(params.get(), &row.name);
        ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(row.filesize));
        ParamListAppendNumber(params.get(), ParamKindInt64, row.mtime);
        ParamListAppendText(params.get(), &row.sha256);
        ParamListAppendNumber(params.get(), ParamKindInt32, row.nchunks);
        ParamListAppendNumber(params.get(), ParamKindInt64, row.lastseen);
        ParamListAppendNumber(params.get(), ParamKindInt32, row.status);
        ParamListAppendText(params.get(), &row.statusnote);
        ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(rows.list.first->fileid));
        if (RunRepeatable(connection,
                          "UPDATE helvn_s_aiknowfile SET lastupdated = ?, name = ?, filesize = ?, mtime = ?, sha256 = "
                          "?, nchunks = ?, lastseen = ?, status = ?, statusnote = ? WHERE fileid = ?;",
                          params.get()) <= 0)
            return -1;
        // Older rows of the key (left by a lost insert) go; a failure there is
        // only logged by the database layer.
        for (const AIKnowFileRowNode* older = rows.list.first->next; older; older = older->next)
            DeleteById(connection, "DELETE FROM helvn_s_aiknowfile WHERE fileid = ?;", older->fileid);
        return 1;
    }
    ScopedParamList params;
    ScopedTextBuffer sql;
    BuildRowInsertSql(TableDescOf<AIKnowFileRow>(), sql.get());
    if (BuildAIKnowFileRowInsertParams(params.get(), &row) != 0) return -1;
    int64_t newId = 0;
    int32_t cls = 0;
    // An insert counts only with a new id; success without one is reported as -1.
    if (InsertWithRetry(connection, sql.CStr(), sql.text.length, params.get(), &newId, &cls, 0) < 0 || newId <= 0)
        return -1;
    return 1;
}

// Removes every row of the key, duplicates included, and returns how many went. A key without rows
// gives 0, a malformed one -1 without a query.
int32_t SupportStore::DeleteKnowledgeFile(const char* namekey)
{
    if (!IsNameKey(namekey)) return -1;
    SequenceLockGuard sequence(connection);
    ScopedParamList params;
    ParamListAppendCStr(params.get(), namekey);
    int32_t n = DeleteWithRetry(connection, "DELETE FROM helvn_s_aiknowfile WHERE namekey = ?;", params.get());
    return n < 0 ? -1 : n;
}

// ---- knowledge-file register listing ----
// The one statement both the indexer's row load and the control panel read.
const char kListKnowledgeFilesSql[] = "SELECT fileid, adddate, lastupdated, namekey, name, filesize, mtime, sha256, "
                                      "nchunks, lastseen, status, statusnote FROM helvn_s_aiknowfile ORDER BY "
                                      "fileid ASC;";

// Replaces the contents of out with the whole register, oldest fileid first, and returns the
// number of rows. Out is emptied even when there is no connection.
int32_t SupportStore::ListKnowledgeFiles(AIKnowFileRowList* out)
{
    if (!out) return -1;
    FreeRowList<AIKnowFileRow>(out);
    if (!connection) return -1;
    ScopedTextBuffer sql;
    sql.text.AppendCStr(kListKnowledgeFilesSql);
    ScopedParamList none;
    int32_t n = SelectRowsWithRetry<AIKnowFileRow>(connection, sql.get(), none.get(), out);
    // A select that fails midway may have added rows already; they are freed so that -1 comes with
    // an empty list.
    if (n < 0) FreeRowList<AIKnowFileRow>(out);
    return n < 0 ? -1 : n;
}
