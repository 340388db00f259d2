// hv_panel_db_steps.cpp - the model's database steps: connect, table set-up with
// its diagnosis, loading and saving the editable configuration copy, and the
// report and log capture they fill.
#include "guisource/panelcore/hv_db_setup.h"

#include <stdio.h>
#include <string.h>

#include <utility>

#include "db/hv_db_failure.h"
#include "db/hv_param_list.h"
#include "db/hv_row_types.h"
#include "db/hv_schema_sql.h"
#include "guisource/panelcore/hv_panel_model.h"

namespace {

// Runs the panel's database steps through the store and fills one shared report on the way. Each
// step resets g_report, which opens it for a log line, notes in failedStep where it stands (1
// connect, 2 schema, 3 load, 4 save, 0 done) and clears busy at its end. When the schema step
// fails, CheckTables must run before the disconnect, because it queries over the same connection.
// SetUpDatabaseTables makes no Connect call itself, while ConnectDatabase leaves the connection
// open on success.
DbSetupReport g_report;
char g_setupMessage[512];

int CountRow(void*, void*, int32_t, int32_t)
{
    // The row is ignored: CountQueryRows takes its number from what Select returns.
    return 0;
}

bool KnownBackEnd(const SupportStore* store)
{
    // The pointers are tested before the type, so a null store is simply not known. TableExistsSql
    // and CheckIndexes treat a type they do not name as another back end, so they rely on this
    // range check.
    return store && store->connection && store->connection->GetBackEndType() >= 1 &&
           store->connection->GetBackEndType() <= 3;
}

// The existence queries of the three back ends; the names are bound, never
// formatted into the text.
const char* TableExistsSql(int32_t backEnd)
{
    switch (backEnd) {
    case 1: return "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?;";
    case 3: return "SELECT * FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = ?;";
    default: return "SELECT * FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?;";
    }
}

// Swaps every cached list of the two stores.
void SwapLists(SupportStore* a, SupportStore* b)
{
// Each entry of the included list becomes one swap of the same field, so both stores end up with
// the other's lists.
#define HV_CACHED_LIST(Row, field, suffix) std::swap(a->field, b->field);
#include "db/hv_config_cache_lists.h"
}

}  // namespace

DbSetupReport* GetDbSetupReport()
{
    return &g_report;
}

void ResetDbSetupReport(DbSetupReport* r)
{
    // While busy is set, CaptureSetupLogLine accepts a line; the step that called this must clear
    // it on every way out.
    r->busy = 1;
    r->tablesCreated = 0;
    r->problemKind = HV_SETUP_OK;
    r->logLine[0] = 0;
    r->note[0] = 0;
    r->indexNote[0] = 0;
}

int EndsWith(const char* text, size_t length, const char* suffix, size_t suffixLength)
{
    // The lengths are unsigned, so a longer suffix has to be turned away before the subtraction,
    // which would wrap. With 20 bytes of text and the 11 of "- succeeded", the compare starts at
    // offset 9.
    if (!text || !suffix || suffixLength > length) return 0;
    return memcmp(text + length - suffixLength, suffix, suffixLength) == 0 ? 1 : 0;
}

int CaptureSetupLogLine(const char* line)
{
    // The first line wins: once logLine holds text, later lines are dropped until it is emptied
    // again.
    if (!line || !g_report.busy || g_report.logLine[0]) return 0;
    size_t n = strlen(line);
    static const char kRetried[] = "- succeeded";
    static const char kStored[] = "not inserted again";
    // Lines with these endings do not take the single slot, which stays free for a later one. The
    // sizes are reduced by one to leave out the terminating zero.
    if (EndsWith(line, n, kRetried, sizeof kRetried - 1) || EndsWith(line, n, kStored, sizeof kStored - 1)) return 0;
    CopyDBErrorText(g_report.logLine, sizeof g_report.logLine, line);
    return 0;
}

const char* DescribeDbSetupFailure()
{
    const DbSetupReport& r = g_report;
    const bool logged = r.logLine[0] != 0;
    const char* space = r.note[0] ? " " : "";
    if (r.tablesCreated <= 0) {
        snprintf(g_setupMessage, sizeof g_setupMessage, "%s%s%s",
                 logged ? "The database tables could not be checked or created - see the log; nothing was changed."
                        : "The database tables could not be checked or created; nothing was changed.",
                 space, r.note);
    } else {
        // With one table, a captured line and no note this reads "1 database table was created,
        // but the setup did not complete - see the log."
        snprintf(g_setupMessage, sizeof g_setupMessage,
                 "%d database table%s created, but the setup did not complete%s%s%s", r.tablesCreated,
                 r.tablesCreated == 1 ? " was" : "s were", logged ? " - see the log." : ".", space, r.note);
    }
    // Points into a static buffer, so the text holds only until the next call.
    return g_setupMessage;
}

int PanelModel::CountQueryRows(const char* sql, ParamList* params)
{
    if (!KnownBackEnd(store) || !sql) return -1;
    // A negative result means that the query failed or could not be tried, which callers must keep
    // apart from 0 rows.
    return store->connection->Select(sql, -1, params, CountRow, nullptr);
}

int PanelModel::ConnectDatabase()
{
    ResetDbSetupReport(&g_report);
    failedStep = 1;
    if (store && store->connection) {
        store->connection->Disconnect();
        if (KnownBackEnd(store) && store->connection->Connect(server.CStr()) == 0) {
            failedStep = 0;
            g_report.busy = 0;
            return 0;
        }
        store->connection->Disconnect();
    }
    g_report.busy = 0;
    return 1;
}

int PanelModel::SetUpDatabaseTables(int32_t* tablesCreated)
{
    ResetDbSetupReport(&g_report);
    failedStep = 2;
    int result = 1;
    if (tablesCreated) *tablesCreated = 0;
    if (store && store->connection) {
        int32_t created = 0;
        // The count is used on failure too: tables made before the failing step decide whether
        // DescribeDbSetupFailure may say that nothing was changed.
        if (store->CreateSchema(&created, nullptr) != 0) {
            CheckTables(created);
        } else {
            failedStep = 0;
            result = 0;
            g_report.tablesCreated = created;
            CheckIndexes();
        }
        if (tablesCreated) *tablesCreated = created;
        store->connection->Disconnect();
    }
    g_report.busy = 0;
    return result;
}

void PanelModel::CheckTables(int32_t created)
{
    g_report.note[0] = 0;
    g_report.problemKind = HV_SETUP_OK;
    g_report.tablesCreated = created < 0 ? 0 : created;
    if (!KnownBackEnd(store)) return;
    CDBU* c = store->connection;
    const char* existsSql = TableExistsSql(c->GetBackEndType());
    int firstKind = 0, more = 0;
    const char* firstName = nullptr;
    TextBuffer probe = {};
    for (int32_t i = 0; i < HvTableCount; i++) {
        const TableDesc& t = kHvTables[i];
        BuildRowSelectSql(t, &probe);
        // The condition matches no row, but the database must still resolve the table and each
        // selected column. A result of 0 or more therefore means that both are there, and a
        // negative one leads to the closer look below.
        probe.AppendCStr(" WHERE 1 = 0;");
        const int probed = CountQueryRows(probe.CStr(), nullptr);
        if (probed >= 0) continue;
        // The schema pass words none of its failures: the first failed probe
        // gives the report its log line, through the layer's own wording.
        if (!g_report.logLine[0]) LogDBFailure(c, "select", probed);
        int kind;
        // On a lost connection the existence query would fail as well and say nothing about the
        // table.
        if (GetDBThreadState()->lostConnection == c) {
            kind = HV_SETUP_UNCHECKED;
        } else {
            ParamList params;
            InitRowList(&params);
            ParamListAppendCStr(&params, t.name);
            int rows = CountQueryRows(existsSql, &params);
            ParamListFree(&params);
            // No row means the table is absent. A row means it exists although its select failed,
            // which points to the columns; a failed query leaves the question open.
            kind = rows < 0 ? HV_SETUP_UNCHECKED : rows == 0 ? HV_SETUP_TABLE_MISSING : HV_SETUP_COLUMNS;
        }
        if (!firstName) {
            firstName = t.name;
            firstKind = kind;
        } else {
            more++;
        }
        // A check that could not be done ends the loop, so the count covers the tables up to this
        // one, not the whole schema.
        if (kind == HV_SETUP_UNCHECKED) break;
    }
    probe.Release();
    if (!firstName) {
        g_report.problemKind = HV_SETUP_NOTHING_FOUND;
        snprintf(g_report.note, sizeof g_report.note, "%s",
                 "No missing table or column was found, so the step that failed most likely wrote starting rows or "
                 "updated stored data.");
        return;
    }
    g_report.problemKind = firstKind;
    char tail[96] = "";
    // The first failing table is named and the others are counted: three failures give " 2 more
    // tables also failed the check."
    if (more > 0) snprintf(tail, sizeof tail, " %d more table%s also failed the check.", more, more > 1 ? "s" : "");
    const char* format = firstKind == HV_SETUP_TABLE_MISSING ? "The table %s could not be created.%s"
                         : firstKind == HV_SETUP_COLUMNS
                             ? "The table %s exists, but its columns could not all be added or read.%s"
                             : "The table %s could not be checked.%s";
    // All three formats take the same two strings, the table name and the tail, which is empty
    // when one table failed.
    snprintf(g_report.note, sizeof g_report.note, format, firstName, tail);
}

void PanelModel::CheckIndexes()
{
    g_report.indexNote[0] = 0;
    if (!KnownBackEnd(store)) return;
    const int32_t backEnd = store->connection->GetBackEndType();
    const char* sql = backEnd == 1   ? "SELECT name FROM sqlite_master WHERE type = 'index' AND name = ?;"
                      : backEnd == 3 ? "SELECT * FROM sys.indexes WHERE name = ? AND object_id = OBJECT_ID(?);"
                                     : "SELECT * FROM INFORMATION_SCHEMA.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
                                       "AND TABLE_NAME = ? AND INDEX_NAME = ?;";
    const IndexDesc* first = nullptr;
    int more = 0;
    for (int32_t i = 0; i < kHvIndexCount; i++) {
        const IndexDesc& x = kHvIndexes[i];
        ParamList params;
        InitRowList(&params);
        // The order of binding must follow the placeholders of the query chosen above: table then
        // index for type 2, index then table for type 3, and the index alone for type 1.
        if (backEnd == 2) {
            ParamListAppendCStr(&params, x.table);
            ParamListAppendCStr(&params, x.name);
        } else {
            ParamListAppendCStr(&params, x.name);
            if (backEnd == 3) ParamListAppendCStr(&params, x.table);
        }
        int rows = CountQueryRows(sql, &params);
        ParamListFree(&params);
        // A failed query does not show that an index is missing, so the search stops; those
        // already found missing are still reported.
        if (rows < 0) break;
        if (rows > 0) continue;
        if (!first)
            first = &x;
        else
            more++;
    }
    if (!first) return;
    char tail[96] = "";
    if (more > 0)
        snprintf(tail, sizeof tail, " %d more index%s could not be created either.", more, more > 1 ? "es" : "");
    // Only the note is filled; problemKind and failedStep stay as they are, so a missing index
    // does not turn the set-up into a failure.
    snprintf(g_report.indexNote, sizeof g_report.indexNote,
             "The index %s on the table %s could not be created - the support system works, but lists that use it "
             "load more slowly.%s",
             first->name, first->table, tail);
}

int PanelModel::LoadSupportConfiguration()
{
    ResetDbSetupReport(&g_report);
    failedStep = 1;
    if (KnownBackEnd(store)) {
        store->connection->Disconnect();
        if (store->connection->Connect(server.CStr()) == 0) {
            int32_t created = 0;
            if (store->CreateSchema(&created, nullptr) != 0) {
                failedStep = 2;
                CheckTables(created);
            } else {
                // The schema pass succeeded, so a line captured during it must not be shown as the
                // cause of a failed load.
                g_report.logLine[0] = 0;
                // Emptied before the swap, because whatever the copy holds then goes to the store.
                copy.lists.ClearLists();
                failedStep = store->LoadConfiguration() != 0 ? 3 : 0;
                // The loaded lists move to the copy; the store keeps none.
                SwapLists(store, &copy.lists);
            }
        }
    }
    int result = 0;
    if (failedStep != 0) {
        // The swap runs even when the load failed, so a partly loaded configuration may be in the
        // copy by now; it is dropped here rather than offered for editing.
        copy.lists.ClearLists();
        result = 1;
    }
    if (store && store->connection) store->connection->Disconnect();
    g_report.busy = 0;
    return result;
}

int PanelModel::SaveSupportConfiguration()
{
    ResetDbSetupReport(&g_report);
    failedStep = 1;
    if (KnownBackEnd(store)) {
        store->connection->Disconnect();
        if (store->connection->Connect(server.CStr()) == 0) {
            int32_t created = 0;
            if (store->CreateSchema(&created, nullptr) != 0) {
                failedStep = 2;
                CheckTables(created);
            } else {
                g_report.logLine[0] = 0;
                // Unlike the load, this step does not clear the copy when it fails, so it can be
                // tried again.
                failedStep = store->SaveConfiguration(&copy.lists) != 0 ? 4 : 0;
            }
        }
    }
    if (store && store->connection) store->connection->Disconnect();
    g_report.busy = 0;
    return failedStep != 0 ? 1 : 0;
}

void PanelModel::LoadConfigurationForDialog()
{
    int failed = LoadSupportConfiguration();
    configLoaded = failed ? 0 : 1;
    brandingEditorLoaded = 0;  // the editor's row belonged to the lists just replaced
    message[0] = 0;
    if (!failed) return;
    // Only a schema failure has a diagnosis to word; a failed connect (1) and a failed load (3)
    // share the general text.
    const char* text = failedStep == 2 ? DescribeDbSetupFailure()
                                       : "The configuration could not be loaded from the database - please try again.";
    if (g_report.logLine[0])
        snprintf(message, sizeof message, "%s\nLog: %s", text, g_report.logLine);
    else
        snprintf(message, sizeof message, "%s", text);
}
