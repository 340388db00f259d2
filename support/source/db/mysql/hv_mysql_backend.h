// db/mysql/ - the MySQL/MariaDB back end of CDBU over MariaDB Connector/C.
//
// hv_mysql_backend.h - the MySQL/MariaDB back end of CDBU (dbtype 2) over
// MariaDB Connector/C.
//
// It connects with the connection's settings (timeouts, utf8mb4, found-rows),
// runs statements as prepared statements with bound values (plain statements
// only for the existence checks and table creation), hands result rows to the
// row callback with result bindings that the row readers point straight at the
// row fields, classifies the driver codes, and reopens a lost connection before
// the next statement, at most one failed attempt per 3 s across the process.
//
// Lost connections: codes 2006, 2013 and 2055 mean the client library closed
// the socket; 1053, 1927 (and 4031 from a MySQL server) leave it open, so the
// handle is entered in a process-wide table of 256 slots. Either way the next
// statement on that connection reconnects first.
//
// Locking: everything runs under the connection's lock (CDBU); the lost table
// has its own lock, taken inside the connection lock and never the other way.
#pragma once

#include <cstdint>
#include <mutex>

#include "db/hv_db_backend.h"
#include "db/hv_dbu.h"

struct st_mysql;  // MYSQL of Connector/C

// The MySQL/MariaDB state of a connection: the client handle (MYSQL*, null
// while closed), the id the handshake gave, and the session as the server
// reports it: its own id (CONNECTION_ID(), 0 when it could not be read), the
// server's name for itself (@@server_id, @@hostname, @@port; serverKnown 0
// when they could not be read) and its uptime in seconds (-1 when it could
// not be read; 0 in the server's first second), with this process's
// monotonic clock just before the uptime was asked for and just after it
// came. A reopen ends the old session before the new one is used; the name
// tells that the address still leads to the same server (an address that
// fails over reaches another one, whose ids are its own), the uptimes that
// the id still names that session (a restarted server gives its ids anew).
#define HV_MYSQL_SERVER_HOST_SIZE 256
struct MySQLConnectionState {
    void* handle = nullptr;
    uint32_t connectionId = 0;
    uint64_t sessionId = 0;
    int32_t serverKnown = 0;
    uint64_t serverId = 0;
    uint64_t serverPort = 0;
    char serverHost[HV_MYSQL_SERVER_HOST_SIZE] = {0};
    int64_t uptime = -1;
    uint64_t uptimeAskedMs = 0;
    uint64_t uptimeAnsweredMs = 0;
};

// Whether both states name the same server: the server id, host name and
// port each read and equal. Two servers behind one address (a fail-over pair,
// a proxy) differ in at least one of them when configured as replicas must
// be (server ids unique).
bool SameServerName(const MySQLConnectionState& earlier, const MySQLConnectionState& later);

// Whether the server that answered `later` is the one that answered
// `earlier`: it has run on at least as long as this process's clock went on
// from the earlier answer to the later question (whole seconds on the
// server's side). However long either reading waited, the same server
// passes; one restarted more than about a second after it first answered
// does not.
bool SameServerSince(const MySQLConnectionState& earlier, const MySQLConnectionState& later);
// The state of a connection of this type (never null for one).
MySQLConnectionState* MySQLStateOf(const CDBU& connection);

// Driver codes this back end gives a meaning to.
enum MySQLDriverCode : int32_t {
    MySQLCodeServerGone = 2006,
    MySQLCodeOutOfMemory = 2008,
    MySQLCodeNoData = 2051,
    MySQLCodeConnectionLost = 2013,
    MySQLCodeConnectionLostExtended = 2055,
    MySQLCodeServerShutdown = 1053,
    MySQLCodeConnectionKilled = 1927,
    MySQLCodeInactivityDisconnect = 4031,
    MySQLCodeLockWaitTimeout = 1205,
    MySQLCodeDeadlock = 1213,
    MySQLCodeValueTooLong = 1406,
};

// Slots of the process-wide lost-connection table.
#define HV_MYSQL_LOST_TABLE_SLOTS 256
// Pause after a failed reopen during which no connection tries again.
#define HV_MYSQL_REOPEN_WINDOW_MS 3000

// Texts of this back end.
#define HV_MYSQL_TEXT_LOST                                                                                             \
    "mysql: the connection to the database server was lost; it is reopened before the next statement"
#define HV_MYSQL_TEXT_REOPEN_FAILED                                                                                    \
    "mysql: reopening the lost connection failed - statement not sent (another attempt follows after 3 s)"
#define HV_MYSQL_TEXT_OLD_SESSION                                                                                      \
    "mysql: the lost connection's session has not ended on the server - statement not sent (its last statement "       \
    "may still be running)"
#define HV_MYSQL_TEXT_OTHER_SERVER                                                                                     \
    "mysql: the lost connection was reopened on another database server (its server id, host name or port differ, "    \
    "or could not be read) - statement not sent (the lost session may still be running on the first server)"
#define HV_MYSQL_TEXT_NOT_CONNECTED "mysql: not connected"
#define HV_MYSQL_TEXT_MARKER_COUNT                                                                                     \
    "mysql_mariadbc_send_statement_prepared(): parameter data count does not match statement marker count"
#define HV_MYSQL_TEXT_OTHER_THREAD "DisconnectFromDBServer_mysql(): Connect was performed using a different thread"

// Row callback of a plain statement: the row's value pointers and byte lengths.
typedef int (*MySQLPlainRowFunc)(void* context, char** values, unsigned long* lengths, int32_t columnCount);

// Opens a client handle. connectTimeout < 1 means 29 s, ioTimeout < 1 means
// 120 s; empty address, password or database are passed as null. On failure
// returns null and *failureText (when given) names the failed call.
st_mysql* ConnectToDBServer_mysql(const char* address, const char* user, const char* password, const char* database,
                                  uint32_t port, uint32_t connectTimeout, int32_t ioTimeout, int useUtf8mb4,
                                  const char** failureText);

// 0 closed; -1 when no handle is open.
int DisconnectFromDBServer_mysql(CDBU* connection);

// Reopen step before every statement: 0 go on; -1 the statement must not be
// sent (failure recorded on the connection).
//
// The server may not have seen the loss: a client that gave up on its read
// time-out leaves its session running, a COMMIT perhaps still on its way. So
// before the new session is used the old one is ended from it (KILL) and
// waited for until the server has let it go (unless the server has started
// again since, which ended it anyway): a statement that then looks for
// what the old session wrote sees its final state. When the old session
// outlives the wait, the new handle is kept but this one statement fails
// (HV_MYSQL_TEXT_OLD_SESSION, not classed as lost, so it is not repeated).
// The KILL is sent only to the server that gave the id: a reopen that
// reached another server (or one whose name could not be read) ends nothing
// there and fails this one statement in the same way
// (HV_MYSQL_TEXT_OTHER_SERVER). Either way the reopen watcher of hv_dbu.h
// runs once the new handle is in place.
int mysql_reopen_if_lost(CDBU* connection);

// How long a reopen waits for the lost session to end (a KILL cuts short a
// COMMIT that waits for a lock; one already writing finishes first).
#define HV_MYSQL_OLD_SESSION_WAIT_MS 30000
// The wait in force: HV_MYSQL_OLD_SESSION_WAIT_MS unless a test set another.
int32_t MySQLOldSessionWaitMs();
void SetMySQLOldSessionWaitMs(int32_t waitMs);

// Reads the session id, the server's name and its uptime of an open handle
// into the connection's state (0, unknown or -1 where a read failed).
void ReadSession_mysql(CDBU* connection);

// Ends the session `sessionId` from `handle` and waits until the server no
// longer knows it: 0 gone, -1 still there after waitMs or the server refused.
int EndSession_mysql(st_mysql* handle, uint64_t sessionId, int32_t waitMs);

// Plain statement (existence checks, CREATE, ALTER). Row count with a callback,
// else affected rows; -1 on failure.
int mysql_mariadbc_send_statement(CDBU* connection, const char* sql, int32_t sqlLength, MySQLPlainRowFunc rowCallback,
                                  void* context);

// Prepared statement with the values of params bound to its markers in order.
// Without a row callback: affected rows (newId = insert id when given); with
// one: rows fetched. -1 on failure.
int mysql_mariadbc_send_statement_prepared(CDBU* connection, const char* sql, int32_t sqlLength, ParamList* params,
                                           int64_t* newId, querypostrowcopyfunc rowCallback, void* context);

// Sets the thread's failure fields for a driver code (entering the handle in
// the lost table where the code calls for it) and returns the text to store as
// the connection's last error.
const char* RecordFailure_mysql(CDBU* connection, int32_t driverCode, const char* driverText);

// RecordFailure_mysql followed by CDBU::SetLastFailure with its text.
void RecordAndSetFailure_mysql(CDBU* connection, int32_t driverCode, const char* driverText);

// The lost table's lock, created on first use.
std::mutex* MySQLLostTableLock();

// Inspection of the process-wide state (diagnostics and tests).
int32_t MySQLLostTableCount();
int MySQLLostTableContains(const void* handle);
// Removes a handle from the lost table (as a disconnect does); returns the
// number of slots cleared.
int32_t MySQLLostTableRemove(const void* handle);
uint64_t MySQLReopenStampMs();
void SetMySQLReopenStampMs(uint64_t stamp);

// The back end's table for CDBU.
const DBBackendOps* MySQLBackendOps();
