// hv_dbu.cpp - CDBU: connection lock, thread failure state, UTF-8 repair,
// dispatch to the back end, client-library user counts, and the process-wide
// error history.
//
// The back ends (hv_sqlite_backend.cpp, db/mysql/, db/mssql/) are reached only
// through their DBBackendOps table; this file owns every rule that is common to
// them so each back end stays a thin adapter over its client library.
#include "db/hv_dbu.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/hv_scrub_table.h"
#include "core/hv_text_convert.h"
#include "core/hv_utf8_repair.h"
#include "db/hv_db_backend.h"

namespace {

thread_local DBThreadState t_dbThreadState = {};

// Statement kinds of the common frame.
enum StatementOp {
    OpInsert = 1,
    OpUpdate,
    OpDelete,
    OpSelect
};

const char kTransactionLost[] =
    "CDBU: the transaction ended inside (the connection was lost, or the database rolled it back) - statement not "
    "sent until it is rolled back";

// Codes after which the server has rolled back the whole open transaction,
// not only the statement: a deadlock. SQLite says so itself (its back end
// checks).
bool DriverCodeEndsTransaction(int32_t backEnd, int32_t driverCode)
{
    return (backEnd == DBBackEndMySQL && driverCode == 1213) || (backEnd == DBBackEndMSSQL && driverCode == 1205);
}

const char kNoTransaction[] = "CDBU: no transaction is open on this connection";
const char kTransactionOpen[] = "CDBU: a transaction is already open on this connection";

const char kRepairOutOfMemory[] =
    "CDBU: out of memory while repairing a non-UTF-8 value before binding - statement not sent";

// ---- error history ----

struct DBErrorHistoryEntry {
    int32_t level;
    int32_t code;
    char text[HV_DB_ERROR_TEXT_SIZE];
    DBErrorHistoryEntry* previous;
    DBErrorHistoryEntry* next;
};

std::mutex g_historyLock;  // never held while another lock is taken
RowList<DBErrorHistoryEntry> g_history;
bool g_historyExitHook = false;

// ---- client-library user counts, one lock for every back end ----

struct DBLibraryState {
    int32_t users;
    int32_t started;
};

std::mutex g_libraryLock;
DBLibraryState g_libraries[4];

const char* BackEndName(int32_t backEnd)
{
    switch (backEnd) {
    case DBBackEndSQLite: return "SQLite";
    case DBBackEndMySQL: return "MySQL/MariaDB";
    case DBBackEndMSSQL: return "Microsoft SQL Server";
    default: return "unknown";
    }
}

void ReportBackEndUnavailable(CDBU* connection)
{
    char text[160];
    snprintf(text, sizeof text, "CDBU: the %s back end is not part of this build", BackEndName(connection->backEnd));
    connection->SetLastFailure(-1, text);
}

void AcquireDBLibrary(CDBU* connection)
{
    int32_t type = connection->backEnd;
    if (type < DBBackEndSQLite || type > DBBackEndMSSQL) return;
    if (!connection->backendOps) {
        ReportBackEndUnavailable(connection);
        return;
    }
    std::lock_guard<std::mutex> guard(g_libraryLock);
    DBLibraryState& lib = g_libraries[type];
    lib.users++;
    connection->libraryHeld = 1;
    if (lib.users == 1 && connection->backendOps->LibraryStart)
        lib.started = connection->backendOps->LibraryStart(connection) == 0 ? 1 : 0;
    else if (lib.users == 1)
        lib.started = 1;
}

void ReleaseDBLibrary(CDBU* connection)
{
    if (!connection->libraryHeld) return;
    connection->libraryHeld = 0;
    std::lock_guard<std::mutex> guard(g_libraryLock);
    DBLibraryState& lib = g_libraries[connection->backEnd];
    lib.users--;
    if (lib.users == 0 && lib.started) {
        lib.started = 0;
        if (connection->backendOps->LibraryEnd) connection->backendOps->LibraryEnd();
    }
}

// True when a bound node carries text that must be valid UTF-8.
bool IsTextKind(int32_t kind)
{
    return kind < ParamKindBinary || kind > ParamKindUInt64;
}

bool ParamsNeedRepair(ParamList* params)
{
    if (!params) return false;
    for (ParamNode* node = params->first; node; node = node->next) {
        if (!IsTextKind(node->kind) || !node->text.data || node->text.length <= 0) continue;
        if (CountInvalidUtf8(node->text.data, node->text.length, nullptr) > 0) return true;
    }
    return false;
}

// Fresh copy of the whole list with every text node repaired; false when out
// of memory (the copy is then freed by the caller).
bool CopyParamsRepaired(ParamList* source, ParamList* copy)
{
    for (ParamNode* node = source->first; node; node = node->next) {
        ParamNode* out = ParamListAppend(copy);
        if (!out) return false;
        out->kind = node->kind;
        out->number = node->number;
        if (!node->text.data || node->text.length <= 0) continue;
        if (IsTextKind(node->kind)) {
            int32_t repaired = RepairUtf8(node->text.data, node->text.length, &out->text);
            if (repaired < 0) return false;
            if (repaired == 0) out->text.Assign(node->text.data, node->text.length);
        } else if (node->kind == ParamKindBinary) {
            out->text.Assign(node->text.data, node->text.length);
        }
        if (out->text.Failed()) return false;
    }
    return true;
}

}  // namespace

// ---- thread state ----

DBThreadState* GetDBThreadState()
{
    return &t_dbThreadState;
}

void ClearDBThreadFailure(DBThreadState* state)
{
    state->lostConnection = nullptr;
    state->failedConnection = nullptr;
    state->failureDriverCode = 0;
    state->transientFailure = 0;
}

void SetDBThreadFailure(CDBU* connection, int32_t driverCode, int32_t transient, int32_t lost)
{
    DBThreadState* state = GetDBThreadState();
    if (lost) state->lostConnection = connection;
    state->failedConnection = connection;
    state->failureDriverCode = driverCode;
    state->transientFailure = transient ? 1 : 0;
}

// ---- small helpers ----

void CopyDBErrorText(char* destination, size_t size, const char* text)
{
    if (!destination || size == 0) return;
    if (!text) text = "";
    size_t n = strnlen(text, size - 1);
    memcpy(destination, text, n);
    destination[n] = '\0';
    TrimPartialUtf8Tail(destination);
}

int CopyServerAddress(char destination[HV_DB_SETTING_SIZE], const char* source)
{
    destination[0] = '\0';
    if (!source) return 0;
    size_t n = strnlen(source, HV_DB_SETTING_MAX + 1);
    if (n > HV_DB_SETTING_MAX) return 0;
    memcpy(destination, source, n);
    destination[n] = '\0';
    return 1;
}

uint64_t AtomicExchange64(uint64_t* target, uint64_t value)
{
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

namespace {
std::atomic<DBReopenWatch> g_reopenWatch{nullptr};
}  // namespace

void SetDBReopenWatch(DBReopenWatch watch)
{
    g_reopenWatch.store(watch, std::memory_order_release);
}

void NotifyDBReopened(CDBU* connection)
{
    DBReopenWatch watch = g_reopenWatch.load(std::memory_order_acquire);
    if (!watch) return;
    // The watcher's own statements leave the thread's failure fields as the
    // reopen left them for the statement that follows.
    DBThreadState* state = GetDBThreadState();
    CDBU* lost = state->lostConnection;
    CDBU* failed = state->failedConnection;
    const int32_t code = state->failureDriverCode, transient = state->transientFailure;
    watch(connection);
    state->lostConnection = lost;
    state->failedConnection = failed;
    state->failureDriverCode = code;
    state->transientFailure = transient;
}

// ---- error history ----

void AppendDBErrorHistory(int32_t level, int32_t code, const char* text)
{
    DBErrorHistoryEntry* entry = static_cast<DBErrorHistoryEntry*>(calloc(1, sizeof(DBErrorHistoryEntry)));
    if (!entry) return;
    entry->level = level;
    entry->code = code;
    CopyDBErrorText(entry->text, sizeof entry->text, text);
    std::lock_guard<std::mutex> guard(g_historyLock);
    if (!g_historyExitHook) {
        g_historyExitHook = true;
        atexit(FreeDBErrorHistory);
    }
    RowListLinkLast(&g_history, entry);
    while (g_history.count > HV_DB_HISTORY_MAX) {
        DBErrorHistoryEntry* oldest = g_history.first;
        RowListUnlink(&g_history, oldest);
        free(oldest);
    }
}

int32_t DBErrorHistoryCount()
{
    std::lock_guard<std::mutex> guard(g_historyLock);
    return g_history.count;
}

int DBErrorHistoryEntryAt(int32_t index, int32_t* level, int32_t* code, char text[HV_DB_ERROR_TEXT_SIZE])
{
    std::lock_guard<std::mutex> guard(g_historyLock);
    DBErrorHistoryEntry* entry = RowListAt(&g_history, index);
    if (!entry) return 0;
    if (level) *level = entry->level;
    if (code) *code = entry->code;
    if (text) memcpy(text, entry->text, HV_DB_ERROR_TEXT_SIZE);
    return 1;
}

const char* LatestDBErrorHistoryText(const char* fallback)
{
    DBThreadState* state = GetDBThreadState();
    std::lock_guard<std::mutex> guard(g_historyLock);
    if (!g_history.last || !g_history.last->text[0]) return fallback;
    CopyDBErrorText(state->historyTextCopy, sizeof state->historyTextCopy, g_history.last->text);
    return state->historyTextCopy;
}

void FreeDBErrorHistory()
{
    std::lock_guard<std::mutex> guard(g_historyLock);
    DBErrorHistoryEntry* entry = g_history.first;
    while (entry) {
        DBErrorHistoryEntry* next = entry->next;
        free(entry);
        entry = next;
    }
    g_history.first = nullptr;
    g_history.last = nullptr;
    g_history.count = 0;
    RowListDropIndexCache(&g_history);
}

int IsDBLibraryStarted(int32_t backEnd)
{
    if (backEnd < DBBackEndSQLite || backEnd > DBBackEndMSSQL) return 0;
    std::lock_guard<std::mutex> guard(g_libraryLock);
    return g_libraries[backEnd].started;
}

// ---- CDBU ----

CDBU::CDBU(int32_t type)
    : backEnd(type), port(0), connectTimeoutSec(29), statementTimeoutSec(59), ioTimeoutSec(120), backendState(nullptr),
      lastErrorCode(0), statementGroupLock(new (std::nothrow) std::recursive_mutex), repairUtf8(0), backendOps(nullptr),
      libraryHeld(0), shutDown(0), passwordRegistered(0), inTransaction(0), transactionLost(0),
      transactionOwner(std::thread::id())
{
    serverAddress[0] = '\0';
    userName[0] = '\0';
    password[0] = '\0';
    databaseName[0] = '\0';
    lastErrorText[0] = '\0';
    if (type == DBBackEndMSSQL) port = 1433;
    if (type == DBBackEndMySQL) port = 3306;
    backendOps = FindDBBackend(type);
    if (backendOps && backendOps->CreateState) {
        backendState = backendOps->CreateState();
        if (!backendState) {
            // Without its state the back end cannot work: the connection
            // reports itself unavailable instead.
            backendOps = nullptr;
        }
    }
    AcquireDBLibrary(this);
}

CDBU::~CDBU()
{
    if (!shutDown) Shutdown();
    if (backendState && backendOps && backendOps->DestroyState) backendOps->DestroyState(backendState);
    backendState = nullptr;
}

void CDBU::SetLastErrorOnly(int32_t code, const char* text)
{
    lastErrorCode = code;
    CopyDBErrorText(lastErrorText, sizeof lastErrorText, text);
}

void CDBU::SetLastFailure(int32_t code, const char* text)
{
    SetLastErrorOnly(code, text);
    AppendDBErrorHistory(kLogFail, code, lastErrorText);
}

int32_t CDBU::LastFailureDriverCode() const
{
    DBThreadState* state = GetDBThreadState();
    return state->failedConnection == this ? state->failureDriverCode : 0;
}

const char* FindOverlongDBSetting(int32_t backEnd, const DBSettings& settings)
{
    struct Field {
        const char* text;
        const char* label;
    } fields[] = {{backEnd == DBBackEndSQLite ? nullptr : settings.address, "address"},
                  {settings.user, "user"},
                  {settings.password, "password"},
                  {settings.name, "name"}};
    for (const Field& f : fields)
        if (f.text && strnlen(f.text, HV_DB_SETTING_MAX + 1) > HV_DB_SETTING_MAX) return f.label;
    return nullptr;
}

int CDBU::Connect(const DBSettings& settings)
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (const char* overlong = FindOverlongDBSetting(backEnd, settings)) {
        char text[128];
        snprintf(text, sizeof text, "CDBU: the database %s setting is longer than %d bytes - not connecting", overlong,
                 HV_DB_SETTING_MAX);
        SetLastFailure(-1, text);
        return -1;
    }
    port = settings.port;
    CopyServerAddress(userName, settings.user);
    CopyServerAddress(password, settings.password);
    CopyServerAddress(databaseName, settings.name);
    if (settings.connectTimeoutSec) connectTimeoutSec = settings.connectTimeoutSec;
    return Connect(settings.address);
}

int CDBU::Connect(const char* target)
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    DBThreadState* state = GetDBThreadState();
    ClearDBThreadFailure(state);
    int result = -1;
    if (backEnd >= DBBackEndSQLite && backEnd <= DBBackEndMSSQL) {
        if (!backendOps) {
            ReportBackEndUnavailable(this);
        } else {
            // The connection's own copy of the password stays in the crash-scrub
            // table for as long as this object holds it (until Shutdown).
            if (password[0] && !passwordRegistered) {
                RegisterScrubBuffer(password, static_cast<int>(sizeof password));
                passwordRegistered = 1;
            }
            result = backendOps->Connect(this, target);
        }
    }
    ClearDBThreadFailure(state);
    return result;
}

int CDBU::Disconnect()
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    DBThreadState* state = GetDBThreadState();
    ClearDBThreadFailure(state);
    int result = -1;
    if (backendOps && backendOps->Disconnect) result = backendOps->Disconnect(this);
    ClearDBThreadFailure(state);
    return result;
}

int CDBU::CreateTableIfMissing(const char* createSql, int32_t createLength, const char* existsSql, int32_t existsLength)
{
    DBThreadState* state = GetDBThreadState();
    ClearDBThreadFailure(state);
    int result = 1;
    if (!createSql || !existsSql) {
        result = 1;
    } else if (!backendOps) {
        if (backEnd >= DBBackEndSQLite && backEnd <= DBBackEndMSSQL) ReportBackEndUnavailable(this);
    } else if (backendOps->CreateTableIfMissing) {
        result = backendOps->CreateTableIfMissing(this, createSql, createLength, existsSql, existsLength);
    }
    ClearDBThreadFailure(state);
    return result;
}

int CDBU::Insert(const char* sql, int32_t sqlLength, ParamList* params, int64_t* newId)
{
    return RunStatement(OpInsert, sql, sqlLength, params, newId, nullptr, nullptr);
}

int CDBU::Update(const char* sql, int32_t sqlLength, ParamList* params, int64_t* newId)
{
    return RunStatement(OpUpdate, sql, sqlLength, params, newId, nullptr, nullptr);
}

int CDBU::Delete(const char* sql, int32_t sqlLength, ParamList* params)
{
    return RunStatement(OpDelete, sql, sqlLength, params, nullptr, nullptr, nullptr);
}

int CDBU::Select(const char* sql, int32_t sqlLength, ParamList* params, querypostrowcopyfunc rowCallback, void* context)
{
    return RunStatement(OpSelect, sql, sqlLength, params, nullptr, rowCallback, context);
}

// ---- transactions ----

void CDBU::ReleaseTransactionLocks()
{
    // The sequence lock first: once the connection lock is free, Shutdown may
    // delete it.
    if (statementGroupLock) statementGroupLock->unlock();
    lock.unlock();
}

int CDBU::BeginTransaction()
{
    // Sequence lock first: a thread in a sequence of its own never waits for
    // a transaction that waits for its sequence.
    if (statementGroupLock) statementGroupLock->lock();
    lock.lock();
    // Held by this thread, as the lock is (another thread's would still hold it).
    if (inTransaction) {
        SetLastErrorOnly(-1, kTransactionOpen);
        ReleaseTransactionLocks();
        return -1;
    }
    const char* sql = backEnd == DBBackEndSQLite  ? "BEGIN IMMEDIATE;"
                      : backEnd == DBBackEndMSSQL ? "BEGIN TRANSACTION;"
                                                  : "START TRANSACTION;";
    // The reopen step runs here, before the transaction, never inside it.
    if (RunStatement(OpUpdate, sql, 0, nullptr, nullptr, nullptr, nullptr) < 0) {
        ReleaseTransactionLocks();
        return -1;
    }
    inTransaction = 1;
    transactionLost = 0;
    transactionOwner.store(std::this_thread::get_id(), std::memory_order_release);
    return 0;  // both locks stay held until the transaction ends
}

int CDBU::EndTransaction(int commit)
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (!inTransaction) {
        SetLastErrorOnly(-1, kNoTransaction);
        return -1;
    }
    int result = 0;
    if (commit) {
        const char* sql = backEnd == DBBackEndMSSQL ? "COMMIT TRANSACTION;" : "COMMIT;";
        if (RunStatement(OpUpdate, sql, 0, nullptr, nullptr, nullptr, nullptr) < 0) return -1;  // still open
    } else {
        // Sent also after a loss (still without a reopen): a loss that left the
        // server's side open must not keep the transaction. A connection that
        // is gone took the transaction with it, so its failure counts as done.
        int32_t wasLost = transactionLost;
        transactionLost = 0;
        const char* sql = backEnd == DBBackEndMSSQL ? "ROLLBACK TRANSACTION;" : "ROLLBACK;";
        if (RunStatement(OpUpdate, sql, 0, nullptr, nullptr, nullptr, nullptr) < 0 && !wasLost &&
            GetDBThreadState()->lostConnection != this)
            result = -1;
    }
    inTransaction = 0;
    transactionLost = 0;
    transactionOwner.store(std::thread::id(), std::memory_order_release);
    ReleaseTransactionLocks();  // the holds taken by BeginTransaction
    return result;
}

int CDBU::CommitTransaction()
{
    return EndTransaction(1);
}

int CDBU::RollbackTransaction()
{
    return EndTransaction(0);
}

int CDBU::RunStatement(int op, const char* sql, int32_t sqlLength, ParamList* params, int64_t* newId,
                       querypostrowcopyfunc rowCallback, void* context)
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    ClearDBThreadFailure(GetDBThreadState());
    if (!sql) return -1;

    // The repaired statement text and list copy live only for this statement;
    // the caller's text and list are never changed.
    TextBuffer repairedSql = {};
    ParamList repairedParams;
    InitRowList(&repairedParams);
    struct Cleanup {
        TextBuffer* text;
        ParamList* list;
        ~Cleanup()
        {
            text->Release();
            ParamListFree(list);
        }
    } cleanup{&repairedSql, &repairedParams};

    const char* useSql = sql;
    int32_t useLength = sqlLength;
    ParamList* useParams = params;

    if (repairUtf8) {
        size_t fullLength = sqlLength > 0 ? static_cast<size_t>(sqlLength) : strnlen(sql, 0x7fffffff);
        if (fullLength > 0x7ffffffe) {
            SetLastFailure(-1, kRepairOutOfMemory);
            return -1;
        }
        int32_t repairedLength = 0;
        if (CountInvalidUtf8(sql, static_cast<int32_t>(fullLength), &repairedLength) > 0) {
            if (repairedLength < 0 || RepairUtf8(sql, static_cast<int32_t>(fullLength), &repairedSql) < 0 ||
                repairedSql.Failed() || !repairedSql.data) {
                SetLastFailure(-1, kRepairOutOfMemory);
                return -1;
            }
            useSql = repairedSql.data;
            if (sqlLength > 0) useLength = repairedSql.length;
        }
        if (ParamsNeedRepair(params)) {
            if (!CopyParamsRepaired(params, &repairedParams)) {
                SetLastFailure(-1, kRepairOutOfMemory);
                return -1;
            }
            useParams = &repairedParams;
        }
    }

    if (!backendOps) {
        if (backEnd >= DBBackEndSQLite && backEnd <= DBBackEndMSSQL) ReportBackEndUnavailable(this);
        return -1;
    }
    // A reopened connection would run the rest of a transaction outside it.
    if (inTransaction && transactionLost) {
        SetLastFailure(-1, kTransactionLost);
        SetDBThreadFailure(this, 0, 0, 0);
        return -1;
    }
    if (!inTransaction && backendOps->ReopenIfNeeded && backendOps->ReopenIfNeeded(this) != 0) return -1;

    int result = -1;
    switch (op) {
    case OpInsert: result = backendOps->Insert(this, useSql, useLength, useParams, newId); break;
    case OpUpdate: result = backendOps->Update(this, useSql, useLength, useParams, newId); break;
    case OpDelete: result = backendOps->Delete(this, useSql, useLength, useParams); break;
    case OpSelect: result = backendOps->Select(this, useSql, useLength, useParams, rowCallback, context); break;
    default: break;
    }
    // A failure that ended the transaction on the server's side leaves the
    // connection in autocommit: every later statement of the unit would
    // commit on its own, so they fail until the caller rolls back.
    if (result < 0 && inTransaction &&
        (GetDBThreadState()->lostConnection == this || DriverCodeEndsTransaction(backEnd, LastFailureDriverCode())))
        transactionLost = 1;
    return result;
}

void CDBU::Shutdown()
{
    if (shutDown) return;
    shutDown = 1;
    DBThreadState* state = GetDBThreadState();
    if (state->lostConnection == this) state->lostConnection = nullptr;
    if (state->failedConnection == this) {
        state->failedConnection = nullptr;
        state->failureDriverCode = 0;
        state->transientFailure = 0;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        // Closing drops an open transaction; its lock holds end with it.
        if (inTransaction) {
            inTransaction = 0;
            transactionLost = 0;
            transactionOwner.store(std::thread::id(), std::memory_order_release);
            ReleaseTransactionLocks();
        }
        delete statementGroupLock;
        statementGroupLock = nullptr;
        if (backendOps && backendOps->CloseForShutdown) backendOps->CloseForShutdown(this);
        ReleaseDBLibrary(this);
        // Out of the scrub table before the memory can be freed, and wiped.
        if (passwordRegistered) {
            UnregisterScrubBuffer(password);
            passwordRegistered = 0;
        }
        OPENSSL_cleanse(password, sizeof password);
    }
}
