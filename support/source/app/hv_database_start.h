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

#include "app/hv_run_sequence.h"
#include "db/hv_support_store.h"

struct ServiceConfig;

struct MainDatabase {
    SupportStore store;  // the store every web request uses
    ServiceConfig* config = nullptr;
    int storeOpen = 0;
};

// Opens the store for dbtype, gives its connection the configured port, user,
// password, database name and the 29 s connect time limit, and connects as
// OpenMainDatabase does: 0 connected, 1 unsupported type (nothing attempted),
// -1 failed.
int OpenMainStore(MainDatabase* db, ServiceConfig* config);

// The run's database steps over an opened main store (context: db).
DatabaseStartSteps MainDatabaseSteps(MainDatabase* db);

// Closes the connection and frees the cache; harmless when never opened.
void CloseMainStore(MainDatabase* db);
