// hv_mssql_backend.h - the Microsoft SQL Server back end of CDBU (dbtype 3) over
// FreeTDS db-lib.
//
// Connection half: login with the connection's settings (UTF-8 and TDS 7.4 when
// repairUtf8 is set), the process-wide db-lib error and message handlers that
// fill the error history and the thread's statement fields, the rules that turn
// a failed statement into a recorded failure (statement error, lost connection,
// character-conversion fault), and the reopen of a faulted connection before
// the next statement, at most one failed attempt per 3 s across the process.
//
// Statement half: a statement with '?' markers and a ParamList is sent as an
// RPC of sp_executesql (markers become @P1.., values typed by their ParamKind),
// text literals holding non-ASCII bytes are marked N'...' in UTF-8 mode, results
// are drained into a row count and a new id, and selects hand every regular row
// to the row callback with the DBPROCESS as row source.
//
// Every db-lib call goes through the table of hv_dblib_seam.h.  The handlers
// run on the thread that made the db-lib call and write only that thread's
// DBThreadState.  Failure texts never hold statement texts or bound values.
#pragma once

#include <cstdint>

#include "core/hv_text_buffer.h"
#include "db/hv_db_backend.h"
#include "db/hv_dbu.h"

struct tds_dblib_dbprocess;  // DBPROCESS of db-lib
typedef tds_dblib_dbprocess* DblibConnection;

// The SQL Server state of a connection: the login record (LOGINREC*) and the
// db-lib connection (DBPROCESS*), null when absent, and whether the connection
// runs in UTF-8 mode.
struct MSSQLConnectionState {
    void* login = nullptr;
    void* dbproc = nullptr;
    int32_t utf8Active = 0;
};
// The state of a connection of this type (never null for one).
MSSQLConnectionState* MSSQLStateOf(const CDBU& connection);

// Buffer size of FormatServerName_mssql.
#define HV_MSSQL_SERVER_NAME_SIZE 424
// Pause after a failed reopen during which no connection tries again.
#define HV_MSSQL_REOPEN_WINDOW_MS 3000

// Texts of this back end.
#define HV_MSSQL_TEXT_ADDRESS          "database server address is missing or longer than the supported maximum"
#define HV_MSSQL_TEXT_DBINIT           "dbinit() call failed to initialize db-lib"
#define HV_MSSQL_TEXT_DBLOGIN          "dblogin() call failed to allocate login structure"
#define HV_MSSQL_TEXT_DBOPEN           "dbopen() call failed and null dbproc structure returned"
#define HV_MSSQL_TEXT_CONNECT_SETTINGS "ConnectToDBServer_mssql(): SET TEXTSIZE / ANSI_WARNINGS batch failed"
#define HV_MSSQL_TEXT_CONVERSION                                                                                       \
    "mssql: statement failed on a character-conversion or RPC-stream error (dblib 2402 / server 8009); the "           \
    "connection is reopened before the next statement; SQL text and values not logged"
#define HV_MSSQL_TEXT_LOST                                                                                             \
    "mssql: the connection to the database server was lost; it is reopened before the next statement"
#define HV_MSSQL_TEXT_REOPEN_FAILED                                                                                    \
    "mssql: reopening the lost connection failed - statement not sent (another attempt follows after 3 s)"
#define HV_MSSQL_TEXT_REOPEN_CONVERSION_FAILED                                                                         \
    "mssql: reopening the connection after a character-conversion or RPC-stream error failed - statement not sent"
#define HV_MSSQL_TEXT_REOPEN_SETTINGS "mssql_reopen_if_faulted(): SET TEXTSIZE failed"
#define HV_MSSQL_TEXT_MARK_OOM        "CDBU: out of memory while marking the non-ASCII literals N'...' - statement not sent"
#define HV_MSSQL_TEXT_REWRITE_OOM                                                                                      \
    "CDBU: out of memory while rewriting the statement for sp_executesql - statement not sent"
#define HV_MSSQL_TEXT_NOT_CONNECTED "mssql: not connected"

// db-lib error numbers and server messages this back end gives a meaning to.
enum MSSQLCode : int32_t {
    MSSQLCodeConversion = 2402,  // db-lib: characters not convertible
    MSSQLCodeRpcStream = 8009,   // server: malformed RPC stream
    MSSQLCodeDeadlockVictim = 1205,
    MSSQLCodeLockTimeout = 1222,
    MSSQLCodeDeadProcess = 20047,
};

// ---- connection and failure recording ----

int ConnectToDBServer_mssql(CDBU* connection, const char* address);
// Always 0: closes the db-lib connection if open, frees the login record if
// present, clears the UTF-8 mode mark.
int DisconnectFromDBServer_mssql(CDBU* connection);
// 0 go on; -1 the statement must not be sent (failure recorded).
int mssql_reopen_if_faulted(CDBU* connection);

// Installed with dberrhandle / dbmsghandle when db-lib starts.
int DblibErrorHandler(DblibConnection dbproc, int severity, int dberr, int oserr, char* dberrstr, char* oserrstr);
int DblibMessageHandler(DblibConnection dbproc, int32_t msgno, int msgstate, int severity, char* msgtext, char* srvname,
                        char* procname, int line);

void BeginStatement_mssql(DblibConnection dbproc);
int32_t TakeConnectionFault_mssql(DblibConnection dbproc);
int32_t FaultDriverCode_mssql(DblibConnection dbproc, int32_t primary, int32_t fallback);
// Conversion fault, lost connection or statement error, as the thread's
// statement fields say.  A null fallbackText keeps the last error the caller
// has just stored for a statement error (no second history entry).
void RecordStatementFailure_mssql(CDBU* connection, DblibConnection dbproc, const char* fallbackText);
// 1 done, 0 failed.
int ApplyConnectionSettings_mssql(DblibConnection dbproc);
// The server name for dbopen: the address, with ":port" added unless the
// address already names a port or (with 1433) an instance.
void FormatServerName_mssql(char buffer[HV_MSSQL_SERVER_NAME_SIZE], const char* address, uint32_t port);
int IsTransientCode_mssql(int32_t driverCode);
// 1 for the db-lib codes that mean the connection is gone.
int IsConnectionFaultCode_mssql(int32_t code);

// The three user-data markers a db-lib connection may carry.
void* Utf8ConnectionMarker();
void* FaultedMarker();
void* ConversionFaultMarker();

// The process-wide reopen stamp (milliseconds of a monotonic clock, 0 none).
uint64_t MSSQLReopenStampMs();
void SetMSSQLReopenStampMs(uint64_t stamp);

// ---- statements ----

// Number of literals marked; output (may be null) receives the marked text and
// outLength its length (both computed with a null output).  output must hold
// length plus two bytes per literal.
int32_t MarkNonAsciiLiterals_mssql(const char* source, int32_t length, char* output, int32_t* outLength);
// TextBuffer form: 0 nothing to mark (out untouched), -1 out of memory, else
// the number marked with out holding the marked text.
int32_t MarkNonAsciiLiteralsToBuffer_mssql(const char* source, int32_t length, TextBuffer* out);
// Markers replaced; statement and declarations receive the sp_executesql texts.
int32_t RewriteForExecuteSql_mssql(CDBU* connection, const char* sql, ParamList* params, TextBuffer* statement,
                                   TextBuffer* declarations);

// 0 sent and accepted; 1 failed (recorded).
int mssql_dblib_send_statement(CDBU* connection, const char* sql);
int mssql_dblib_send_statement_prepared(CDBU* connection, const char* sql, ParamList* params);
// Row count or -1.
int DrainResults_mssql(DblibConnection dbproc, int64_t* newId);
// Column (from 0) as int64; 0 when null or not convertible.
int64_t ColumnAsInt64_mssql(DblibConnection dbproc, int column);

int Insert_mssql(CDBU* connection, const char* sql, int64_t* newId);
int InsertPrepared_mssql(CDBU* connection, const char* sql, ParamList* params, int64_t* newId);
int UpdatePrepared_mssql(CDBU* connection, const char* sql, ParamList* params);
int DeletePrepared_mssql(CDBU* connection, const char* sql, ParamList* params);
int SelectPrepared_mssql(CDBU* connection, const char* sql, ParamList* params, querypostrowcopyfunc rowCallback,
                         void* context);
// 0 created, -1 present, 1 failed.
int CreateTable_mssql(CDBU* connection, const char* createSql, const char* existsSql);

// The back end's table for CDBU.
const DBBackendOps* MSSQLBackendOps();
