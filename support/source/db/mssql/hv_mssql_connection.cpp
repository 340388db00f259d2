// hv_mssql_connection.cpp - the connection half of the SQL Server back end:
// login and server name, the db-lib error and message handlers, the rules that
// record a failed statement, and the reopen of a faulted connection.
//
// A connection's state lives in db-lib's user-data slot: none (or the UTF-8
// marker) while healthy, the faulted marker once db-lib reported it lost, the
// conversion marker after a 2402/8009 left the data stream possibly out of
// step.  The next statement's reopen step acts on the last two.
#include <sybdb.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/hv_text_convert.h"
#include "db/mssql/hv_dblib_seam.h"
#include "db/mssql/hv_mssql_backend.h"

namespace {

// Their addresses are the markers; the contents are never read.
char g_utf8Marker;
// Markers are told apart by address alone, so the three must stay separate objects. They share the
// one user-data slot: setting one replaces whatever was there, including the UTF-8 marker.
char g_faultedMarker;
char g_conversionMarker;

// Time of the last failed reopen, 0 for none. It is shared by all connections and threads of the
// process, hence atomic.
std::atomic<uint64_t> g_reopenStampMs{0};

const char kApplicationName[] = "_CDBU_";
const char kFallbackHostName[] = "_CDBU_CLIENT_";
// TEXTSIZE caps how many bytes of a long value a SELECT returns; 2147483647 is the largest 32-bit
// int. With ANSI_WARNINGS ON the server raises an error when an inserted string is too long for
// its column, instead of cutting it silently.
const char kSettingsBatch[] = "SET TEXTSIZE 2147483647; SET ANSI_WARNINGS ON";
const char kTextSizeOption[] = "2147483647";

// Whole milliseconds from a clock that setting the system time does not move: 12 s and 345678901
// ns give 12345. The reopen pause is measured with it.
uint64_t MonotonicMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

DBPROCESS* AsDbproc(void* p)
{
    return static_cast<DBPROCESS*>(p);
}

BYTE* UserData(DBPROCESS* dbproc)
{
    return dbproc ? DblibApi()->dbgetuserdata(dbproc) : nullptr;
}

// Does nothing for a null connection, which matters because db-lib can raise errors before a
// DBPROCESS exists, as during a failed open.
void SetUserData(DBPROCESS* dbproc, void* marker)
{
    if (dbproc) DblibApi()->dbsetuserdata(dbproc, static_cast<BYTE*>(marker));
}

// Appends a text cut to maxBytes (no partial UTF-8 tail) at out[used], never
// past size - 1; returns the new used length.
size_t AppendCut(char* out, size_t size, size_t used, const char* text, size_t maxBytes)
{
    if (!text || used + 1 >= size) return used;
    char piece[HV_DB_ERROR_TEXT_SIZE];
    // The extra byte is for the NUL: a limit of 40 gives a copy size of 41. Limits at or above the
    // piece buffer fall back to its full size.
    size_t cut = maxBytes < sizeof piece ? maxBytes + 1 : sizeof piece;
    CopyDBErrorText(piece, cut, text);
    size_t n = strlen(piece);
    // Second cut, to what is left in the output. It counts bytes, so it may split a UTF-8
    // character that the first cut left whole.
    if (n > size - 1 - used) n = size - 1 - used;
    memcpy(out + used, piece, n);
    out[used + n] = '\0';
    return used + n;
}

size_t AppendFormatted(char* out, size_t size, size_t used, const char* format, int value)
{
    if (used + 1 >= size) return used;
    int n = snprintf(out + used, size - used, format, value);
    if (n < 0) return used;
    // snprintf returns the length it wanted to write, not what fitted, so the sum can pass the
    // end. With size 10, used 8 and a 5-byte text the sum is 13, and 9 is returned, the position
    // of the NUL.
    used += static_cast<size_t>(n);
    return used < size ? used : size - 1;
}

// Captures the statement's error text the first time one is raised on the
// running connection.
void CaptureStatementError(DBThreadState* state, DBPROCESS* dbproc, const char* text)
{
    // The first error wins, since later ones are often just consequences of it.
    // BeginStatement_mssql opens the slot again for the next statement.
    if (state->mssqlErrorRecorded) return;
    state->mssqlErrorRecorded = 1;
    // Kept so that RecordStatementFailure_mssql uses the text only for the connection that raised
    // it.
    state->mssqlErrorConnection = dbproc;
    CopyDBErrorText(state->mssqlErrorText, sizeof state->mssqlErrorText, text);
}

// Frees the login record and forgets the connection (closing it first).
void DropConnection(CDBU* connection)
{
    const DblibCalls* api = DblibApi();
    if (MSSQLStateOf(*connection)->dbproc) api->dbclose(AsDbproc(MSSQLStateOf(*connection)->dbproc));
    // Both pointers are nulled after release, so a second call finds nothing to free.
    MSSQLStateOf(*connection)->dbproc = nullptr;
    if (MSSQLStateOf(*connection)->login) api->dbloginfree(static_cast<LOGINREC*>(MSSQLStateOf(*connection)->login));
    MSSQLStateOf(*connection)->login = nullptr;
    MSSQLStateOf(*connection)->utf8Active = 0;
}

// Marks, sets the text size option and runs the settings batch on a freshly
// opened connection; 1 done, 0 failed.
int PrepareOpenedConnection(CDBU* connection, DBPROCESS* dbproc)
{
    // User data belongs to the DBPROCESS, so a newly opened one has no marker and must be given it
    // again after each open, reopens included.
    if (MSSQLStateOf(*connection)->utf8Active) SetUserData(dbproc, Utf8ConnectionMarker());
    DblibApi()->dbsetopt(dbproc, DBTEXTSIZE, kTextSizeOption, 0);
    return ApplyConnectionSettings_mssql(dbproc);
}

}  // namespace

void* Utf8ConnectionMarker()
{
    return &g_utf8Marker;
}
void* FaultedMarker()
{
    return &g_faultedMarker;
}
void* ConversionFaultMarker()
{
    return &g_conversionMarker;
}

uint64_t MSSQLReopenStampMs()
{
    return g_reopenStampMs.load();
}
void SetMSSQLReopenStampMs(uint64_t stamp)
{
    g_reopenStampMs.store(stamp);
}

// A deadlock victim (1205) or a lock timeout (1222) can succeed when run again.
// RecordStatementFailure_mssql asks this for plain statement errors; its conversion and
// lost-connection branches pass 0 instead.
int IsTransientCode_mssql(int32_t driverCode)
{
    return driverCode == MSSQLCodeDeadlockVictim || driverCode == MSSQLCodeLockTimeout ? 1 : 0;
}

// A code listed here makes DblibErrorHandler mark the connection as faulted, so the next statement
// closes and reopens it. Add a code only if the connection cannot be used after it.
int IsConnectionFaultCode_mssql(int32_t code)
{
    switch (code) {
    case 20002:  // server connection failed
    case 20003:  // server connection timed out
    case 20004:  // read from the server failed
    case 20006:  // write to the server failed
    case 20008:  // unable to open socket
    case 20009:  // server unavailable or does not exist
    case 20017:  // unexpected EOF from the server
    case 20047:  // DBPROCESS is dead or not enabled
    case 20056:  // error in closing the network connection
        return 1;
    default: return 0;
    }
}

// Starts from the bare address and rewrites it when a port has to be added. With port 1433, db1
// becomes db1:1433 and ::1 becomes [::1]:1433, while db1:1500 stays as it is. Port 0 leaves every
// address unchanged.
void FormatServerName_mssql(char buffer[HV_MSSQL_SERVER_NAME_SIZE], const char* address, uint32_t port)
{
    if (!address) address = "";
    snprintf(buffer, HV_MSSQL_SERVER_NAME_SIZE, "%s", address);
    if (port == 0) return;
    size_t length = strlen(address);
    if (port == 1433 && strchr(address, '\\')) return;  // a named instance on the default port
    if (length >= HV_MSSQL_SERVER_NAME_SIZE) return;    // cannot take a port any more
    bool bracketed = address[0] == '[';
    int colons = 0;
    for (const char* p = address; *p; ++p) colons += *p == ':';
    // Two or more colons without brackets cannot be host:port, so the address is bracketed to keep
    // its own colons apart from the port's.
    if (!bracketed && colons >= 2) {  // a bare IPv6 address
        snprintf(buffer, HV_MSSQL_SERVER_NAME_SIZE, "[%s]:%u", address, port);
        return;
    }
    // In a bracketed address only a colon after the closing bracket names a port: [::1]:1500 is
    // kept, [::1] goes on to get one. Otherwise a colon counts from the second character on.
    if ((bracketed && strstr(address, "]:")) || (!bracketed && length > 1 && strchr(address + 1, ':')))
        return;  // the address names its port already
    const char* instance = strrchr(address, '\\');
    // An explicit port replaces the instance name: db1\SALES with port 1500 becomes db1:1500. The
    // same address with port 1433 has already returned unchanged.
    size_t hostLength = instance && instance != address ? static_cast<size_t>(instance - address) : length;
    snprintf(buffer, HV_MSSQL_SERVER_NAME_SIZE, "%.*s:%u", static_cast<int>(hostLength), address, port);
}

// Runs inside the db-lib call that failed. It notes conversion and connection faults in the
// thread's state, writes a history line, and keeps the error as the statement's own if it came
// from the running connection. INT_CANCEL makes that db-lib call return a failure to its caller
// instead of ending the process.
int DblibErrorHandler(DblibConnection dbproc, int severity, int dberr, int oserr, char* dberrstr, char* oserrstr)
{
    DBThreadState* state = GetDBThreadState();
    if (dberr == MSSQLCodeConversion && state->mssqlConversionError == 0) state->mssqlConversionError = dberr;
    if (IsConnectionFaultCode_mssql(dberr)) {
        if (state->mssqlConnectionFault == 0) state->mssqlConnectionFault = dberr;
        // Marked before the severity test below, so a lost connection is reopened even if its
        // error is not counted against the statement.
        SetUserData(dbproc, FaultedMarker());
    }

    char text[HV_DB_ERROR_TEXT_SIZE];
    // Builds, for example, "20004 Read from the server failed (OS 104: Connection reset by peer)
    // [sev: 9]". The OS part is left out when oserr is 0 or negative.
    size_t used = AppendFormatted(text, sizeof text, 0, "%d ", dberr);
    used = AppendCut(text, sizeof text, used, dberrstr ? dberrstr : "", 532);
    if (oserr > 0) {
        used = AppendFormatted(text, sizeof text, used, " (OS %d: ", oserr);
        used = AppendCut(text, sizeof text, used, oserrstr ? oserrstr : "", 159);
        used = AppendCut(text, sizeof text, used, ")", 1);
    }
    AppendFormatted(text, sizeof text, used, " [sev: %d]", severity);
    TrimPartialUtf8Tail(text);
    AppendDBErrorHistory(kLogFail, dberr, text);

    // Informational errors and these three conversion codes go to the history but do not become
    // the statement's error.
    if (severity == 0 || severity == 1 || dberr == 2400 || dberr == 2401 || dberr == 2403) return INT_CANCEL;
    if (dbproc && dbproc == state->mssqlRunningConnection) {
        CaptureStatementError(state, dbproc, text);
        if (state->mssqlDblibError == 0) state->mssqlDblibError = dberr;
    }
    return INT_CANCEL;
}

int DblibMessageHandler(DblibConnection dbproc, int32_t msgno, int, int severity, char* msgtext, char* srvname,
                        char* procname, int line)
{
    DBThreadState* state = GetDBThreadState();
    // Notes on a changed database, language and character set.
    int level = msgno == 5701 || msgno == 5703 || msgno == 5704 ? kLogNote : kLogWarn;
    // Noted whatever the severity or running connection, because a malformed RPC stream sends the
    // failure down the conversion branch of RecordStatementFailure_mssql.
    if (msgno == MSSQLCodeRpcStream && state->mssqlConversionError == 0) state->mssqlConversionError = msgno;

    char text[HV_DB_ERROR_TEXT_SIZE];
    size_t used = AppendFormatted(text, sizeof text, 0, "%d ", msgno);
    used = AppendCut(text, sizeof text, used, msgtext ? msgtext : "", 636);
    used = AppendCut(text, sizeof text, used, " [", 2);
    // Remembers where the bracket's content starts; if nothing follows, the two bytes " [" are cut
    // off again.
    size_t open = used;
    if (srvname && srvname[0]) {
        used = AppendCut(text, sizeof text, used, "Server: ", 8);
        used = AppendCut(text, sizeof text, used, srvname, 40);
    }
    if (procname && procname[0]) {
        used = AppendCut(text, sizeof text, used, " Procedure: ", 12);
        used = AppendCut(text, sizeof text, used, procname, 40);
    }
    if (line > 0) used = AppendFormatted(text, sizeof text, used, " Line: %d", line);
    if (used == open)
        text[open - 2] = '\0';  // nothing to put in the brackets
    else
        AppendCut(text, sizeof text, used, "]", 1);
    AppendDBErrorHistory(level, msgno, text);

    // SQL Server uses severities up to 10 for information and warnings, so those reach the history
    // without failing the statement.
    if (severity > 10 && dbproc && dbproc == state->mssqlRunningConnection) {
        CaptureStatementError(state, dbproc, text);
        if (state->mssqlServerMessage == 0) state->mssqlServerMessage = msgno;
    }
    return 0;
}

// Must run before a statement is sent: the handlers credit an error to a statement only when its
// connection is the running one set here. The conversion and connection fault fields are not reset
// here; the code that records a failure or reopens the connection clears them.
void BeginStatement_mssql(DblibConnection dbproc)
{
    DBThreadState* state = GetDBThreadState();
    state->mssqlErrorRecorded = 0;
    state->mssqlErrorConnection = nullptr;
    state->mssqlErrorText[0] = '\0';
    state->mssqlRunningConnection = dbproc;
    state->mssqlServerMessage = 0;
    state->mssqlDblibError = 0;
}

// Reads and clears the thread's fault, so it is reported once. If no error was raised but db-lib
// says the connection is dead, it is marked for reopening and 20047 is returned.
int32_t TakeConnectionFault_mssql(DblibConnection dbproc)
{
    DBThreadState* state = GetDBThreadState();
    int32_t fault = state->mssqlConnectionFault;
    state->mssqlConnectionFault = 0;
    if (fault == 0 && dbproc && DblibApi()->dbdead(dbproc)) {
        SetUserData(dbproc, FaultedMarker());
        fault = MSSQLCodeDeadProcess;
    }
    return fault;
}

// Picks the most telling code: the server's message first, then primary, then the first db-lib
// error, then fallback. With server message 1205 and primary 20047 the result is 1205. The two
// stored codes count only for the running connection.
int32_t FaultDriverCode_mssql(DblibConnection dbproc, int32_t primary, int32_t fallback)
{
    DBThreadState* state = GetDBThreadState();
    bool running = dbproc && dbproc == state->mssqlRunningConnection;
    if (running && state->mssqlServerMessage) return state->mssqlServerMessage;
    if (primary) return primary;
    if (running && state->mssqlDblibError) return state->mssqlDblibError;
    return fallback;
}

void RecordStatementFailure_mssql(CDBU* connection, DblibConnection dbproc, const char* fallbackText)
{
    DBThreadState* state = GetDBThreadState();
    // Checked before a lost connection, so a statement with both faults is recorded as a
    // conversion fault. The marker makes the next statement reopen the connection, as its data
    // stream may be out of step.
    if (state->mssqlConversionError) {
        int32_t code = FaultDriverCode_mssql(dbproc, state->mssqlConnectionFault, state->mssqlConversionError);
        SetUserData(dbproc, ConversionFaultMarker());
        connection->SetLastFailure(-1, HV_MSSQL_TEXT_CONVERSION);
        state->mssqlConversionError = 0;
        SetDBThreadFailure(connection, code, 0, 1);
        return;
    }
    int32_t fault = TakeConnectionFault_mssql(dbproc);
    if (fault == 0) {
        bool captured = state->mssqlErrorRecorded && state->mssqlErrorConnection == dbproc && dbproc;
        // A null fallback means the caller has already stored the statement's text.
        if (fallbackText)
            connection->SetLastFailure(-1, captured ? state->mssqlErrorText : LatestDBErrorHistoryText(fallbackText));
        bool running = dbproc && dbproc == state->mssqlRunningConnection;
        // A server message outranks the db-lib error that usually accompanies it: a deadlock
        // yields 1205 and is flagged transient. The code is 0 when this is not the running
        // connection.
        int32_t code = running ? (state->mssqlServerMessage ? state->mssqlServerMessage : state->mssqlDblibError) : 0;
        SetDBThreadFailure(connection, code, IsTransientCode_mssql(code), 0);
        return;
    }
    connection->SetLastFailure(fault, HV_MSSQL_TEXT_LOST);
    SetDBThreadFailure(connection, FaultDriverCode_mssql(dbproc, fault, 0), 0, 1);
}

// Sends the batch and reads it to the end, since db-lib accepts no new command while results are
// pending. Success is reported only at NO_MORE_RESULTS; the failure paths cancel what is left.
int ApplyConnectionSettings_mssql(DblibConnection dbproc)
{
    const DblibCalls* api = DblibApi();
    // dbcmd appends to the command buffer, so leftover text would be sent along with the batch.
    api->dbfreebuf(dbproc);
    if (api->dbcmd(dbproc, kSettingsBatch) != SUCCEED || api->dbsqlexec(dbproc) != SUCCEED) {
        api->dbcancel(dbproc);
        return 0;
    }
    for (;;) {
        RETCODE rc = api->dbresults(dbproc);
        if (rc == NO_MORE_RESULTS) return 1;
        if (rc != SUCCEED) break;
        STATUS row;
        while ((row = api->dbnextrow(dbproc)) != NO_MORE_ROWS)
            if (row == FAIL || row == BUF_FULL) {
                api->dbcancel(dbproc);
                return 0;
            }
    }
    api->dbcancel(dbproc);
    return 0;
}

int DisconnectFromDBServer_mssql(CDBU* connection)
{
    DropConnection(connection);
    return 0;
}

// Closes any earlier connection, builds a login record, opens the server and applies the settings.
// Returns 0 on success; on -1 neither a login record nor a DBPROCESS remains. After success the
// login record is kept, because mssql_reopen_if_faulted opens with it again.
int ConnectToDBServer_mssql(CDBU* connection, const char* address)
{
    const DblibCalls* api = DblibApi();
    if (MSSQLStateOf(*connection)->login || MSSQLStateOf(*connection)->dbproc) DisconnectFromDBServer_mssql(connection);
    if (!CopyServerAddress(connection->serverAddress, address)) {
        connection->SetLastErrorOnly(-1, HV_MSSQL_TEXT_ADDRESS);
        return -1;
    }
    LOGINREC* login = api->dblogin();
    if (!login) {
        connection->SetLastErrorOnly(-1, HV_MSSQL_TEXT_DBLOGIN);
        return -1;
    }
    MSSQLStateOf(*connection)->login = login;
    api->dbsetlname(login, connection->userName, DBSETUSER);
    api->dbsetlname(login, connection->password, DBSETPWD);
    if (connection->databaseName[0]) api->dbsetlname(login, connection->databaseName, DBSETDBNAME);
    api->dbsetlname(login, kApplicationName, DBSETAPP);
    if (connection->repairUtf8) {
        api->dbsetlname(login, "UTF-8", DBSETCHARSET);
        api->dbsetlversion(login, DBVERSION_74);
    }
    MSSQLStateOf(*connection)->utf8Active = connection->repairUtf8 ? 1 : 0;
    char host[HV_DB_SETTING_SIZE];
    if (gethostname(host, sizeof host) != 0) snprintf(host, sizeof host, "%s", kFallbackHostName);
    // gethostname need not write a NUL when it cuts a long name.
    host[sizeof host - 1] = '\0';
    api->dbsetlname(login, host, DBSETHOST);

    // Both are process-wide in db-lib; the query timeout also reaches every
    // connection already open.
    api->dbsetlogintime(static_cast<int>(connection->connectTimeoutSec));
    // A timeout below 1 becomes 120 s, because db-lib takes 0 as waiting without limit.
    api->dbsettime(connection->ioTimeoutSec < 1 ? 120 : connection->ioTimeoutSec);

    char server[HV_MSSQL_SERVER_NAME_SIZE];
    FormatServerName_mssql(server, connection->serverAddress, connection->port);
    DBPROCESS* dbproc = api->dbopenServer(login, server);
    if (!dbproc) {
        api->dbloginfree(login);
        MSSQLStateOf(*connection)->login = nullptr;
        MSSQLStateOf(*connection)->utf8Active = 0;
        connection->SetLastErrorOnly(-1, HV_MSSQL_TEXT_DBOPEN);
        return -1;
    }
    MSSQLStateOf(*connection)->dbproc = dbproc;
    if (PrepareOpenedConnection(connection, dbproc)) return 0;
    // Recorded before the connection is dropped, so that an error raised while closing cannot
    // become the latest history text.
    connection->SetLastFailure(-1, LatestDBErrorHistoryText(HV_MSSQL_TEXT_CONNECT_SETTINGS));
    DropConnection(connection);
    return -1;
}

// Run before a statement is sent. A healthy connection costs a marker check and a dbdead call; a
// faulted one is closed and opened again with the stored login record and settings.
int mssql_reopen_if_faulted(CDBU* connection)
{
    if (!MSSQLStateOf(*connection)->login) return 0;  // never connected: nothing to reopen
    const DblibCalls* api = DblibApi();
    DBThreadState* state = GetDBThreadState();
    DBPROCESS* old = AsDbproc(MSSQLStateOf(*connection)->dbproc);
    void* mark = UserData(old);
    // A null connection is what an earlier failed reopen leaves behind, so it counts as lost.
    // Testing it first also keeps null away from dbdead.
    bool lost = !old || mark == FaultedMarker() || api->dbdead(old);
    bool conversion = !lost && mark == ConversionFaultMarker();
    if (!lost && !conversion) return 0;

    uint64_t stamp = g_reopenStampMs.load();
    // A failure stamped at 10000 refuses attempts at 12500 and lets one through at 13000. The
    // stamp may come from another connection. Nothing is closed here, so the marker stays and the
    // next statement tests again.
    if (stamp != 0 && MonotonicMs() - stamp < HV_MSSQL_REOPEN_WINDOW_MS) {
        connection->SetLastFailure(-1, HV_MSSQL_TEXT_REOPEN_FAILED);
        return -1;
    }

    if (old) api->dbclose(old);
    // Cleared before the open, so a failure below leaves null rather than a closed handle.
    MSSQLStateOf(*connection)->dbproc = nullptr;
    char server[HV_MSSQL_SERVER_NAME_SIZE];
    FormatServerName_mssql(server, connection->serverAddress, connection->port);
    DBPROCESS* dbproc = api->dbopenServer(static_cast<LOGINREC*>(MSSQLStateOf(*connection)->login), server);
    if (dbproc) {
        // The server answered, so other connections need not wait any longer. If the settings fail
        // below, the stamp is set again.
        g_reopenStampMs.exchange(0);
        MSSQLStateOf(*connection)->dbproc = dbproc;
        if (PrepareOpenedConnection(connection, dbproc)) {
            // Drops faults left from the old connection or raised while reopening; otherwise the
            // next failed statement would be blamed on them.
            state->mssqlConversionError = 0;
            state->mssqlConnectionFault = 0;
            return 0;
        }
        connection->SetLastFailure(-1, LatestDBErrorHistoryText(HV_MSSQL_TEXT_REOPEN_SETTINGS));
        api->dbclose(dbproc);
        MSSQLStateOf(*connection)->dbproc = nullptr;
    }
    uint64_t now = MonotonicMs();
    // 0 means no failed reopen, so a clock reading of 0 is stored as 1. The login record is kept,
    // which lets a later statement try again once the pause is over.
    g_reopenStampMs.store(now ? now : 1);
    state->mssqlConversionError = 0;
    state->mssqlConnectionFault = 0;
    connection->SetLastFailure(-1, lost ? HV_MSSQL_TEXT_REOPEN_FAILED : HV_MSSQL_TEXT_REOPEN_CONVERSION_FAILED);
    return -1;
}
