// hv_run_sequence.h - RunService, the one place where the service's parts are
// created, started, kept running and stopped. The service shell calls it on the
// main thread in both modes; it returns when the service has stopped.
//
// Start order: page resources, form key, configuration (restored from ".bak"
// when missing), log, database, knowledge and search, custom web files, web
// server and handlers, workers; then the wait for the stop request; then the
// workers, web server, search indexes and database are stopped in that order.
#pragma once

#include <stdint.h>

struct NamedEvent;
class ServiceLog;
class SupportStore;
struct ServiceConfig;

enum RunMode {
    kRunConsole = 0,
    kRunService = 1,
};

// Results: 0 after an orderly stop (also a stop requested while the database
// start was retried); 1 when the database could not be opened after 3 attempts
// (an automatic restart may help); 2 when the start was refused and a restart
// would not help (missing resources, unreadable configuration or sealing key,
// unsupported database type, web interface not started). The console run exits
// 1 for any non-zero result; a service run exits with the result itself.
// stopEvent is the named stop event in console mode, none in service mode.
int RunService(int mode, NamedEvent* stopEvent);

// Connects the main store for its back-end type: 0 connected, -1 failed, 1 for
// a type other than 1, 2 or 3 (nothing is connected).
int OpenMainDatabase(SupportStore* store, ServiceConfig* config);

struct SlowStepLogger {
    ServiceLog* log;
    int mode;
};
// Logs "Stop: the %s took %lu ms to finish its current step" at NOTE when 1,000
// ms or more passed since startTick (32-bit tick arithmetic).
void LogSlowStopStep(SlowStepLogger* logger, const char* step, uint32_t startTick);
// Milliseconds of a monotonic clock, wrapping at 32 bits.
uint32_t RunTickCount(void);

// The database start: up to 3 attempts, retryWaitMs apart, each connecting,
// creating or checking the schema, moving the legacy outgoing-mail settings
// and loading the configuration tables. The steps are a seam: the run uses
// MainDatabaseSteps (hv_database_start.h) over its main store; tests may
// script them.
struct DatabaseStartSteps {
    void* context;
    int (*connect)(void* context, ServiceConfig* config);  // 0 connected, 1 unsupported type, else failed
    // 0 success; *created: tables were created; *errors: failed steps.
    int (*createSchema)(void* context, int* created, int* errors);
    void (*migrateMail)(void* context, ServiceConfig* config);
    int (*loadConfiguration)(void* context);  // 0 loaded
    void (*disconnect)(void* context);
};

enum DatabaseStartOutcome {
    kDatabaseOpened = 0,
    kDatabaseStopDuringWait = 1,
    kDatabaseStopOnLastAttempt = 2,
    kDatabaseUnsupportedType = 3,
    kDatabaseFailed = 4,
};
// Runs the attempts and logs each line through the installed service log.
// firstConnect is the result of the connect made before the service reported
// itself running (attempt 1 uses it). stopEvent may be none (service mode:
// wake-up calls end the waits). *firstTimeIncomplete and *errorCount describe a
// failed first-time initialisation.
int RunDatabaseStart(const DatabaseStartSteps* steps, ServiceConfig* config, NamedEvent* stopEvent,
                     uint32_t retryWaitMs, int firstConnect, int* firstTimeIncomplete, int* errorCount);
