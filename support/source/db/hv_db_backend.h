// hv_db_backend.h - the seam between CDBU and its back ends.
//
// Each back end (SQLite in this folder, MySQL/MariaDB in db/mysql/, SQL Server
// in db/mssql/) describes itself with one DBBackendOps table.  CDBU looks the
// table up by its dbtype when it is constructed and calls through it; it owns
// the connection lock, the clearing of the thread's failure fields, the UTF-8
// repair, the library user counts and the history, so a back end only talks to
// its client library and records its failures (CDBU::SetLastFailure and
// SetDBThreadFailure of hv_dbu.h).
//
// How a back end joins:
//   * it defines the accessor declared below in a .cpp of its folder; the
//     build (db/build.cmake) defines HV_MYSQL_BACKEND_OPS / HV_MSSQL_BACKEND_OPS
//     when the folder has sources;
//   * with the macro, hv_db_backend.cpp calls the accessor.  The direct call is
//     what links the back end's objects out of the static library; without the
//     macro the type reports itself unavailable ("CDBU: the ... back end is not
//     part of this build").  This file includes no back end, so the back ends
//     and CDBU sit on it without a cycle.
//
// Calling rules:
//   * Connect, Disconnect, ReopenIfNeeded, Insert, Update, Delete and Select run
//     with connection->lock held and the thread's failure fields cleared before.
//   * CreateTableIfMissing runs without the lock (schema creation only).
//   * LibraryStart/LibraryEnd run under one process-wide lock: LibraryStart when
//     the first connection of the type is constructed, LibraryEnd when the last
//     one is shut down (and only when the start succeeded).
//   * CloseForShutdown runs from CDBU::Shutdown (lock held) before LibraryEnd.
//   * Failure texts never hold the statement text or bound values.
#pragma once

#include <cstdint>

#include "db/hv_db_types.h"
#include "db/hv_param_list.h"

class CDBU;

struct DBBackendOps {
    int32_t backEnd;   // DBBackEnd
    const char* name;  // for the unavailable text, e.g. "MySQL/MariaDB"

    // 0 started; -1 failed (the back end records the failure on `connection`).
    int (*LibraryStart)(CDBU* connection);
    void (*LibraryEnd)(void);

    // The whole Connect step of the type (copying the target, closing an open
    // handle first); 0 connected, -1 failed.
    int (*Connect)(CDBU* connection, const char* target);
    // 0 closed, -1 failed or nothing to close (as the type defines it).
    int (*Disconnect)(CDBU* connection);
    // Closes whatever the connection still holds (login record, handle).
    void (*CloseForShutdown)(CDBU* connection);
    // Reopen step before every statement; null = none.  0 go on, -1 do not send
    // (failure recorded).
    int (*ReopenIfNeeded)(CDBU* connection);

    // 0 created, -1 already present, 1 failed.
    int (*CreateTableIfMissing)(CDBU* connection, const char* createSql, int32_t createLength, const char* existsSql,
                                int32_t existsLength);

    // Statements.  sql is NUL-terminated; sqlLength > 0 is its byte length, <= 0
    // means up to the NUL.  params may be null.  Results as CDBU's.
    int (*Insert)(CDBU* connection, const char* sql, int32_t sqlLength, ParamList* params, int64_t* newId);
    int (*Update)(CDBU* connection, const char* sql, int32_t sqlLength, ParamList* params, int64_t* newId);
    int (*Delete)(CDBU* connection, const char* sql, int32_t sqlLength, ParamList* params);
    int (*Select)(CDBU* connection, const char* sql, int32_t sqlLength, ParamList* params,
                  querypostrowcopyfunc rowCallback, void* context);

    // The connection's own state (its handles): made when a connection of the
    // type is constructed (null: out of memory), freed after Shutdown.  Null
    // entries: the type keeps no state.
    void* (*CreateState)(void);
    void (*DestroyState)(void* state);
};

// The table of a type, or null when that back end is not linked in.
const DBBackendOps* FindDBBackend(int32_t backEnd);

// Accessors the back ends define (see the joining rules above).
const DBBackendOps* SQLiteBackendOps();
const DBBackendOps* MySQLBackendOps();
const DBBackendOps* MSSQLBackendOps();

// Replaces the table of a type for this process (tests that drive the SQL
// Server seam offline); null restores the linked one.
void OverrideDBBackend(int32_t backEnd, const DBBackendOps* ops);
