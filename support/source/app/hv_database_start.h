// hv_database_start.h - the main store of a run and the database start steps
// the run sequence repeats over it.
//
// The run sequence opens the main store and makes the first connection before
// it reports the service running (OpenMainStore), then hands MainDatabaseSteps
// to its attempt loop: connect again, create or check the schema, move the
// legacy outgoing-mail settings into the default department, load the
// configuration cache, disconnect.  At the end of the run CloseMainStore shuts
// the connection down and frees the cache.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "db/hv_support_store.h"

struct NamedEvent;
struct ServiceConfig;

// The database start: up to 3 attempts, retryWaitMs apart, each connecting,
// creating or checking the schema, moving the legacy outgoing-mail settings
// and loading the configuration tables. The steps are a seam: the run uses
// MainDatabaseSteps below over its main store; tests may
// script them.
struct DatabaseStartSteps {
    void* context;
    int (*connect)(void* context, ServiceConfig* config);  // 0 connected, 1 unsupported type, else failed
    // 0 success; *created: tables were created; *errors: failed steps.
    int (*createSchema)(void* context, int* created, int* errors);
    void (*migrateMail)(void* context, ServiceConfig* config);
    int (*loadConfiguration)(void* context);  // 0 loaded
    void (*disconnect)(void* context);
    // Why the last step failed, for its FAIL line: a fixed text and the
    // driver's code, never the driver's own message ("" when unknown). May be
    // null.
    void (*describeFailure)(void* context, char* out, size_t size);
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

struct MainDatabase {
    SupportStore store;  // the store every web request uses
    ServiceConfig* config = nullptr;
    int storeOpen = 0;
};

// Opens the store for dbtype, gives its connection the configured port, user,
// password, database name and the 29 s connect time limit, and connects as
// ConnectStoreFromConfig does: 0 connected, 1 unsupported type (nothing attempted),
// -1 failed.
int OpenMainStore(MainDatabase* db, ServiceConfig* config);

// The run's database steps over an opened main store (context: db).
DatabaseStartSteps MainDatabaseSteps(MainDatabase* db);

// Closes the connection and frees the cache; harmless when never opened.
void CloseMainStore(MainDatabase* db);
