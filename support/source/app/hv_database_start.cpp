// hv_database_start.cpp - the real database start steps over the main store:
// connection, schema pass, legacy outgoing-mail move and configuration cache.
#include "app/hv_database_start.h"

#include "core/hv_service_config.h"
#include "mail/hv_smtp_migration.h"
#include "workers/hv_worker_store.h"

namespace {

MainDatabase* Db(void* context)
{
    return static_cast<MainDatabase*>(context);
}

int ConnectStep(void* context, ServiceConfig* config)
{
    return ConnectStoreFromConfig(&Db(context)->store, config);
}

int CreateSchemaStep(void* context, int* created, int* errors)
{
    int32_t tablesCreated = 0, failures = 0;
    int result = Db(context)->store.CreateSchema(&tablesCreated, &failures);
    // Any table made in this pass means the database is being set up for the
    // first time (or was emptied), which is what the start's lines report.
    *created = tablesCreated > 0 ? 1 : 0;
    *errors = failures;
    return result;
}

void MigrateMailStep(void* context, ServiceConfig* config)
{
    MigrateSmtpSettingsToDefaultDept(&Db(context)->store, config);
}

int LoadConfigurationStep(void* context)
{
    return Db(context)->store.LoadConfiguration();
}

void DisconnectStep(void* context)
{
    CDBU* connection = Db(context)->store.connection;
    if (connection) connection->Disconnect();
}

}  // namespace

int OpenMainStore(MainDatabase* db, ServiceConfig* config)
{
    db->config = config;
    db->store.Open(static_cast<int32_t>(config->dbtype));
    db->storeOpen = 1;
    ApplyDatabaseSettings(&db->store, config);
    return ConnectStoreFromConfig(&db->store, config);
}

DatabaseStartSteps MainDatabaseSteps(MainDatabase* db)
{
    DatabaseStartSteps steps = {
        db, ConnectStep, CreateSchemaStep, MigrateMailStep, LoadConfigurationStep, DisconnectStep};
    return steps;
}

void CloseMainStore(MainDatabase* db)
{
    if (!db->storeOpen) return;
    db->store.searchService = nullptr;
    db->store.Close();
    db->storeOpen = 0;
}
