// hv_dbu.h - CDBU, the one connection object through which every statement runs.
//
// A CDBU takes a statement text with '?' markers and a ParamList, repairs bound
// text that is not valid UTF-8 on a private copy, lets the back end reopen a lost
// server connection, and dispatches to the back end of its type (SQLite here;
// MySQL/MariaDB and SQL Server through the table of hv_db_backend.h).  It returns
// a row count or -1.  A failure is left in three places: the connection's last
// error, the calling thread's DBThreadState (classified by hv_db_failure.h) and
// the process-wide error history.  Failure texts never hold statement texts or
// bound values.
//
// Calling order: construct (normally through SupportStore::Open), fill the
// settings, Connect, statements, optionally Disconnect, Shutdown, delete.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/hv_log.h"  // history levels are the log levels
#include "db/hv_db_types.h"
#include "db/hv_param_list.h"

// Sizes of the fixed text fields (characters plus the NUL).
#define HV_DB_SETTING_SIZE    391
#define HV_DB_SETTING_MAX     390
#define HV_DB_ERROR_TEXT_SIZE 781
#define HV_DB_ERROR_TEXT_MAX  780
// Entries the process-wide error history keeps.
#define HV_DB_HISTORY_MAX 256

class CDBU;

// The settings of one connection, as the configuration record holds them; the
// texts are borrowed for the Connect call only.  address is the server address
// (MySQL/MariaDB, SQL Server) or the database file path (SQLite).  user,
// password and name are limited to 390 bytes, and so is a server address.
struct DBSettings {
    const char* address;
    uint32_t port;
    const char* user;
    const char* password;
    const char* name;
    uint32_t connectTimeoutSec;
};

// The first setting (of address, user, password, name) longer than its 390-byte
// field for the type: its label ("address", "user", "password", "name"), or
// null when every one fits.  An SQLite file path has no such limit here.
const char* FindOverlongDBSetting(int32_t backEnd, const DBSettings& settings);

// Per-thread statement state, zero when the thread starts.  The four failure
// fields are written by the back ends when a statement fails and cleared at the
// start of the thread's next statement on any connection.
struct DBThreadState {
    int32_t noRetry;            // set by callers around sequences that must not repeat
    CDBU* lostConnection;       // last failure lost this connection
    CDBU* failedConnection;     // connection of the last failed statement
    int32_t failureDriverCode;  // driver code of that failure, 0 when none
    int32_t transientFailure;   // 1: deadlock, lock timeout, busy
    uint32_t retryJitterSeed;   // state of DBRetryJitterMs

    // SQL Server statement fields, filled by its db-lib handlers.
    int32_t mssqlServerMessage;
    int32_t mssqlDblibError;
    int32_t mssqlConversionError;
    int32_t mssqlConnectionFault;
    int32_t mssqlErrorRecorded;
    void* mssqlErrorConnection;    // DBPROCESS*
    void* mssqlRunningConnection;  // DBPROCESS*
    char mssqlErrorText[HV_DB_ERROR_TEXT_SIZE];
    char historyTextCopy[HV_DB_ERROR_TEXT_SIZE];
};

// The calling thread's state (never null).
DBThreadState* GetDBThreadState();

// Clears lostConnection, failedConnection, failureDriverCode, transientFailure.
void ClearDBThreadFailure(DBThreadState* state);

// Fills the thread's failure fields for a failed statement on a connection.
// lost also sets lostConnection.
void SetDBThreadFailure(CDBU* connection, int32_t driverCode, int32_t transient, int32_t lost);

class CDBU {
public:
    explicit CDBU(int32_t backEnd);
    ~CDBU();  // runs Shutdown when it was not run
    CDBU(const CDBU&) = delete;
    CDBU& operator=(const CDBU&) = delete;

    // Takes the settings (port, user, password, database name, connect time
    // limit) and connects to their address: 0 connected, -1 failed, also when a
    // setting is longer than its field (nothing is copied then; the last error
    // names the setting, never its value).
    int Connect(const DBSettings& settings);
    // 0 connected, -1 failed.  target: server address (MS SQL, MySQL) or the
    // database file path (SQLite); the other settings as they stand.
    int Connect(const char* target);
    // 0 closed, -1 failed or (MySQL) nothing to close.
    int Disconnect();
    // 0 created, -1 already present, 1 failed.  Takes neither lock nor the
    // reopen step; leaves no failure class behind.
    int CreateTableIfMissing(const char* createSql, int32_t createLength, const char* existsSql, int32_t existsLength);
    // Rows affected or -1.  sqlLength <= 0 means NUL-terminated.
    int Insert(const char* sql, int32_t sqlLength, ParamList* params, int64_t* newId);
    int Update(const char* sql, int32_t sqlLength, ParamList* params, int64_t* newId);
    int Delete(const char* sql, int32_t sqlLength, ParamList* params);
    // Rows handed to the callback, or -1.
    int Select(const char* sql, int32_t sqlLength, ParamList* params, querypostrowcopyfunc rowCallback, void* context);

    // A transaction on this connection: BEGIN IMMEDIATE on SQLite (the write
    // lock is taken at once, so a busy database fails here, not half-way),
    // START TRANSACTION on MySQL/MariaDB, BEGIN TRANSACTION on SQL Server.
    // A transaction belongs to the thread that began it: Begin takes the
    // sequence lock (statementGroupLock), then the connection lock, and both
    // stay held until Commit or Rollback, so the statements and transactions
    // of every other thread on this connection wait until it ends.  That is
    // the one order of the two locks: a caller that takes the sequence lock
    // itself does so before its transaction begins.  A
    // connection lost inside takes the transaction with it, and so does a
    // failure after which the database rolled the whole transaction back (a
    // full SQLite database, a deadlock): no reopen happens until Rollback,
    // every statement and Commit fail.  0 ok, -1 failed;
    // Begin fails when this thread has one open, Commit and Rollback when it
    // has none (another thread's transaction is waited for, never ended).
    // A failed Commit leaves the transaction open for Rollback.
    int BeginTransaction();
    int CommitTransaction();
    // 0 rolled back (or already gone with the connection or the database's own
    // rollback), -1 failed; the transaction ends either way.
    int RollbackTransaction();
    // 1 when the calling thread holds this connection's transaction; another
    // thread's transaction counts as none (this thread's statements wait for it).
    int InTransaction() const
    {
        return transactionOwner.load(std::memory_order_acquire) == std::this_thread::get_id() ? 1 : 0;
    }

    int32_t GetBackEndType() const { return backEnd; }
    // The thread's failureDriverCode when its failedConnection is this one, else 0.
    int32_t LastFailureDriverCode() const;
    // Closes the connection, releases its client library; then only delete.
    void Shutdown();
    // lastErrorCode/lastErrorText (780 bytes, no partial UTF-8 tail) and one
    // history entry at kLogFail.
    void SetLastFailure(int32_t code, const char* text);
    // As SetLastFailure without the history entry.
    void SetLastErrorOnly(int32_t code, const char* text);

    // ---- fields ----
    std::recursive_mutex lock;  // held by Connect, Disconnect and the statements
    int32_t backEnd;
    char serverAddress[HV_DB_SETTING_SIZE];
    uint32_t port;  // 1433 MS SQL, 3306 MySQL, 0 SQLite after construction
    char userName[HV_DB_SETTING_SIZE];
    char password[HV_DB_SETTING_SIZE];  // registered for crash scrubbing while set
    char databaseName[HV_DB_SETTING_SIZE];
    uint32_t connectTimeoutSec;    // 29
    uint32_t statementTimeoutSec;  // 59; no back end reads it
    int32_t ioTimeoutSec;          // 120
    // The back end's own state (its client library's handles), made by the back
    // end when the connection is constructed and freed by it with the
    // connection; only the back end looks inside.
    void* backendState;
    int32_t lastErrorCode;
    char lastErrorText[HV_DB_ERROR_TEXT_SIZE];
    // Held by callers outside the layer around statement sequences that must not
    // interleave with another thread's, and by a transaction from its Begin to
    // its end (taken before the connection lock).
    std::recursive_mutex* statementGroupLock;
    uint32_t repairUtf8;  // 1 = repair non-UTF-8 text before every statement

    // Bookkeeping of this implementation.
    const struct DBBackendOps* backendOps;  // null when the back end is not linked
    int32_t libraryHeld;                    // this object holds a library user count
    int32_t shutDown;                       // Shutdown has run
    int32_t passwordRegistered;             // password is in the crash-scrub table
    int32_t inTransaction;                  // between BeginTransaction and its end
    int32_t transactionLost;                // the transaction ended inside it (lost, or rolled back by the database)
    // The thread that began the open transaction; no thread's id outside one.
    std::atomic<std::thread::id> transactionOwner;

private:
    int EndTransaction(int commit);
    void ReleaseTransactionLocks();
    int RunStatement(int op, const char* sql, int32_t sqlLength, ParamList* params, int64_t* newId,
                     querypostrowcopyfunc rowCallback, void* context);
};

// Copies at most 390 characters; 1 copied, 0 when the source is null or longer
// (the destination is then empty).
int CopyServerAddress(char destination[HV_DB_SETTING_SIZE], const char* source);

// Atomic exchange; returns the previous value.
uint64_t AtomicExchange64(uint64_t* target, uint64_t value);

// ---- reopened connections ----

// Called by a back end once it has reopened a lost connection, before the
// statement that found it lost is sent (with the connection's lock held): a
// server that was restarted, or a session that was ended, took the service's
// claim on the database with it (store/hv_database_claim.h). One process-wide
// watcher, none by default; it must not run a statement on `connection`.
typedef void (*DBReopenWatch)(CDBU* connection);
void SetDBReopenWatch(DBReopenWatch watch);
void NotifyDBReopened(CDBU* connection);

// ---- process-wide error history ----

// Appends one entry (text cut to 780 bytes without a partial UTF-8 tail); the
// oldest entries go while more than 256 are kept.
void AppendDBErrorHistory(int32_t level, int32_t code, const char* text);
// Number of entries kept.
int32_t DBErrorHistoryCount();
// Copies entry `index` (0 = oldest) into the outputs; 1 found, 0 not.
int DBErrorHistoryEntryAt(int32_t index, int32_t* level, int32_t* code, char text[HV_DB_ERROR_TEXT_SIZE]);
// The newest history text copied into the thread's historyTextCopy, or the
// fallback when the history is empty or its newest text is empty.
const char* LatestDBErrorHistoryText(const char* fallback);
// Frees every entry (process exit).
void FreeDBErrorHistory();

// Copies text into a fixed field of `size` bytes, cut to size-1 bytes without a
// partial UTF-8 tail.  A null text gives an empty field.
void CopyDBErrorText(char* destination, size_t size, const char* text);

// Library state of a back end: 1 while its client library is started.
int IsDBLibraryStarted(int32_t backEnd);
