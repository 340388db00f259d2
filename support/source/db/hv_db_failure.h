// hv_db_failure.h - failure classes, the single retry, and rate-limited failure lines.
//
// A failed statement leaves its cause in the thread's DBThreadState.  This file
// turns it into a DBFailureClass, decides whether one retry is allowed (after
// 50-250 ms for a conflict, none on SQLite whose busy timeout has already
// waited; at once for a lost connection where the mode allows it), and writes
// one line per failure or successful retry through the layer's log sink, at
// most 30 a minute across the process.  Lines never hold statement texts,
// bound values or driver message texts.
#pragma once

#include <cstdint>

#include "core/hv_log.h"
#include "db/hv_dbu.h"

enum DBFailureClass : int32_t {
    DBFailureNone = 0,          // success (reported by the wrappers)
    DBFailureLost = 1,          // lost connection
    DBFailureTransient = 2,     // deadlock, lock timeout, busy
    DBFailureOther = 3,         // everything else, and a null connection
    DBFailureValueTooLong = 4,  // value longer than its column
};

// Update retry modes.
#define HV_DB_RETRY_AFTER_LOST 1  // may repeat after a lost connection too
#define HV_DB_RETRY_NEVER      3  // never repeat
// any other mode: repeat only a transient conflict

// Lines a wall-clock minute may carry before the suppression notice.
#define HV_DB_FAILURE_LINES_PER_MINUTE 30

// The layer's log sink is the process-wide LogSink of hv_log.h: setting one sets
// the other, so the run sequence's SetLogSink(LogNote) serves this layer too.
void SetDBLogSink(LogSinkFn sink);
// Passes the text to the sink when both are set; the sink's result, or 0.
int WriteDBLogLine(const char* text);

// Appends up to maxBytes of text (stopping at its NUL), bytes below 0x20 as spaces.
void AppendTextReplacingControls(TextBuffer* buffer, const char* text, int32_t maxBytes);

// 1 when one more failure line may be written in this minute, else 0; the 31st
// call of a minute writes the suppression notice instead.
int AllowDBFailureLine();
// The same for a given wall-clock time in seconds.
int AllowDBFailureLineAt(uint64_t nowSeconds);

// One failure line for a statement that returned `result`; the sink's answer or 0.
int LogDBFailure(CDBU* connection, const char* operation, int result);
// "DB %s retried once after %s - succeeded".
int LogDBRetrySucceeded(const char* operation, int32_t retriedClass);

int IsValueTooLong(CDBU* connection, int32_t driverCode);
// 1 for the codes that mean the database or its disk is full: SQLite 13,
// MySQL/MariaDB 1021 and 1114, SQL Server 1101, 1105 and 9002.
int IsDiskFullCode(int32_t backEnd, int32_t driverCode);
int32_t ClassifyDBFailure(CDBU* connection);
int IsRetryableFailureClass(int32_t failureClass);

// 50 to 250 ms from the thread's xorshift generator.
uint32_t DBRetryJitterMs();

// Sleep used before a conflict retry (milliseconds); tests may observe it.
typedef void (*DBRetrySleepFunc)(uint32_t milliseconds);
void SetDBRetrySleep(DBRetrySleepFunc sleeper);  // null restores the real sleep

// One insert attempt's inputs.
struct InsertAttemptContext {
    CDBU* connection;
    const char* sql;
    int32_t sqlLength;
    ParamList* params;
    int64_t* newId;
};

void InitInsertAttempt(InsertAttemptContext* attempt, CDBU* connection, const char* sql, int32_t sqlLength,
                       ParamList* params, int64_t* newId);
// One CDBU::Insert; newId cleared before and after a failure; a failure is
// logged as "insert".
int InsertAttempt(InsertAttemptContext* attempt);

// Rows affected or -1 (newId 0 on failure).  A transient conflict is tried once
// more unless noRetry or the thread's noRetry is set; a lost connection never.
int InsertWithRetry(CDBU* connection, const char* sql, int32_t sqlLength, ParamList* params, int64_t* newId,
                    int32_t* failureClass, int32_t noRetry);

// Rows affected or the failed result; *retried = the class that was retried.
int UpdateWithRetry(CDBU* connection, const char* sql, int32_t sqlLength, ParamList* params, int32_t mode,
                    int32_t* failureClass, int32_t* retried);
// One DELETE with the update's policy (a transient conflict repeated unless
// the thread's noRetry is set, a lost connection repeated at once), logged as
// "delete": rows removed or the failed result; *retried = the class repeated.
int DeleteWithRetry(CDBU* connection, const char* sql, int32_t sqlLength, ParamList* params, int32_t* retried);
// DeleteWithRetry, except that a repeat after a lost connection that finds no
// row counts as one row removed (the first attempt removed it).
int DeleteRowOnce(CDBU* connection, const char* sql, ParamList* params);
int UpdateWithRetryCString(CDBU* connection, const char* sql, ParamList* params, int32_t mode, int32_t* failureClass,
                           int32_t* retried);
