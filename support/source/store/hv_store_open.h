// hv_store_open.h - a store opened from the configuration record. This is the
// one place that turns the [dbinfo] settings into a connected store: the run
// sequence uses it for the main store, and every background worker for its own.
// A worker's store belongs to the worker's thread: OpenWorkerStore opens it at
// the start of the thread, connecting again every 30 s until the database
// answers or a stop is requested, and loads the configuration cache with the
// caller's stop test. CloseWorkerStore ends it with the thread.
#pragma once

#include <stdint.h>

#include "db/hv_dbu.h"

class SupportStore;
struct SearchService;
struct ServiceConfig;

// The configuration's database settings for its dbtype: dbpath (SQLite) or
// dbaddr (MySQL/MariaDB, SQL Server), dbport, dbuser, dbpass, dbname and the
// 29 s connect time limit. The texts point into the record.
DBSettings DatabaseSettingsFromConfig(const ServiceConfig* config);

// The configuration key ("dbaddr", "dbuser", "dbpass", "dbname") of the first
// database setting too long for the connection's field, or null when they fit.
const char* FindOverlongDatabaseSetting(const ServiceConfig* config);

// Connects the store's connection with the configuration's settings (the
// connection keeps them for its reconnects).  0 connected, -1 failed (also
// when the store has no connection or a setting is too long), 1 for a type
// other than 1, 2 or 3 (nothing is attempted).
int ConnectStoreFromConfig(SupportStore* store, const ServiceConfig* config);

// Pause between a worker's connection attempts.
#define HV_WORKER_CONNECT_RETRY_MS 30000u

// How the opener learns of a stop request: requested answers at once, wait
// waits up to ms for one; both non-zero when a stop was requested.
struct StoreStopCheck {
    void* context;
    int (*requested)(void* context);
    int (*wait)(void* context, uint32_t ms);
};

enum WorkerStoreResult {
    kWorkerStoreReady = 0,       // connected (and the cache loaded when asked)
    kWorkerStoreStopped = 1,     // a stop was requested; the store is closed
    kWorkerStoreLoadFailed = 2,  // a configuration table failed; the store is closed
};

// Opens the store for the configured dbtype and connects with its settings,
// repeating every retryMs (HV_WORKER_CONNECT_RETRY_MS in the service) until it
// connects or a stop is requested; then, when loadCache is set, loads the
// configuration cache with the same stop test.  search (may be none) becomes
// the store's search-service pointer.
int OpenWorkerStore(const StoreStopCheck* stop, const ServiceConfig* config, SupportStore* store, int loadCache,
                    SearchService* search, uint32_t retryMs);

// Closes the connection and frees the cache.
void CloseWorkerStore(SupportStore* store);
