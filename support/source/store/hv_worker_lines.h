// hv_worker_lines.h - the lines a background worker's frame writes: one table
// row per worker (restart, connection and configuration line) and where they
// go. Every line goes to standard output; a worker may send them to the
// LogSink as well, or only its restart line and at most once per ten minutes.
#pragma once

#include <stdint.h>

enum WorkerLineLog {
    kWorkerLinesStdout = 0,        // standard output only
    kWorkerLinesAlsoToLog = 1,     // every frame line also to the LogSink
    kWorkerRestartLogLimited = 2,  // the restart line also to the LogSink, at most once per 600,000 ms
};

struct WorkerLines {
    const char* restart;        // "... worker exited unexpectedly; restarting"
    const char* connection;     // "...: could not open its database connection"
    const char* configuration;  // "...: could not load configuration tables"; none when no tables are loaded
    int log;                    // WorkerLineLog
};

#define HV_WORKER_RESTART_LOG_MS 600000u

// Writes text and a line feed to standard output in one write, and, when
// alsoToLog is set, hands text to the LogSink. None writes nothing.
void WriteWorkerLine(const char* text, int alsoToLog);

// The restart line of the table; lastLogTick (0: never) keeps the low 32 bits
// of MillisecondClock of the last restart line that went to the LogSink.
void WriteWorkerRestartLine(const WorkerLines* lines, uint32_t* lastLogTick);
