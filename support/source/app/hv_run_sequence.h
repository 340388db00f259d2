// hv_run_sequence.h - RunService, the one place where the service's parts are
// created, started, kept running and stopped. The service shell calls it on the
// main thread in both modes; it returns when the service has stopped.
//
// Start order: page resources, form key, configuration (restored from ".bak"
// when missing), log, a check of the database settings, database, knowledge
// and search, custom web files, web server and handlers, workers; then the wait
// for the stop request; then the workers, web server, search indexes and
// database are stopped in that order.
#pragma once

#include <stdint.h>

struct NamedEvent;
class ServiceLog;

enum RunMode {
    kRunConsole = 0,
    kRunService = 1,
};

// Results: 0 after an orderly stop (also a stop requested while the database
// start was retried); 1 when the database could not be opened after 3 attempts
// (an automatic restart may help); 2 when the start was refused and a restart
// would not help (missing resources, unreadable configuration or sealing key,
// a database setting too long, unsupported database type, web interface not
// started). The console run exits 1 for any non-zero result; a service run
// exits with the result itself.
// A console run makes its named stop event itself, once the checks that
// refuse a start have passed: the control panel takes the event for a run
// that started, so a refused start must never show it.
int RunService(int mode);

struct SlowStepLogger {
    ServiceLog* log;
    int mode;
};
// Logs "Stop: the %s took %lu ms to finish its current step" at NOTE when 1,000
// ms or more passed since startTick (32-bit tick arithmetic).
void LogSlowStopStep(SlowStepLogger* logger, const char* step, uint32_t startTick);
// The low 32 bits of MillisecondClock (the tick of the stop-step lines).
uint32_t RunTickCount(void);
