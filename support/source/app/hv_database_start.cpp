// hv_database_start.cpp - the database start's attempts, and the real steps
// over the main store: connection, schema pass, legacy outgoing-mail move and
// configuration cache.
#include "app/hv_database_start.h"

#include <stdio.h>

#include "core/hv_log.h"
#include "core/hv_service_config.h"
#include "db/hv_sqlite_backend.h"
#include "mail/hv_smtp_migration.h"
#include "platform/hv_wakeup.h"
#include "store/hv_store_open.h"

namespace {

// Without an installed service log the line is dropped, so the start's result never depends on
// logging.
void LogLine(int level, const char* text)
{
    ServiceLog* log = GetInstalledServiceLog();
    if (log) log->Write(text, level);
}

// A FAIL line of the start with the reason the steps give for it.
void LogStepFailure(const DatabaseStartSteps* steps, const char* text)
{
    // The reason stays empty when the steps have no describeFailure, and the line then ends after
    // its fixed text.
    char reason[160] = "";
    if (steps->describeFailure) steps->describeFailure(steps->context, reason, sizeof reason);
    char line[256];
    snprintf(line, sizeof line, "%s%s", text, reason);
    LogLine(kLogFail, line);
}

// The cast holds because MainDatabaseSteps puts a MainDatabase pointer into context; these step
// functions must not be given any other context.
MainDatabase* Db(void* context)
{
    return static_cast<MainDatabase*>(context);
}

// A step's failure line names its own failure, not one left by an earlier step.
void ForgetLastFailure(void* context)
{
    CDBU* connection = Db(context)->store.connection;
    if (connection) connection->SetLastErrorOnly(0, "");
}

int ConnectStep(void* context, ServiceConfig* config)
{
    ForgetLastFailure(context);
    return ConnectStoreFromConfig(&Db(context)->store, config);
}

int CreateSchemaStep(void* context, int* created, int* errors)
{
    ForgetLastFailure(context);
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
    // This step has no result, so the start goes on to load the configuration whatever happens
    // here.
    MigrateSmtpSettingsToDefaultDept(&Db(context)->store, config);
}

int LoadConfigurationStep(void* context)
{
    ForgetLastFailure(context);
    return Db(context)->store.LoadConfiguration();
}

// SQLite's generic text of its result code (a driver's message may quote the
// statement or the schema); the other back ends' codes alone.
void DescribeFailureStep(void* context, char* out, size_t size)
{
    // Emptied first, so a missing connection, a code of 0 or below, or another back end type gives
    // no reason at all. With MySQL and code 1045 the caller's text gains " (MySQL or MariaDB error
    // 1045)".
    out[0] = 0;
    const CDBU* connection = Db(context)->store.connection;
    const int32_t code = connection ? connection->lastErrorCode : 0;
    if (code <= 0) return;
    switch (connection->GetBackEndType()) {
    case DBBackEndSQLite: snprintf(out, size, ": %s (SQLite result code %d)", GenericText_sqlite(code), code); break;
    case DBBackEndMySQL: snprintf(out, size, " (MySQL or MariaDB error %d)", code); break;
    case DBBackEndMSSQL: snprintf(out, size, " (SQL Server error %d)", code); break;
    default: break;
    }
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
    // Set before the connect is tried, so that CloseMainStore also closes a store whose connection
    // failed.
    db->storeOpen = 1;
    return ConnectStoreFromConfig(&db->store, config);
}

// The steps keep the db pointer and own nothing, so db must outlive them.
DatabaseStartSteps MainDatabaseSteps(MainDatabase* db)
{
    DatabaseStartSteps steps = {
        db, ConnectStep, CreateSchemaStep, MigrateMailStep, LoadConfigurationStep, DisconnectStep, DescribeFailureStep};
    return steps;
}

void CloseMainStore(MainDatabase* db)
{
    // The flag makes a second call, or one without an earlier OpenMainStore, do nothing.
    if (!db->storeOpen) return;
    db->store.searchService = nullptr;
    db->store.Close();
    db->storeOpen = 0;
}

// Each attempt judges a connection made earlier: attempt 1 uses firstConnect, attempts 2 and 3 the
// connect at the end of the attempt before. With firstConnect -1, attempt 1 only logs the failure,
// waits and connects; attempt 2 is the first to reach the schema. Three attempts therefore mean at
// most two waits and two new connects. Only kDatabaseOpened leaves the connection open.
int RunDatabaseStart(const DatabaseStartSteps* steps, ServiceConfig* config, NamedEvent* stopEvent,
                     uint32_t retryWaitMs, int firstConnect, int* firstTimeIncomplete, int* errorCount)
{
    *firstTimeIncomplete = 0;
    *errorCount = 0;
    int connected = firstConnect == 0;
    int unsupported = firstConnect == 1;
    int outcome = kDatabaseFailed;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (connected) {
            LogLine(kLogNote, "Successfully accessed support server database");
            int created = 0, errors = 0;
            if (steps->createSchema(steps->context, &created, &errors) != 0) {
                if (created) {
                    LogStepFailure(steps, "Failed to initialize support server database");
                    *errorCount = errors;
                    *firstTimeIncomplete = 1;
                } else {
                    // The two outputs are left alone here, so an incomplete first-time setup seen
                    // in an earlier attempt is still reported if this is the last one.
                    LogStepFailure(steps, "Support server database check failed");
                }
            } else {
                *firstTimeIncomplete = 0;
                *errorCount = 0;
                LogLine(kLogNote,
                        created ? "Initialized support server database" : "Support server database check succeeded");
                steps->migrateMail(steps->context, config);
                if (steps->loadConfiguration(steps->context) == 0) {
                    LogLine(kLogNote, "Successfully loaded configuration from support server database");
                    return kDatabaseOpened;
                }
                LogStepFailure(steps, "Failed to load configuration from support server database");
            }
        } else if (unsupported) {
            // An unsupported type ends the start at once, since retrying with the same
            // configuration cannot change it; there is no connection to drop.
            return kDatabaseUnsupportedType;
        } else {
            LogStepFailure(steps, "Failed to access support server database");
        }
        if (attempt < 3) {
            char line[96];
            snprintf(line, sizeof line, "Database startup step failed (attempt %d of 3) - retrying in 5 s", attempt);
            LogLine(kLogWarn, line);
            if (WaitForStopRequest(stopEvent, retryWaitMs)) {
                outcome = kDatabaseStopDuringWait;
                break;
            }
            // A schema or configuration failure leaves the connection up, so it is dropped first
            // and the retry starts with a new one.
            if (connected) steps->disconnect(steps->context);
            int r = steps->connect(steps->context, config);
            connected = r == 0;
            unsupported = r == 1;
        } else {
            // After the last attempt nothing is waited for; the zero wait only tells a requested
            // stop from a plain failure.
            outcome = WaitForStopRequest(stopEvent, 0) ? kDatabaseStopOnLastAttempt : kDatabaseFailed;
        }
    }
    // Reached after a stop during the wait or a failed third attempt, either of which may still
    // hold a connection.
    if (connected) steps->disconnect(steps->context);
    return outcome;
}
