// hv_store_open.cpp - connecting a store from the configuration record, and the
// background workers' own store opening with its 30-second retry.
#include "store/hv_store_open.h"

#include "core/hv_service_config.h"
#include "db/hv_support_store.h"

namespace {

const uint32_t kConnectTimeoutSec = 29;

int32_t LoadStopTest(void* context)
{
    const StoreStopCheck* stop = static_cast<const StoreStopCheck*>(context);
    return stop->requested(stop->context);
}

}  // namespace

void ApplyDatabaseSettings(SupportStore* store, const ServiceConfig* config)
{
    if (!store || !store->connection || !config) return;
    CDBU* db = store->connection;
    db->port = config->dbport;
    CopyServerAddress(db->userName, config->dbuser.CStr());
    CopyServerAddress(db->password, config->dbpass.CStr());
    CopyServerAddress(db->databaseName, config->dbname.CStr());
    db->connectTimeoutSec = kConnectTimeoutSec;
}

int ConnectStoreFromConfig(SupportStore* store, const ServiceConfig* config)
{
    if (!config) return -1;
    switch (config->dbtype) {
    case DBBackEndSQLite: return (store && store->connection) ? store->connection->Connect(config->dbpath.CStr()) : -1;
    case DBBackEndMySQL:
    case DBBackEndMSSQL: return (store && store->connection) ? store->connection->Connect(config->dbaddr.CStr()) : -1;
    default: return 1;
    }
}

int OpenWorkerStore(const StoreStopCheck* stop, const ServiceConfig* config, SupportStore* store, int loadCache,
                    SearchService* search, uint32_t retryMs)
{
    store->Open(static_cast<int32_t>(config->dbtype));
    store->searchService = search;
    ApplyDatabaseSettings(store, config);
    for (;;) {
        if (stop->requested(stop->context)) {
            CloseWorkerStore(store);
            return kWorkerStoreStopped;
        }
        if (ConnectStoreFromConfig(store, config) == 0) break;
        if (stop->wait(stop->context, retryMs)) {
            CloseWorkerStore(store);
            return kWorkerStoreStopped;
        }
    }
    if (!loadCache) return kWorkerStoreReady;
    int32_t loaded = store->LoadConfiguration(LoadStopTest, const_cast<StoreStopCheck*>(stop));
    if (loaded == 0) return kWorkerStoreReady;
    CloseWorkerStore(store);
    return loaded == 2 ? kWorkerStoreStopped : kWorkerStoreLoadFailed;
}

void CloseWorkerStore(SupportStore* store)
{
    if (!store) return;
    store->searchService = nullptr;
    store->Close();
}
