// store/ - the support store over the database layer: opening a SupportStore
// from the configuration record, and the ticket store's operations by concern
// (tickets, messages, attachments, events, relations).
//
// hv_store_open.cpp - connecting a store from the configuration record, and the
// background workers' own store opening with its 30-second retry.
#include "store/hv_store_open.h"

#include <string.h>

#include "core/hv_service_config.h"
#include "db/hv_support_store.h"

namespace {

// Turns the configuration record into a connected store. OpenWorkerStore opens the store, then
// repeats ConnectStoreFromConfig until it answers 0 or a stop is requested, and last loads the
// configuration cache if asked. Each result other than kWorkerStoreReady has already closed the
// store, so the caller's CloseWorkerStore belongs to the ready case.
const uint32_t kConnectTimeoutSec = 29;

// Adapts the worker's stop check to the callback and context pair that LoadConfiguration takes.
int32_t LoadStopTest(void* context)
{
    const StoreStopCheck* stop = static_cast<const StoreStopCheck*>(context);
    return stop->requested(stop->context);
}

}  // namespace

// config must not be null and must outlive the settings, which borrow its texts.
DBSettings DatabaseSettingsFromConfig(const ServiceConfig* config)
{
    DBSettings settings;
    settings.address = config->dbtype == DBBackEndSQLite ? config->dbpath.CStr() : config->dbaddr.CStr();
    settings.port = config->dbport;
    settings.user = config->dbuser.CStr();
    settings.password = config->dbpass.CStr();
    settings.name = config->dbname.CStr();
    settings.connectTimeoutSec = kConnectTimeoutSec;
    return settings;
}

const char* FindOverlongDatabaseSetting(const ServiceConfig* config)
{
    const char* label = FindOverlongDBSetting((int32_t)config->dbtype, DatabaseSettingsFromConfig(config));
    if (!label) return nullptr;
    if (strcmp(label, "address") == 0) return "dbaddr";
    if (strcmp(label, "user") == 0) return "dbuser";
    if (strcmp(label, "password") == 0) return "dbpass";
    // Any label not matched above is reported as the database name.
    return "dbname";
}

int ConnectStoreFromConfig(SupportStore* store, const ServiceConfig* config)
{
    if (!config) return -1;
    switch (config->dbtype) {
    case DBBackEndSQLite:
    case DBBackEndMySQL:
    case DBBackEndMSSQL:
        return (store && store->connection) ? store->connection->Connect(DatabaseSettingsFromConfig(config)) : -1;
    default: return 1;
    }
}

int OpenWorkerStore(const StoreStopCheck* stop, const ServiceConfig* config, SupportStore* store, int loadCache,
                    SearchService* search, uint32_t retryMs)
{
    store->Open(static_cast<int32_t>(config->dbtype));
    store->searchService = search;
    for (;;) {
        // Tested before each attempt, so a stop requested before the first one means no connection
        // is tried.
        if (stop->requested(stop->context)) {
            CloseWorkerStore(store);
            return kWorkerStoreStopped;
        }
        if (ConnectStoreFromConfig(store, config) == 0) break;
        // A non-zero wait means a stop arrived during the pause; zero means retryMs passed and the
        // loop tries again.
        if (stop->wait(stop->context, retryMs)) {
            CloseWorkerStore(store);
            return kWorkerStoreStopped;
        }
    }
    if (!loadCache) return kWorkerStoreReady;
    // The cast only drops const to fit the callback's void pointer; LoadStopTest restores it.
    int32_t loaded = store->LoadConfiguration(LoadStopTest, const_cast<StoreStopCheck*>(stop));
    if (loaded == 0) return kWorkerStoreReady;
    CloseWorkerStore(store);
    // 2 is the loader's answer for a stop; other non-zero answers count as a failed load.
    return loaded == 2 ? kWorkerStoreStopped : kWorkerStoreLoadFailed;
}

void CloseWorkerStore(SupportStore* store)
{
    if (!store) return;
    // Cleared before Close, so the store lets go of the search service without freeing it.
    store->searchService = nullptr;
    store->Close();
}
