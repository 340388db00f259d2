// hv_sqlite_backend.cpp - the SQLite back end of CDBU (dbtype 1).
//
// Every statement is prepared (or taken from the connection's cache of
// prepared statements), bound from the ParamList without copying the values
// (the list outlives the step), stepped to the end, then reset with its
// bindings cleared on every path, so no read stays open and no value is kept.  Failures go to the connection (generic text), the history
// ("%s; %s" of SQLite's message and the generic text) and, for prepare, bind and
// step, the thread's failure fields.  SQLite waits up to 5,000 ms on a locked
// database itself; busy (5) and locked (6) are transient conflicts.
#include "db/hv_sqlite_backend.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "db/hv_db_backend.h"
#include "db/hv_sqlite_open_files.h"

// Prepared statements by their SQL text. A statement in use (a row callback
// running a statement of the same text on this connection) is not handed out
// twice: the nested use prepares its own and finalizes it.
struct SQLiteStatementCache {
    struct Entry {
        sqlite3_stmt* statement = nullptr;
        uint64_t lastUse = 0;
        bool inUse = false;
    };
    std::unordered_map<std::string, Entry> entries;
    uint64_t uses = 0;
};

namespace {

// Finalizes every kept statement (a connection closes only with none left).
void DropStatementCache(SQLiteConnectionState* state)
{
    if (!state->statements) return;
    for (auto& item : state->statements->entries) sqlite3_finalize(item.second.statement);
    delete state->statements;
    state->statements = nullptr;
}

const char kRowWithoutCallback[] = "Row data returned from prepared statement but no querypostrowcopyfunc to save it";
const char kMarkerCountMismatch[] =
    "sqlite_send_statement_prepared(): parameter data count does not match statement marker count";

sqlite3* Handle(CDBU* connection)
{
    return static_cast<sqlite3*>(SQLiteStateOf(*connection)->handle);
}

// Records a prepare, bind or step failure: connection, history, thread.
void RecordStatementFailure(CDBU* connection, int code)
{
    sqlite3* db = Handle(connection);
    RecordFailure_sqlite(connection, code, db ? sqlite3_errmsg(db) : "", GenericText_sqlite(code));
    int primary = code & 0xFF;
    SetDBThreadFailure(connection, primary, primary == SQLITE_BUSY || primary == SQLITE_LOCKED, 0);
    // A full database, an I/O error or a lack of memory may make SQLite roll
    // the whole transaction back, not only the statement; the connection is
    // then in autocommit, and the rest of the unit must not commit piecemeal.
    if (connection->inTransaction && db && sqlite3_get_autocommit(db)) connection->transactionLost = 1;
}

int BindParams(CDBU* connection, sqlite3_stmt* statement, ParamList* params)
{
    int failed = 0;
    for (int32_t i = 0; i < params->count; i++) {
        ParamNode* node = ParamListAt(params, i);
        int rc;
        if (!node) {
            rc = SQLITE_NOMEM;
        } else {
            int marker = i + 1;
            const char* bytes = node->text.data ? node->text.data : "";
            int32_t length = node->text.data && node->text.length > 0 ? node->text.length : 0;
            switch (node->kind) {
            case ParamKindBinary:
                // A non-null pointer keeps an empty value an empty blob rather than NULL.
                rc = sqlite3_bind_blob(statement, marker, bytes, length, SQLITE_STATIC);
                break;
            case ParamKindInt32:
                rc = sqlite3_bind_int64(statement, marker, static_cast<int32_t>(static_cast<uint32_t>(node->number)));
                break;
            case ParamKindUInt32:
                rc = sqlite3_bind_int64(statement, marker, static_cast<uint32_t>(node->number));
                break;
            case ParamKindInt64:
            case ParamKindUInt64: rc = sqlite3_bind_int64(statement, marker, node->number); break;
            default:
                rc = sqlite3_bind_text64(statement, marker, bytes, static_cast<sqlite3_uint64>(length), SQLITE_STATIC,
                                         SQLITE_UTF8);
                break;
            }
        }
        if (rc != SQLITE_OK) {
            RecordStatementFailure(connection, rc);
            failed = 1;
        }
    }
    return failed;
}

// ---- the ops table ----

int LibraryStart_sqlite(CDBU* connection)
{
    if (sqlite3_initialize() != SQLITE_OK) {
        connection->SetLastFailure(-1, "sqlite3_initialize() failed");
        return -1;
    }
    return 0;
}

void LibraryEnd_sqlite()
{
    sqlite3_shutdown();
}

int Connect_sqlite(CDBU* connection, const char* target)
{
    if (!target) {
        connection->SetLastFailure(-1, "sqlite: no database file path given");
        return -1;
    }
    return OpenDatabase_sqlite(connection, target);
}

int Disconnect_sqlite(CDBU* connection)
{
    return CloseDatabase_sqlite(connection);
}

void CloseForShutdown_sqlite(CDBU* connection)
{
    if (SQLiteStateOf(*connection)->handle) CloseDatabase_sqlite(connection);
}

int CreateTableIfMissing_sqlite(CDBU* connection, const char* createSql, int32_t createLength, const char* existsSql,
                                int32_t existsLength)
{
    int rows = sqlite_send_statement_prepared(connection, existsSql, existsLength, nullptr, nullptr, IgnoreRowsCallback,
                                              nullptr);
    if (rows < 0) return 1;
    if (rows > 0) return -1;
    return sqlite_send_statement_prepared(connection, createSql, createLength, nullptr, nullptr, nullptr, nullptr) < 0
               ? 1
               : 0;
}

int Insert_sqlite(CDBU* connection, const char* sql, int32_t sqlLength, ParamList* params, int64_t* newId)
{
    return sqlite_send_statement_prepared(connection, sql, sqlLength, params, newId, nullptr, nullptr);
}

int Delete_sqlite(CDBU* connection, const char* sql, int32_t sqlLength, ParamList* params)
{
    return sqlite_send_statement_prepared(connection, sql, sqlLength, params, nullptr, nullptr, nullptr);
}

int Select_sqlite(CDBU* connection, const char* sql, int32_t sqlLength, ParamList* params,
                  querypostrowcopyfunc rowCallback, void* context)
{
    return sqlite_send_statement_prepared(connection, sql, sqlLength, params, nullptr, rowCallback, context);
}

void* CreateState_sqlite()
{
    return new (std::nothrow) SQLiteConnectionState;
}

void DestroyState_sqlite(void* state)
{
    SQLiteConnectionState* sqlite = static_cast<SQLiteConnectionState*>(state);
    // Kept statements are finalized while their handle is still open; with
    // none open they were finalized at close.
    if (sqlite && sqlite->handle) DropStatementCache(sqlite);
    delete sqlite;
}

const DBBackendOps kSQLiteOps = {
    DBBackEndSQLite,
    "SQLite",
    LibraryStart_sqlite,
    LibraryEnd_sqlite,
    Connect_sqlite,
    Disconnect_sqlite,
    CloseForShutdown_sqlite,
    nullptr,  // a SQLite connection is never lost
    CreateTableIfMissing_sqlite,
    Insert_sqlite,
    Insert_sqlite,  // Update runs exactly as Insert
    Delete_sqlite,
    Select_sqlite,
    CreateState_sqlite,
    DestroyState_sqlite,
};

}  // namespace

SQLiteConnectionState* SQLiteStateOf(const CDBU& connection)
{
    return static_cast<SQLiteConnectionState*>(connection.backendState);
}

const DBBackendOps* SQLiteBackendOps()
{
    return &kSQLiteOps;
}

const char* GenericText_sqlite(int32_t code)
{
    return sqlite3_errstr(code);
}

void RecordFailure_sqlite(CDBU* connection, int32_t code, const char* detail, const char* generic)
{
    connection->SetLastErrorOnly(code, generic);
    char text[HV_DB_ERROR_TEXT_SIZE];
    snprintf(text, sizeof text, "%s; %s", detail ? detail : "", generic ? generic : "");
    AppendDBErrorHistory(kLogFail, code, text);
}

int OpenDatabase_sqlite(CDBU* connection, const char* path)
{
    if (SQLiteStateOf(*connection)->handle) CloseDatabase_sqlite(connection);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        int code = db ? sqlite3_errcode(db) : rc;
        RecordFailure_sqlite(connection, code, db ? sqlite3_errmsg(db) : GenericText_sqlite(code),
                             GenericText_sqlite(code));
        sqlite3_close(db);
        return -1;
    }
    SQLiteStateOf(*connection)->handle = db;
    sqlite3_busy_timeout(db, HV_SQLITE_BUSY_TIMEOUT_MS);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    // A sort larger than the page cache (a whole ticket queue, every article
    // with its text) spills in runs; in memory they cost a copy each instead of
    // a write and a read of a temporary file.
    sqlite3_exec(db, "PRAGMA temp_store=MEMORY;", nullptr, nullptr, nullptr);
    // The file as SQLite named it (symbolic links followed); an in-memory
    // database has none.
    const char* file = sqlite3_db_filename(db, "main");
    struct stat st;
    SQLiteConnectionState* state = SQLiteStateOf(*connection);
    if (file && *file && stat(file, &st) == 0) {
        state->fileDevice = st.st_dev;
        state->fileInode = st.st_ino;
        state->fileNoted = 1;
        NoteSQLiteFileOpened(st.st_dev, st.st_ino);
    }
    return 0;
}

int CloseDatabase_sqlite(CDBU* connection)
{
    sqlite3* db = Handle(connection);
    DropStatementCache(SQLiteStateOf(*connection));
    if (!db) return 0;
    int rc = sqlite3_close(db);
    SQLiteConnectionState* state = SQLiteStateOf(*connection);
    state->handle = nullptr;
    // A handle that would not close keeps the file open: it stays counted.
    if (state->fileNoted && rc == SQLITE_OK) {
        state->fileNoted = 0;
        NoteSQLiteFileClosed(state->fileDevice, state->fileInode);
    }
    if (rc != SQLITE_OK) {
        RecordFailure_sqlite(connection, rc, GenericText_sqlite(rc), GenericText_sqlite(rc));
        return -1;
    }
    return 0;
}

namespace {

// The prepared statement of a text: the kept one when it is free, else a new
// one, kept when there is room (the least recently used one is finalized to
// make it). *cached is the cache entry of a kept statement, else null.
// Null with the handle's error code set on failure, or with SQLITE_OK for a
// text of only white space or comments.
sqlite3_stmt* TakeStatement(CDBU* connection, sqlite3* db, const char* sql, int32_t sqlLength,
                            SQLiteStatementCache::Entry** cached)
{
    *cached = nullptr;
    SQLiteConnectionState* state = SQLiteStateOf(*connection);
    size_t length = sqlLength > 0 ? (size_t)sqlLength : strlen(sql);
    std::string key(sql, length);
    if (!state->statements) state->statements = new (std::nothrow) SQLiteStatementCache;
    SQLiteStatementCache* cache = state->statements;
    if (cache) {
        auto found = cache->entries.find(key);
        if (found != cache->entries.end() && !found->second.inUse) {
            found->second.inUse = true;
            found->second.lastUse = ++cache->uses;
            *cached = &found->second;
            return found->second.statement;
        }
    }
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v3(db, key.data(), (int)length, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(statement);
        return nullptr;
    }
    if (!statement || !cache || cache->entries.count(key)) return statement;
    if (cache->entries.size() >= HV_SQLITE_STATEMENT_CACHE_SIZE) {
        auto oldest = cache->entries.end();
        for (auto it = cache->entries.begin(); it != cache->entries.end(); ++it)
            if (!it->second.inUse && (oldest == cache->entries.end() || it->second.lastUse < oldest->second.lastUse))
                oldest = it;
        if (oldest == cache->entries.end()) return statement;
        sqlite3_finalize(oldest->second.statement);
        cache->entries.erase(oldest);
    }
    try {
        SQLiteStatementCache::Entry& entry = cache->entries[key];
        entry.statement = statement;
        entry.inUse = true;
        entry.lastUse = ++cache->uses;
        *cached = &entry;
    } catch (...) {
        // No room to keep it: used once and finalized.
    }
    return statement;
}

// Ends a use: a kept statement is reset and its bindings cleared (the bound
// values belong to the caller), any other one finalized. The result code of
// the reset or finalize.
int ReturnStatement(sqlite3_stmt* statement, SQLiteStatementCache::Entry* cached)
{
    if (!cached) return sqlite3_finalize(statement);
    int rc = sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    cached->inUse = false;
    return rc;
}

}  // namespace

int sqlite_send_statement_prepared(CDBU* connection, const char* sql, int32_t sqlLength, ParamList* params,
                                   int64_t* newId, querypostrowcopyfunc rowCallback, void* context)
{
    sqlite3* db = Handle(connection);
    if (!db || !sql) return -1;

    SQLiteStatementCache::Entry* cached = nullptr;
    sqlite3_stmt* statement = TakeStatement(connection, db, sql, sqlLength, &cached);
    if (!statement) {
        int code = sqlite3_errcode(db);
        if (code == SQLITE_OK) return rowCallback ? 0 : sqlite3_changes(db);  // only white space or comments
        RecordStatementFailure(connection, code);
        return -1;
    }

    int result = 0;
    int markers = sqlite3_bind_parameter_count(statement);
    int32_t values = params ? params->count : 0;
    if (values > 0 && values < markers) {
        // A missing value would silently be bound as NULL.
        connection->SetLastFailure(-1, kMarkerCountMismatch);
        result = -1;
    } else if (values > 0) {
        if (BindParams(connection, statement, params)) result = -1;
    } else if (markers > 0) {
        result = -1;  // values missing altogether: no failure text
    }

    if (result == 0) {
        int32_t rows = 0;
        for (;;) {
            int rc = sqlite3_step(statement);
            if (rc == SQLITE_ROW) {
                rows++;
                if (rowCallback) {
                    int columns = sqlite3_column_count(statement);
                    if (columns > 0) rowCallback(context, statement, 0, columns);
                } else {
                    connection->SetLastFailure(-1, kRowWithoutCallback);
                }
                continue;
            }
            if (rc == SQLITE_DONE) break;
            RecordStatementFailure(connection, sqlite3_errcode(db));
            result = -1;
            break;
        }
        if (result == 0) {
            if (rowCallback) {
                result = rows;
            } else {
                result = sqlite3_changes(db);
                if (newId) *newId = sqlite3_last_insert_rowid(db);
            }
        }
    }

    int rc = ReturnStatement(statement, cached);
    // After a failed step reset and finalize repeat that step's code; only a
    // failure of their own is recorded here.
    if (rc != SQLITE_OK && result >= 0)
        RecordFailure_sqlite(connection, rc, sqlite3_errmsg(db), GenericText_sqlite(rc));
    return result;
}

int CountRowsCallback(void* counter, void* rowSource, int32_t reserved, int32_t columnCount)
{
    if (counter) ++*static_cast<int32_t*>(counter);
    return 0;
}

int IgnoreRowsCallback(void* context, void* rowSource, int32_t reserved, int32_t columnCount)
{
    return 0;
}
