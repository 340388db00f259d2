// hv_mysql_connection.cpp - opening, closing and reopening MySQL/MariaDB client
// handles (a reopen ends the lost session first), the process-wide
// lost-connection table and reopen window, and the recording of driver
// failures in the connection and the thread's state.
#include <mysql.h>
#include <mysqld_error.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "db/mysql/hv_mysql_backend.h"

namespace {

// Handles whose server reported the loss while the socket stayed open.
struct LostTable {
    const void* slots[HV_MYSQL_LOST_TABLE_SLOTS];
    int32_t count;  // read without the lock as a quick "empty" test
};
LostTable g_lost;

// Milliseconds (monotonic) of the last failed reopen; 0 = none.
uint64_t g_reopenStamp = 0;

int32_t g_oldSessionWaitMs = HV_MYSQL_OLD_SESSION_WAIT_MS;

uint64_t NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

int32_t LostCount()
{
    return __atomic_load_n(&g_lost.count, __ATOMIC_ACQUIRE);
}

void EnterLost(const void* handle)
{
    if (!handle) return;
    std::lock_guard<std::mutex> guard(*MySQLLostTableLock());
    int freeSlot = -1;
    for (int i = 0; i < HV_MYSQL_LOST_TABLE_SLOTS; ++i) {
        if (g_lost.slots[i] == handle) return;
        if (!g_lost.slots[i] && freeSlot < 0) freeSlot = i;
    }
    if (freeSlot < 0) return;  // full: the statement still fails as lost
    g_lost.slots[freeSlot] = handle;
    __atomic_add_fetch(&g_lost.count, 1, __ATOMIC_ACQ_REL);
}

// A MySQL server (not MariaDB) disconnects idle sessions with 4031.
bool IsMySQLServer(MYSQL* handle)
{
    if (!handle) return false;
    const char* version = mysql_get_server_info(handle);
    if (!version || !*version) return false;
    return !strstr(version, "MariaDB") && !strstr(version, "-maria-");
}

// Server texts quote the offending value or a piece of the statement
// ("Duplicate entry 'a@b.org' for key ...", "... near 'WHERE x' at line 1").
// Failure texts never carry values or statement texts, so the text is kept
// only up to its first quote.
const char* WithoutQuotedParts(const char* driverText)
{
    static thread_local char buffer[HV_DB_ERROR_TEXT_SIZE];
    if (!driverText) return "";
    size_t cut = strcspn(driverText, "'\"");
    if (driverText[cut] == '\0') return driverText;
    static const char kMark[] = "'...' (quoted part not kept)";
    size_t keep = cut < sizeof(buffer) - sizeof(kMark) ? cut : sizeof(buffer) - sizeof(kMark);
    memcpy(buffer, driverText, keep);
    memcpy(buffer + keep, kMark, sizeof(kMark));
    return buffer;
}

}  // namespace

std::mutex* MySQLLostTableLock()
{
    static std::mutex lock;
    return &lock;
}

int32_t MySQLLostTableCount()
{
    return LostCount();
}

int MySQLLostTableContains(const void* handle)
{
    if (!handle || LostCount() == 0) return 0;
    std::lock_guard<std::mutex> guard(*MySQLLostTableLock());
    for (int i = 0; i < HV_MYSQL_LOST_TABLE_SLOTS; ++i)
        if (g_lost.slots[i] == handle) return 1;
    return 0;
}

int32_t MySQLLostTableRemove(const void* handle)
{
    if (!handle || LostCount() == 0) return 0;
    std::lock_guard<std::mutex> guard(*MySQLLostTableLock());
    int32_t cleared = 0;
    for (int i = 0; i < HV_MYSQL_LOST_TABLE_SLOTS; ++i) {
        if (g_lost.slots[i] == handle) {
            g_lost.slots[i] = nullptr;
            ++cleared;
        }
    }
    if (cleared) __atomic_sub_fetch(&g_lost.count, cleared, __ATOMIC_ACQ_REL);
    return cleared;
}

uint64_t MySQLReopenStampMs()
{
    return __atomic_load_n(&g_reopenStamp, __ATOMIC_ACQUIRE);
}

void SetMySQLReopenStampMs(uint64_t stamp)
{
    AtomicExchange64(&g_reopenStamp, stamp);
}

st_mysql* ConnectToDBServer_mysql(const char* address, const char* user, const char* password, const char* database,
                                  uint32_t port, uint32_t connectTimeout, int32_t ioTimeout, int useUtf8mb4,
                                  const char** failureText)
{
    MYSQL* handle = mysql_init(nullptr);
    if (!handle) {
        if (failureText) *failureText = "mysql_init() failed";
        return nullptr;
    }
    unsigned int connectSec = connectTimeout < 1 ? 29u : connectTimeout;
    unsigned int ioSec = ioTimeout < 1 ? 120u : static_cast<unsigned int>(ioTimeout);
    mysql_options(handle, MYSQL_OPT_CONNECT_TIMEOUT, &connectSec);
    mysql_options(handle, MYSQL_OPT_READ_TIMEOUT, &ioSec);
    mysql_options(handle, MYSQL_OPT_WRITE_TIMEOUT, &ioSec);
    if (useUtf8mb4) mysql_options(handle, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    auto orNull = [](const char* s) { return (s && *s) ? s : nullptr; };
    // Found rows: an UPDATE reports the rows it matched, changed or not.
    if (!mysql_real_connect(handle, orNull(address), user, orNull(password), orNull(database), port, nullptr,
                            CLIENT_FOUND_ROWS)) {
        mysql_close(handle);
        if (failureText) *failureText = "mysql_real_connect() failed";
        return nullptr;
    }
    return handle;
}

namespace {

// The first two columns of the statement's first row; false when it gave none.
bool QueryNumbers(MYSQL* handle, const char* sql, int64_t* first, int64_t* second)
{
    *first = *second = 0;
    if (mysql_real_query(handle, sql, strlen(sql)) != 0) return false;
    bool read = false;
    if (MYSQL_RES* result = mysql_store_result(handle)) {
        MYSQL_ROW row = mysql_fetch_row(result);
        if (row && mysql_num_fields(result) >= 2 && row[1]) {
            if (row[0]) *first = strtoll(row[0], nullptr, 10);
            *second = strtoll(row[1], nullptr, 10);
            read = true;
        }
        mysql_free_result(result);
    }
    return read;
}

// The session's id and the server's name for itself, in one statement.
void ReadSessionAndServer(MYSQL* handle, MySQLConnectionState* state)
{
    static const char kSql[] = "SELECT CONNECTION_ID(), @@server_id, @@port, @@hostname";
    if (mysql_real_query(handle, kSql, sizeof kSql - 1) != 0) return;
    MYSQL_RES* result = mysql_store_result(handle);
    if (!result) return;
    MYSQL_ROW row = mysql_fetch_row(result);
    unsigned long* lengths = row ? mysql_fetch_lengths(result) : nullptr;
    if (row && lengths && mysql_num_fields(result) == 4) {
        const long long id = row[0] ? strtoll(row[0], nullptr, 10) : 0;
        state->sessionId = id > 0 ? static_cast<uint64_t>(id) : 0;
        if (row[1] && row[2] && row[3] && lengths[3] < sizeof state->serverHost) {
            state->serverId = strtoull(row[1], nullptr, 10);
            state->serverPort = strtoull(row[2], nullptr, 10);
            memcpy(state->serverHost, row[3], lengths[3]);
            state->serverHost[lengths[3]] = '\0';
            state->serverKnown = 1;
        }
    }
    mysql_free_result(result);
}

}  // namespace

void ReadSession_mysql(CDBU* connection)
{
    MySQLConnectionState* state = MySQLStateOf(*connection);
    MYSQL* handle = static_cast<MYSQL*>(state->handle);
    state->sessionId = 0;
    state->serverKnown = 0;
    state->serverId = state->serverPort = 0;
    state->serverHost[0] = '\0';
    state->uptime = -1;
    if (!handle) return;
    int64_t unused = 0, uptime = 0;
    ReadSessionAndServer(handle, state);
    // Readable by every user on MariaDB and MySQL alike. The clock on both
    // sides of it, not the server's time of day from another statement: on a
    // loaded machine seconds can pass between two statements.
    state->uptimeAskedMs = NowMs();
    // A server not yet a second old says 0: a reading all the same.
    const bool read = QueryNumbers(handle, "SHOW GLOBAL STATUS LIKE 'Uptime'", &unused, &uptime);
    state->uptimeAnsweredMs = NowMs();
    state->uptime = read && uptime >= 0 ? uptime : -1;
}

bool SameServerName(const MySQLConnectionState& earlier, const MySQLConnectionState& later)
{
    return earlier.serverKnown && later.serverKnown && earlier.serverId == later.serverId &&
           earlier.serverPort == later.serverPort && strcmp(earlier.serverHost, later.serverHost) == 0;
}

bool SameServerSince(const MySQLConnectionState& earlier, const MySQLConnectionState& later)
{
    if (earlier.uptime < 0 || later.uptime < 0) return false;
    // The server read its later uptime no sooner than it was asked for, and
    // its earlier one no later than it came: between them at least `passed`
    // went by. Its whole seconds lose less than one.
    const int64_t passed = later.uptimeAskedMs > earlier.uptimeAnsweredMs
                               ? static_cast<int64_t>(later.uptimeAskedMs - earlier.uptimeAnsweredMs)
                               : 0;
    return (later.uptime + 1) * 1000 >= earlier.uptime * 1000 + passed;
}

int32_t MySQLOldSessionWaitMs()
{
    return __atomic_load_n(&g_oldSessionWaitMs, __ATOMIC_ACQUIRE);
}

void SetMySQLOldSessionWaitMs(int32_t waitMs)
{
    __atomic_store_n(&g_oldSessionWaitMs, waitMs, __ATOMIC_RELEASE);
}

int EndSession_mysql(st_mysql* handle, uint64_t sessionId, int32_t waitMs)
{
    // The server answers "unknown thread" once the session has left its
    // process list; until then each KILL finds it still there (a COMMIT
    // under way ends before its session does, rolled back or kept).
    const uint64_t deadline = NowMs() + static_cast<uint64_t>(waitMs > 0 ? waitMs : 0);
    int pauseMs = 5;
    for (;;) {
        if (mysql_kill(handle, static_cast<unsigned long>(sessionId)) != 0)
            return mysql_errno(handle) == ER_NO_SUCH_THREAD ? 0 : -1;
        if (NowMs() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        if (pauseMs < 100) pauseMs *= 2;
    }
}

int DisconnectFromDBServer_mysql(CDBU* connection)
{
    MYSQL* handle = static_cast<MYSQL*>(MySQLStateOf(*connection)->handle);
    if (!handle) return -1;
    if (static_cast<uint32_t>(mysql_thread_id(handle)) != MySQLStateOf(*connection)->connectionId)
        connection->SetLastFailure(-1, HV_MYSQL_TEXT_OTHER_THREAD);
    MySQLLostTableRemove(handle);
    mysql_close(handle);
    MySQLStateOf(*connection)->handle = nullptr;
    return 0;
}

const char* RecordFailure_mysql(CDBU* connection, int32_t driverCode, const char* driverText)
{
    MYSQL* handle = static_cast<MYSQL*>(MySQLStateOf(*connection)->handle);
    switch (driverCode) {
    case MySQLCodeServerShutdown:
    case MySQLCodeConnectionKilled:
        EnterLost(handle);
        SetDBThreadFailure(connection, driverCode, 0, 1);
        return HV_MYSQL_TEXT_LOST;
    case MySQLCodeInactivityDisconnect:
        if (IsMySQLServer(handle)) {
            EnterLost(handle);
            SetDBThreadFailure(connection, driverCode, 0, 1);
            return HV_MYSQL_TEXT_LOST;
        }
        break;
    case MySQLCodeServerGone:
    case MySQLCodeConnectionLost:
    case MySQLCodeConnectionLostExtended: SetDBThreadFailure(connection, driverCode, 0, 1); return HV_MYSQL_TEXT_LOST;
    case MySQLCodeLockWaitTimeout:
    case MySQLCodeDeadlock: SetDBThreadFailure(connection, driverCode, 1, 0); return WithoutQuotedParts(driverText);
    default: break;
    }
    SetDBThreadFailure(connection, driverCode, 0, 0);
    return WithoutQuotedParts(driverText);
}

void RecordAndSetFailure_mysql(CDBU* connection, int32_t driverCode, const char* driverText)
{
    const char* text = RecordFailure_mysql(connection, driverCode, driverText);
    connection->SetLastFailure(driverCode, text);
}

int mysql_reopen_if_lost(CDBU* connection)
{
    MYSQL* old = static_cast<MYSQL*>(MySQLStateOf(*connection)->handle);
    if (!old) return 0;
    if (mysql_get_socket(old) != MARIADB_INVALID_SOCKET) {
        if (LostCount() == 0 || !MySQLLostTableContains(old)) return 0;
    }
    uint64_t stamp = MySQLReopenStampMs();
    if (stamp != 0 && NowMs() - stamp < HV_MYSQL_REOPEN_WINDOW_MS) {
        connection->SetLastFailure(-1, HV_MYSQL_TEXT_REOPEN_FAILED);
        return -1;
    }
    const char* charset = mysql_character_set_name(old);
    int utf8mb4 = charset && strcmp(charset, "utf8mb4") == 0;
    MYSQL* fresh = ConnectToDBServer_mysql(connection->serverAddress, connection->userName, connection->password,
                                           connection->databaseName, connection->port, connection->connectTimeoutSec,
                                           connection->ioTimeoutSec, utf8mb4, nullptr);
    if (!fresh) {
        uint64_t now = NowMs();
        SetMySQLReopenStampMs(now ? now : 1);
        connection->SetLastFailure(-1, HV_MYSQL_TEXT_REOPEN_FAILED);
        return -1;
    }
    SetMySQLReopenStampMs(0);
    MySQLConnectionState* state = MySQLStateOf(*connection);
    const MySQLConnectionState before = *state;
    DisconnectFromDBServer_mysql(connection);
    state->handle = fresh;
    state->connectionId = static_cast<uint32_t>(mysql_thread_id(fresh));
    ReadSession_mysql(connection);
    int result = 0;
    if (before.sessionId != 0 && !SameServerName(before, *state)) {
        // Another server behind the same address: the id is one of its own
        // sessions, and the old one may still be at work on the first server.
        connection->SetLastFailure(-1, HV_MYSQL_TEXT_OTHER_SERVER);
        result = -1;
    } else if (before.sessionId != 0 && SameServerSince(before, *state) &&
               EndSession_mysql(fresh, before.sessionId, MySQLOldSessionWaitMs()) != 0) {
        // Only a server that has run on since names the old session by its
        // id; after a restart the id may be another client's.
        connection->SetLastFailure(-1, HV_MYSQL_TEXT_OLD_SESSION);
        result = -1;
    }
    NotifyDBReopened(connection);
    return result;
}
