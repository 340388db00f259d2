// hv_sqlite_backend.h - the SQLite back end of CDBU (dbtype 1).
//
// Opens the database file (busy timeout 5,000 ms, write-ahead log, synchronous
// NORMAL), runs every statement prepared with bound values, hands result rows to
// the row callback as the sqlite3_stmt positioned on the row, and records
// failures in the connection, the history and the thread's failure fields
// (codes 5 busy and 6 locked are transient).  A SQLite connection is never lost,
// so there is no reopen step.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "db/hv_dbu.h"

struct SQLiteStatementCache;

// The SQLite state of a connection: its database handle (sqlite3*), null
// while closed, and the statements kept prepared for it.
// The database file of an open handle is known by device and inode
// (hv_sqlite_open_files.h) while fileNoted is 1.
struct SQLiteConnectionState {
    void* handle = nullptr;
    SQLiteStatementCache* statements = nullptr;  // made on first use; emptied at close
    int fileNoted = 0;
    dev_t fileDevice = 0;
    ino_t fileInode = 0;
};

// How many prepared statements a connection keeps for reuse; the least
// recently used one goes when a new text needs the room.
#define HV_SQLITE_STATEMENT_CACHE_SIZE 128
// The state of a connection of this type (never null for one).
SQLiteConnectionState* SQLiteStateOf(const CDBU& connection);

#define HV_SQLITE_BUSY_TIMEOUT_MS 5000

int OpenDatabase_sqlite(CDBU* connection, const char* path);
int CloseDatabase_sqlite(CDBU* connection);

// Insert/Update/Delete without a row callback (result: the change count,
// newId = last insert row id when given), Select with one (result: rows stepped).
int sqlite_send_statement_prepared(CDBU* connection, const char* sql, int32_t sqlLength, ParamList* params,
                                   int64_t* newId, querypostrowcopyfunc rowCallback, void* context);

// lastErrorCode = code, lastErrorText = the generic text, history "%s; %s" of
// detail and generic text.
void RecordFailure_sqlite(CDBU* connection, int32_t code, const char* detail, const char* generic);

// The generic text of a result code (as sqlite3_errstr).
const char* GenericText_sqlite(int32_t code);

// Row callbacks of the existence checks.
int CountRowsCallback(void* counter, void* rowSource, int32_t reserved, int32_t columnCount);
int IgnoreRowsCallback(void* context, void* rowSource, int32_t reserved, int32_t columnCount);
