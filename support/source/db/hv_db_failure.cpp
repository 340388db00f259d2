// hv_db_failure.cpp - failure classes, the single retry of inserts and updates,
// and the rate-limited failure lines.
//
// The class is read from the calling thread's DBThreadState right after the
// statement.  A retry never holds the connection lock while it waits: the lock
// is taken inside each CDBU operation.  The window of 30 lines a minute is two
// process-wide words changed only atomically, so a burst at a minute boundary
// may let a line or two more through but never blocks.
#include "db/hv_db_failure.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// Number of the minute (Unix seconds / 60) that the count below belongs to. It starts at 0, so the
// first check in a process sees a new minute and resets the count.
uint64_t g_lineMinute = 0;
// Lines asked for in that minute. It keeps rising past the limit, which lets exactly one value
// trigger the suppression notice.
int32_t g_linesInMinute = 0;

const char kSuppressionNotice[] =
    "DB statement failures: more than 30 in one minute - further lines suppressed until the next minute";
// Used as a snprintf format with one int, the driver code. Keep a single %d if the wording
// changes.
const char kLostText[] =
    "the connection to the database server was lost (driver code %d) - it is reopened before the next statement";

void RealRetrySleep(uint32_t milliseconds)
{
    struct timespec delay;
    delay.tv_sec = milliseconds / 1000;
    // The remainder keeps tv_nsec below one billion, as nanosleep requires: 1250 ms becomes 1 s
    // and 250000000 ns.
    delay.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // A signal ends nanosleep early and leaves the unslept time in delay, so the loop sleeps the
    // remainder rather than starting over.
    while (nanosleep(&delay, &delay) != 0) {}
}

// Atomic so the sleeper can be swapped while other threads retry. It never holds null, because
// SetDBRetrySleep stores RealRetrySleep in that case, so the call needs no check.
std::atomic<DBRetrySleepFunc> g_retrySleep{RealRetrySleep};

bool StartsWith(const char* text, const char* prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// SQLite has already waited out its busy timeout inside the statement.
void SleepBeforeConflictRetry(CDBU* connection)
{
    if (connection->GetBackEndType() == DBBackEndSQLite) return;
    g_retrySleep.load()(DBRetryJitterMs());
}

}  // namespace

void SetDBLogSink(LogSinkFn sink)
{
    SetLogSink(sink);
}

// Returns the sink's own result, or 0 when there is no text or no sink installed. The logging
// functions below pass this value on to their callers.
int WriteDBLogLine(const char* text)
{
    if (!text) return 0;
    LogSinkFn sink = GetLogSink();
    return sink ? sink(text) : 0;
}

void SetDBRetrySleep(DBRetrySleepFunc sleeper)
{
    g_retrySleep.store(sleeper ? sleeper : RealRetrySleep);
}

// Stops at the NUL or after maxBytes bytes, whichever comes first. Bytes below 0x20 become spaces,
// so a line break in the input cannot split a log line. Input goes out in chunks: 600 bytes are
// appended as 256, 256 and 88.
void AppendTextReplacingControls(TextBuffer* buffer, const char* text, int32_t maxBytes)
{
    if (!buffer || !text || maxBytes <= 0) return;
    char chunk[256];
    int32_t used = 0;
    for (int32_t i = 0; i < maxBytes && text[i]; i++) {
        // Unsigned matters here: where char is signed, UTF-8 bytes from 0x80 up would be negative,
        // compare below 0x20 and turn into spaces.
        unsigned char c = static_cast<unsigned char>(text[i]);
        chunk[used++] = c < 0x20 ? ' ' : static_cast<char>(c);
        if (used == static_cast<int32_t>(sizeof chunk)) {
            buffer->Append(chunk, used);
            used = 0;
        }
    }
    if (used > 0) buffer->Append(chunk, used);
}

int AllowDBFailureLineAt(uint64_t nowSeconds)
{
    uint64_t minute = nowSeconds / 60;
    // The exchange hands back the previous minute, so of several threads entering a new minute
    // just the one that sees the change resets the count. Second 119 is minute 1 and second 120 is
    // minute 2, which starts a fresh allowance.
    if (AtomicExchange64(&g_lineMinute, minute) != minute) __atomic_store_n(&g_linesInMinute, 0, __ATOMIC_SEQ_CST);
    // The value before the increment decides: with a limit of 30, 0 to 29 pass, 30 writes the
    // notice and higher values are dropped silently.
    int32_t before = __atomic_fetch_add(&g_linesInMinute, 1, __ATOMIC_SEQ_CST);
    if (before < HV_DB_FAILURE_LINES_PER_MINUTE) return 1;
    // Written straight to the sink without asking for a slot, so the notice cannot be suppressed
    // by the limit it announces.
    if (before == HV_DB_FAILURE_LINES_PER_MINUTE) WriteDBLogLine(kSuppressionNotice);
    return 0;
}

int AllowDBFailureLine()
{
    return AllowDBFailureLineAt(static_cast<uint64_t>(time(nullptr)));
}

// Driver codes overlap between back ends, so the connection's type selects which codes count.
// SQLite does not enforce declared text lengths and falls to the default.
int IsValueTooLong(CDBU* connection, int32_t driverCode)
{
    if (!connection || driverCode == 0) return 0;
    switch (connection->GetBackEndType()) {
    case DBBackEndMySQL: return driverCode == 1406;
    case DBBackEndMSSQL: return driverCode == 2628 || driverCode == 8152;
    default: return 0;
    }
}

// Takes the back end because a bare number is ambiguous: 13 means a full database on SQLite but is
// not accepted for the other types.
int IsDiskFullCode(int32_t backEnd, int32_t driverCode)
{
    switch (backEnd) {
    case DBBackEndSQLite: return driverCode == 13;
    case DBBackEndMySQL: return driverCode == 1021 || driverCode == 1114;
    case DBBackEndMSSQL: return driverCode == 1101 || driverCode == 1105 || driverCode == 9002;
    default: return 0;
    }
}

// Call it on the thread that ran the statement, before that thread runs another, since the state
// is per thread. The pointer comparisons keep a failure recorded for a different connection from
// being blamed on this one. Lost is tested first and wins over a transient flag, because the two
// are retried under different rules.
int32_t ClassifyDBFailure(CDBU* connection)
{
    if (!connection) return DBFailureOther;
    DBThreadState* state = GetDBThreadState();
    if (state->lostConnection == connection) return DBFailureLost;
    if (state->failedConnection == connection) {
        if (state->transientFailure) return DBFailureTransient;
        if (IsValueTooLong(connection, state->failureDriverCode)) return DBFailureValueTooLong;
    }
    return DBFailureOther;
}

int IsRetryableFailureClass(int32_t failureClass)
{
    // Raw class numbers: renumbering the DBFailure constants would change this answer without a
    // compile error.
    return failureClass == 1 || failureClass == 2 || failureClass == 6;
}

// Asks for a slot before formatting, so a suppressed failure still counts towards the minute. The
// first matching branch supplies a fixed text; lastErrorText is only compared by prefix and never
// copied into the line.
int LogDBFailure(CDBU* connection, const char* operation, int result)
{
    if (!AllowDBFailureLine()) return 0;
    if (!operation) operation = "statement";
    DBThreadState* state = GetDBThreadState();
    bool lost = connection && state->lostConnection == connection;
    bool transient = connection && !lost && state->failedConnection == connection && state->transientFailure;
    // Stays 0 when the thread's recorded failure belongs to another connection, so a stale code is
    // not reported.
    int32_t code = connection && state->failedConnection == connection ? state->failureDriverCode : 0;
    const char* last = connection ? connection->lastErrorText : "";

    char line[400];
    char reason[300];
    // Tested before lost so that this more specific cause is named even when the connection is
    // also marked lost.
    if (StartsWith(last, "mssql: statement failed on a character-conversion or RPC-stream error")) {
        snprintf(line, sizeof line, "DB %s failed: %s", operation,
                 "mssql: statement failed on a character-conversion or RPC-stream error (dblib 2402 / server 8009); "
                 "the connection is reopened before the next statement; SQL text and values not logged");
    } else if (lost) {
        snprintf(reason, sizeof reason, kLostText, code);
        snprintf(line, sizeof line, "DB %s failed: %s", operation, reason);
    } else if (StartsWith(last,
                          "mssql: reopening the connection after a character-conversion or RPC-stream error failed")) {
        snprintf(line, sizeof line, "DB %s failed: %s", operation,
                 "mssql: reopening the connection after a character-conversion or RPC-stream error failed - statement "
                 "not sent");
    } else if (StartsWith(last, "mssql: reopening the lost connection failed") ||
               StartsWith(last, "mysql: reopening the lost connection failed")) {
        snprintf(line, sizeof line, "DB %s failed: %s", operation,
                 "the lost database connection could not be reopened - another attempt follows after 3 s");
    } else if (transient) {
        snprintf(line, sizeof line,
                 "DB %s refused: the database reported a transient conflict (error %d) - nothing stored", operation,
                 code);
    } else if (IsValueTooLong(connection, code)) {
        snprintf(line, sizeof line, "DB %s refused: a value was longer than its column - nothing stored", operation);
    } else if (connection && IsDiskFullCode(connection->GetBackEndType(), code)) {
        // A fixed text: the driver's own names the file or table.
        snprintf(line, sizeof line, "DB %s failed: the database or disk is full (code %d) - %s", operation, code,
                 strcmp(operation, "delete") == 0 ? "nothing removed" : "nothing stored");
    } else if (StartsWith(last, "CDBU: out of memory while")) {
        snprintf(line, sizeof line, "DB %s failed: %s", operation,
                 "CDBU: out of memory while preparing the statement - statement not sent");
    } else if (StartsWith(last, "mssql: the connection to the database server was lost") ||
               StartsWith(last, "mysql: the connection to the database server was lost")) {
        // The thread state may hold no code for this connection; the code kept on the connection
        // is the fallback.
        snprintf(reason, sizeof reason, kLostText, code != 0 ? code : connection->lastErrorCode);
        snprintf(line, sizeof line, "DB %s failed: %s", operation, reason);
    } else {
        snprintf(line, sizeof line, "DB %s failed: code %d (driver text not logged)", operation,
                 code != 0 ? code : result);
    }
    return WriteDBLogLine(line);
}

// Draws on the same per-minute allowance as the failure lines, so a success can go unreported
// during a burst.
int LogDBRetrySucceeded(const char* operation, int32_t retriedClass)
{
    if (!AllowDBFailureLine()) return 0;
    char line[200];
    snprintf(line, sizeof line, "DB %s retried once after %s - succeeded", operation ? operation : "statement",
             retriedClass == DBFailureLost ? "a lost connection" : "a transient conflict");
    return WriteDBLogLine(line);
}

uint32_t DBRetryJitterMs()
{
    DBThreadState* state = GetDBThreadState();
    uint32_t x = state->retryJitterSeed;
    // Zero marks a thread that has no seed yet. The shifts below map zero to zero and never turn a
    // non-zero value into zero, so seeding happens once per thread.
    if (x == 0) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint32_t ticks = static_cast<uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
        uint32_t thread = static_cast<uint32_t>(syscall(SYS_gettid));
        // Mixing in the thread id gives threads that start in the same millisecond different
        // sequences. Equal values would XOR to zero, hence the constant.
        x = ticks == thread ? 0x9e3779b9u : ticks ^ thread;
    }
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    state->retryJitterSeed = x;
    // Gives 50 to 250 ms, so threads that collided tend not to collide again. A stored seed of 1
    // becomes 270369, whose remainder by 201 is 24, giving 74 ms.
    return 50 + x % 201;
}

// Stores the pointers without copying, so sql, params and newId must outlive both attempts. newId
// must not be null, as InsertAttempt writes through it unchecked.
void InitInsertAttempt(InsertAttemptContext* attempt, CDBU* connection, const char* sql, int32_t sqlLength,
                       ParamList* params, int64_t* newId)
{
    attempt->connection = connection;
    attempt->sql = sql;
    attempt->sqlLength = sqlLength;
    attempt->params = params;
    attempt->newId = newId;
}

// Clears the id before and after a failure, so a failed attempt leaves no key behind. It logs its
// own failures, so an insert that fails twice can use two log lines.
int InsertAttempt(InsertAttemptContext* attempt)
{
    *attempt->newId = 0;
    int result = attempt->connection->Insert(attempt->sql, attempt->sqlLength, attempt->params, attempt->newId);
    if (result < 0) {
        *attempt->newId = 0;
        LogDBFailure(attempt->connection, "insert", result);
    }
    return result;
}

int InsertWithRetry(CDBU* connection, const char* sql, int32_t sqlLength, ParamList* params, int64_t* newId,
                    int32_t* failureClass, int32_t noRetry)
{
    int64_t localId = 0;
    if (!newId) newId = &localId;
    *newId = 0;
    int32_t unusedClass = 0;
    if (!failureClass) failureClass = &unusedClass;
    if (!connection || !sql) {
        *failureClass = DBFailureOther;
        return -1;
    }
    InsertAttemptContext attempt;
    InitInsertAttempt(&attempt, connection, sql, sqlLength, params, newId);
    int result = InsertAttempt(&attempt);
    if (result >= 0) {
        *failureClass = DBFailureNone;
        return result;
    }
    // Runs after the failure was logged, so the log sink must not run database statements on this
    // thread or the class would be read from the wrong one.
    int32_t cls = ClassifyDBFailure(connection);
    // An insert is never repeated after a lost connection: the row may be stored.
    if (cls == DBFailureTransient && noRetry == 0 && GetDBThreadState()->noRetry == 0) {
        SleepBeforeConflictRetry(connection);
        result = InsertAttempt(&attempt);
        if (result >= 0) {
            LogDBRetrySucceeded("insert", DBFailureTransient);
            *failureClass = DBFailureNone;
            return result;
        }
        cls = ClassifyDBFailure(connection);
    }
    *failureClass = cls;
    *newId = 0;
    // Any negative result is flattened to -1 here, whereas UpdateWithRetry returns the last result
    // unchanged.
    return -1;
}

// HV_DB_RETRY_AFTER_LOST suits only statements that may run twice: the first run may have taken
// effect before the connection dropped, and something like n = n + 1 would then add 2. The
// thread's noRetry flag blocks the transient retry but not this one.
int UpdateWithRetry(CDBU* connection, const char* sql, int32_t sqlLength, ParamList* params, int32_t mode,
                    int32_t* failureClass, int32_t* retried)
{
    int32_t unusedClass = 0, unusedRetried = 0;
    if (!failureClass) failureClass = &unusedClass;
    if (!retried) retried = &unusedRetried;
    *retried = 0;
    if (!connection || !sql) {
        *failureClass = DBFailureOther;
        return -1;
    }
    int result = connection->Update(sql, sqlLength, params, nullptr);
    if (result >= 0) {
        *failureClass = DBFailureNone;
        return result;
    }
    LogDBFailure(connection, "update", result);
    int32_t cls = ClassifyDBFailure(connection);
    bool retry = mode != HV_DB_RETRY_NEVER && ((cls == DBFailureTransient && GetDBThreadState()->noRetry == 0) ||
                                               (cls == DBFailureLost && mode == HV_DB_RETRY_AFTER_LOST));
    if (retry) {
        *retried = cls;
        // A lost connection gets no pause, since there is no competing transaction to wait for.
        if (cls == DBFailureTransient) SleepBeforeConflictRetry(connection);
        result = connection->Update(sql, sqlLength, params, nullptr);
        if (result >= 0) {
            LogDBRetrySucceeded("update", cls);
            *failureClass = DBFailureNone;
            return result;
        }
        LogDBFailure(connection, "update", result);
        cls = ClassifyDBFailure(connection);
    }
    *failureClass = cls;
    return result;
}

// A lost connection is retried without asking the caller, because removing the same rows again
// does no further harm. The repeat may then report 0 although the first run removed them; retried
// lets the caller tell.
int DeleteWithRetry(CDBU* connection, const char* sql, int32_t sqlLength, ParamList* params, int32_t* retried)
{
    int32_t unusedRetried = 0;
    if (!retried) retried = &unusedRetried;
    *retried = 0;
    if (!connection || !sql) return -1;
    int result = connection->Delete(sql, sqlLength, params);
    if (result >= 0) return result;
    LogDBFailure(connection, "delete", result);
    int32_t cls = ClassifyDBFailure(connection);
    if ((cls == DBFailureTransient && GetDBThreadState()->noRetry == 0) || cls == DBFailureLost) {
        *retried = cls;
        if (cls == DBFailureTransient) SleepBeforeConflictRetry(connection);
        result = connection->Delete(sql, sqlLength, params);
        if (result >= 0) {
            LogDBRetrySucceeded("delete", cls);
            return result;
        }
        LogDBFailure(connection, "delete", result);
    }
    return result;
}

int DeleteRowOnce(CDBU* connection, const char* sql, ParamList* params)
{
    // The bound keeps the length within int32_t. A null sql gets length 0 and is then rejected
    // with -1 by DeleteWithRetry.
    int32_t length = sql ? static_cast<int32_t>(strnlen(sql, 0x7ffffffe)) : 0;
    int32_t retried = 0;
    int result = DeleteWithRetry(connection, sql, length, params, &retried);
    // If the first delete took effect but its reply was lost, the repeat finds nothing and returns
    // 0. That is reported as 1, so 1 here means the row is gone, not that this call is proven to
    // have removed it.
    if (result == 0 && retried == DBFailureLost) return 1;
    return result;
}

int UpdateWithRetryCString(CDBU* connection, const char* sql, ParamList* params, int32_t mode, int32_t* failureClass,
                           int32_t* retried)
{
    int32_t length = sql ? static_cast<int32_t>(strnlen(sql, 0x7ffffffe)) : 0;
    return UpdateWithRetry(connection, sql, length, params, mode, failureClass, retried);
}
