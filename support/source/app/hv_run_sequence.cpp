// hv_run_sequence.cpp - RunService: start, wait and stop of the whole service.
//
// Every log line goes through the run's ServiceLog (dropped while logging is
// off); lines said to be printed go to standard output; in service mode some
// failures also go to the system log. The database steps run over the main
// store (hv_database_start.h).
#include "app/hv_run_sequence.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "agent/hv_agent_workspace.h"
#include "agent/hv_ai_passage_source.h"
#include "agent/hv_signin_audit.h"
#include "app/hv_database_start.h"
#include "app/hv_lost_database.h"
#include "app/hv_service_status.h"
#include "core/hv_config_file.h"
#include "core/hv_data_folder.h"
#include "core/hv_key_heap.h"
#include "core/hv_knowledge_folder.h"
#include "core/hv_log.h"
#include "core/hv_scrub_table.h"
#include "core/hv_sealing.h"
#include "core/hv_service_config.h"
#include "crashrpt/include/hv_crash_reporting.h"
#include "mail/hv_smtp_migration.h"
#include "outbound/hv_http_post.h"
#include "outbound/hv_outbound_tls.h"
#include "platform/hv_clock.h"
#include "platform/hv_malloc_tuning.h"
#include "platform/hv_named_objects.h"
#include "platform/hv_syslog.h"
#include "platform/hv_wakeup.h"
#include "portal/hv_custom_web_folder.h"
#include "portal/hv_portal_controller.h"
#include "search/hv_search_service.h"
#include "search/hv_search_start.h"
#include "store/hv_database_claim.h"
#include "store/hv_incomplete_writes.h"
#include "store/hv_store_open.h"
#include "web/hv_api_routes.h"
#include "web/hv_form_guard.h"
#include "web/hv_page_controllers.h"
#include "web/hv_self_signed_cert.h"
#include "web/hv_web_resources.h"
#include "web/hv_web_server.h"
#include "web/hv_web_settings.h"
#include "workers/hv_mail_worker.h"
#include "workers/hv_worker_supervisor.h"

namespace {

const uint32_t kDatabaseRetryWaitMs = 5000;
// The main thread wakes this often to write the sign-in audit summary of a
// window that has ended, though no further failed sign-in came.
const uint32_t kMainWaitMs = 10000;

const char kFormKeyText[] =
    "The public request form's anti-spam signing key could not be generated (system random number "
    "generator failure). Every submission to the public request form will be refused until this service "
    "is restarted. The agent workspace, the email channel and the REST API are unaffected.";

void LogLine(int level, const char* text)
{
    ServiceLog* log = GetInstalledServiceLog();
    if (log) log->Write(text, level);
}

void Print(const char* text)
{
    fputs(text, stdout);
    fflush(stdout);
}

int ArmedThreadStarter(pthread_t* thread, void* (*entry)(void*), void* arg)
{
    return StartArmedThread(thread, nullptr, entry, arg);
}

// The objects of one run, destroyed in reverse order of creation.
struct RunObjects {
    WebServer web;
    SearchService search;
    WorkerSupervisor mailWorker, socialWorker, webhookWorker, slaWorker, notifyWorker, progressWorker;
    std::unique_ptr<CWGUIModelViewControllerHV_Solver> agentController;
    std::unique_ptr<CWGUIModelViewControllerHV_Index> portalController;
    DatabaseClaim claim;  // held from the start-up repair until the database closes
};

// A line in the log's own form on standard error: where a start says why it
// fails when it has no log file (yet).
void PrintLogLine(int level, const char* text)
{
    char prefix[HV_LOG_PREFIX_SIZE];
    FormatLogPrefix(prefix, level);
    fprintf(stderr, "%s%s\n", prefix, text);
    fflush(stderr);
}

void PrintError(const char* text)
{
    fputs(text, stderr);
    fflush(stderr);
}

// The log's writer for a run whose log file could not be opened.
void WriteLogToStandardError(const char* text, int level, int mode, void*)
{
    if (mode == 1)
        PrintLogLine(level, text);
    else
        PrintError(text);
}

// Ends a start refused before the log is open: a FAIL line on standard error,
// and in service mode the system log with the stopped state reported. Always 2.
int RefuseStart(int mode, const char* line)
{
    PrintLogLine(kLogFail, line);
    if (mode == kRunService) {
        WriteServiceEventLog(line);
        ReportServiceStopped();
    }
    return 2;
}

// The same once the log is open: the line on the console and in the log.
int RefuseStartAfterLogOpened(int mode, const char* line)
{
    Print(line);
    Print("\n");
    LogLine(kLogFail, line);
    if (mode == kRunService) {
        WriteServiceEventLog(line);
        ReportServiceStopped();
    }
    return 2;
}

// 0 when the embedded page resources are there; 2 (and the stopped state)
// when the program file is incomplete.
int LoadPageResources(int mode)
{
    if (LoadWebResources() == 0) return 0;
    Print("FATAL: this helvnd is missing embedded web resources and cannot serve any page.\n");
    Print("       The program file is incomplete or damaged and must be reinstalled. Not starting.\n");
    if (mode == kRunService) {
        WriteServiceEventLog(
            "Helvane Support Service stopped: helvnd is missing embedded web resources and cannot serve any page "
            "- the program file is incomplete or damaged. Repair or reinstall Helvane (run its installer "
            "again), then start the service again. systemd does not restart the service after this stop.");
        ReportServiceStopped();
    }
    return 2;
}

// A missing form key refuses public submissions but does not stop the start.
void MakeFormKey(int mode)
{
    if (InitFormGuardKey()) return;
    Print("WARNING: the request form's anti-spam key could not be generated (CSPRNG failure).\n");
    Print("         Public request submissions will be refused until the service is restarted.\n");
    if (mode == kRunService) WriteServiceEventLog(kFormKeyText);
}

// The data folder with logs/ and certs/, and the sealing key, before any
// secret is opened. 0 ready, 2 when the data folder cannot be determined or
// the sealing key cannot be loaded.
int PrepareDataFolderAndSealKey(int mode, char data[HV_DATA_FOLDER_SIZE])
{
    if (size_t length = OverlongDataFolderVariable()) {
        // Another folder in its place would be a new, empty installation.
        char line[320];
        snprintf(line, sizeof line,
                 "Helvane Support Service stopped: HELVN_APPDATA is %d bytes long (limit %d), so the data folder it "
                 "names cannot be used, and no other folder is used in its place. Shorten it or remove it, then "
                 "start the service again.",
                 (int)length, HV_DATA_FOLDER_LIMIT);
        return RefuseStart(mode, line);
    }
    GetDataFolder(data);
    char failed[HV_DATA_FOLDER_SIZE + 16];
    char line[2 * HV_DATA_FOLDER_SIZE + 200];
    if (CreateDataFolderTreeAt(data, failed, sizeof failed) != 0) {
        // Name the folder that failed: the data folder may exist while logs/ cannot be made.
        int err = errno;
        snprintf(line, sizeof line, "WARNING: the data folder %s could not be created (error %d: %s)\n",
                 failed[0] ? failed : "(none)", err, strerror(err));
        PrintError(line);
    } else if (faccessat(AT_FDCWD, data, W_OK | X_OK, AT_EACCESS) != 0) {
        // A read-only folder otherwise ends the start with its reasons in a log it cannot write.
        int err = errno;
        snprintf(line, sizeof line,
                 "WARNING: the data folder %s cannot be written (error %d: %s) - the configuration, the log, the "
                 "SQLite database and the search index cannot be kept there\n",
                 data, err, strerror(err));
        PrintError(line);
    }
    MakeDataFolderPrivate(data);
    char keyMessage[256] = {0};
    if (LoadSealKeyForDataFolder(data, keyMessage, sizeof keyMessage) == 0) return 0;
    snprintf(line, sizeof line, "Helvane Support Service stopped: %s", keyMessage);
    return RefuseStart(mode, line);
}

// Reads helvnd.cnf (restored from its ".bak" when missing) into the record.
// 0 loaded or made, 2 when the file exists but cannot be read.
int LoadConfiguration(int mode, const char* data, ServiceConfig* config)
{
    char cnfPath[HV_DATA_FOLDER_SIZE + 16];
    snprintf(cnfPath, sizeof cnfPath, "%s/helvnd.cnf", data);
    RestoreConfigFromBackup(cnfPath);
    config->cnfpath.Assign(cnfPath, (int32_t)strlen(cnfPath));
    SetConfigCertificateMaker(CreateSelfSignedCertificate);
    int loaded = LoadConfigFile(config);
    if (const char* damage = DescribeConfigDamage(loaded)) {
        // Nothing is rewritten: the file and its ".bak" stay as they are.
        char line[HV_DATA_FOLDER_SIZE + 240];
        snprintf(line, sizeof line,
                 "Helvane Support Service stopped: its configuration file %s is damaged (%s). It was left "
                 "unchanged; restore it from helvnd.cnf.bak or remove it, then start the service again.",
                 cnfPath, damage);
        return RefuseStart(mode, line);
    }
    if (loaded != HV_CNF_UNREADABLE) return 0;
    char line[HV_DATA_FOLDER_SIZE + 200];
    snprintf(line, sizeof line,
             "Helvane Support Service stopped: its configuration file %s exists but could not be read. It was "
             "left unchanged; fix its permissions or restore it, then start the service again.",
             cnfPath);
    return RefuseStart(mode, line);
}

// The embedded database and the search lock are private to the service's
// account, also when an older version left them readable to others; SQLite
// gives its -wal and -shm files the main file's mode.
void MakeStoreFilesPrivate(const char* data, const ServiceConfig& config)
{
    char path[HV_DATA_FOLDER_SIZE + 64];
    snprintf(path, sizeof path, "%s/%s", data, HV_SEARCH_LOCK_FILE);
    MakeFilePrivate(path);
    if (config.dbtype != 1 || config.dbpath.Length() == 0) return;
    std::string db = config.dbpath.CStr();
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) MakeFilePrivate((db + suffix).c_str());
}

// The opened secrets are scrubbed from any crash report.
void RegisterSecrets(ServiceConfig* config)
{
    RegisterScrubBuffer(config->dbpass.data, config->dbpass.Length());
    RegisterScrubBuffer(config->mailsendpass.data, config->mailsendpass.Length());
    if (config->wwwsslpkeypp.Length() > 0)
        RegisterScrubBuffer(config->wwwsslpkeypp.data, config->wwwsslpkeypp.Length());
}

void UnregisterSecrets(ServiceConfig* config)
{
    // The table must not point into the record once it is released.
    UnregisterScrubBuffer(config->dbpass.data);
    UnregisterScrubBuffer(config->mailsendpass.data);
    UnregisterScrubBuffer(config->wwwsslpkeypp.data);
}

void ApplyOutboundTlsSetting(const ServiceConfig& config)
{
    InitOutboundHttp();  // before any worker thread posts
    SetOutboundTlsVerify(config.outboundtlsverify != 0);
    if (config.outboundtlsverify == 0)
        Print("WARNING: outbound TLS certificate verification is DISABLED (outboundtlsverify = 0)\n");
}

// Opens the log file, installs the log for every part and writes the first
// lines: the start, secrets that could not be opened, the kept copy of a
// hand-written configuration file, crash reporting that
// could not be installed and a missing form key.
void OpenServiceLog(ServiceLog* log, const ServiceConfig& config)
{
    log->file.SetPath(config.logpath.CStr());
    errno = 0;
    int openError = log->file.Open(kLogOpenAppend) == 0 ? 0 : (errno ? errno : ENOENT);
    if (config.logrollison == 1 && config.logrollbytes != 0) log->file.SetRolloverSize(config.logrollbytes);
    log->enabled = config.logison == 1 ? 1 : 0;
    // Without its file the log goes to standard error: a start that fails
    // must still say why.
    if (openError && log->enabled) log->callback = WriteLogToStandardError;
    InstallServiceLog(log);
    SetLogSink(LogNote);
    LogLine(kLogNote, "Initializing Helvane Support Service");
    if (openError && log->enabled) {
        char line[HV_LOG_PATH_MAX + 160];
        snprintf(line, sizeof line,
                 "The log file %s could not be opened (error %d: %s) - the log lines of this run go to standard error",
                 log->file.path, openError, strerror(openError));
        LogLine(kLogWarn, line);
    }
    struct {
        uint32_t unreadable;
        const char* key;
    } secrets[] = {{config.dbpassUnreadable, "dbpass"},
                   {config.wwwsslpkeyppUnreadable, "wwwsslpkeypp"},
                   {config.mailsendpassUnreadable, "mailsendpass"}};
    for (auto& s : secrets) {
        if (!s.unreadable) continue;
        char line[224];
        snprintf(line, sizeof line,
                 "The sealed %s in helvnd.cnf could not be opened (another sealing key?) - it is treated as empty "
                 "and kept unchanged in the file",
                 s.key);
        LogLine(kLogWarn, line);
    }
    // The copy of a hand-written helvnd.cnf that the load kept before it rewrote the file.
    if (config.cnfkeptcount) LogLine(kLogWarn, config.cnfkeptnote.CStr());
    if (CrashReportingStatusText[0]) LogLine(kLogWarn, CrashReportingStatusText);
    if (!KeyHeapReady())
        LogLine(kLogWarn, "Private keys are not kept apart in memory in this run - a crash dump may hold them");
    if (!FormGuardKeyReady()) LogLine(kLogFail, kFormKeyText);
}

// A database setting too long for the connection cannot be used, and cutting it
// would connect with another value: the start stops, naming the setting (never
// its value). 0 when every setting fits, 2 otherwise.
int CheckDatabaseSettings(int mode, const ServiceConfig& config)
{
    const char* key = FindOverlongDatabaseSetting(&config);
    if (!key) return 0;
    const char* what = strcmp(key, "dbaddr") == 0   ? "database server address"
                       : strcmp(key, "dbuser") == 0 ? "database user name"
                       : strcmp(key, "dbpass") == 0 ? "database password"
                                                    : "database name";
    char line[384];
    snprintf(line, sizeof line,
             "Helvane Support Service stopped: the configured %s (%s) is longer than %d bytes, so the service cannot "
             "connect with it. Shorten it on the Database page of General Settings in the Helvane configuration "
             "program, then start the service again.",
             what, key, HV_DB_SETTING_MAX);
    return RefuseStartAfterLogOpened(mode, line);
}

// The run's objects, created empty; nothing runs yet.
std::unique_ptr<RunObjects> CreateRunObjects(MainDatabase* mainDb, ServiceConfig* config)
{
    SetWorkerThreadStarter(ArmedThreadStarter);
    std::unique_ptr<RunObjects> run(new RunObjects);
    run->web.Init();
    InitSearchService(&run->search);
    InitMailWorker(&run->mailWorker);
    InitAgentProgressWorker(&run->progressWorker);
    run->agentController.reset(
        new CWGUIModelViewControllerHV_Solver(&mainDb->store, config, config->solvseslimit, config->solvtimeout));
    run->portalController.reset(
        new CWGUIModelViewControllerHV_Index(&mainDb->store, config, config->askseslimit, config->asktimeout));
    return run;
}

// Logs why the database start ended without an open database; the run's
// result: 0 for a stop request, 1 after the failed attempts, 2 for an
// unsupported type.
int ReportDatabaseStartOutcome(int mode, int outcome, const ServiceConfig& config, int firstTimeIncomplete,
                               int errorCount)
{
    switch (outcome) {
    case kDatabaseStopDuringWait:
        LogLine(kLogNote, "Stop requested while waiting to repeat the database startup step - the service stops");
        return 0;
    case kDatabaseStopOnLastAttempt:
        LogLine(kLogNote, "Stop requested during the last database startup attempt (attempt 3 of 3 failed) - the "
                          "service stops");
        return 0;
    case kDatabaseUnsupportedType: {
        char line[448];
        snprintf(line, sizeof line,
                 "Unsupported database type in the configuration (dbtype = %lu; 1 = SQLite, 2 = MySQL or MariaDB, 3 = "
                 "Microsoft SQL Server) - the service stops without retrying. Choose the database on the Database "
                 "page of General Settings in the Helvane configuration program, then start the service again",
                 (unsigned long)config.dbtype);
        LogLine(kLogFail, line);
        if (mode == kRunService) {
            char text[512];
            snprintf(text, sizeof text,
                     "Helvane Support Service stopped: its configuration names a database type this version does "
                     "not support (dbtype = %lu in helvnd.cnf; 1 = SQLite, 2 = MySQL or MariaDB, 3 = Microsoft SQL "
                     "Server). Choose the database on the Database page of General Settings in the Helvane "
                     "configuration program and save, then start the service again. systemd does not restart the "
                     "service after this stop.",
                     (unsigned long)config.dbtype);
            WriteServiceEventLog(text);
        }
        return 2;
    }
    case kDatabaseFailed:
        LogLine(kLogFail, "Database startup failed after 3 attempts - the service stops (exit code 1)");
        if (firstTimeIncomplete) {
            char line[192];
            if (errorCount > 0)
                snprintf(line, sizeof line,
                         "Database first-time initialization did not complete (%d error(s)) - the service stops; fix "
                         "the database connection and start it again",
                         errorCount);
            else
                snprintf(line, sizeof line,
                         "Database first-time initialization did not complete - the service stops; fix the database "
                         "connection and start it again");
            LogLine(kLogFail, line);
        }
        if (mode == kRunService)
            WriteServiceEventLog(
                firstTimeIncomplete
                    ? "Helvane Support Service stopped: it could not open its database and load its configuration "
                      "after 3 attempts, 5 seconds apart, and the database's first-time initialization did not "
                      "complete. Check the database settings in the Helvane configuration program and that the "
                      "database server is reachable, then start the service again - the initialization completes "
                      "at the next successful start. helvnd.log has the details."
                    : "Helvane Support Service stopped: it could not open its database and load its configuration "
                      "after 3 attempts, 5 seconds apart. Check the database settings in the Helvane configuration "
                      "program and that the database server is reachable, then start the service again. helvnd.log "
                      "has the details.");
        return 1;
    default: return 0;
    }
}

// The run's stop request as the index checks of the start ask for it: a
// signal or control, or the console run's named stop event.
std::atomic<NamedEvent*> g_runStopEvent{nullptr};

int RunStopRequested(void)
{
    NamedEvent* event = g_runStopEvent.load();
    return (ServiceStopRequested() || (event && IsNamedEventSet(event))) ? 1 : 0;
}

// Lets the start's index checks see the run's stop request while the run lasts.
struct IndexCheckStopWatch {
    explicit IndexCheckStopWatch(NamedEvent* event)
    {
        g_runStopEvent.store(event);
        SetIndexCheckStopTest(RunStopRequested);
    }
    ~IndexCheckStopWatch()
    {
        SetIndexCheckStopTest(nullptr);
        g_runStopEvent.store(nullptr);
    }
};

// 1 when the start goes on; 0 when a stop was asked for while the indexes
// were opened (a check of the index files can take minutes): the run then
// stops before anyone is served.
int PrepareSearchAndFolders(RunObjects& run, SupportStore* store)
{
    char message[HV_FOLDER_MESSAGE_SIZE];
    int knowledge = PrepareKnowledgeFolder(message);
    LogLine(knowledge == 0 ? kLogNote : kLogWarn, message);

    uint32_t t0 = RunTickCount();
    StartSearchService(&run.search, store);
    store->searchService = &run.search;
    store->indexerWakeEvent = &run.search.indexerWake;
    if (RunStopRequested()) {
        char line[160];
        snprintf(line, sizeof line,
                 "Stop requested while the search indexes were opened (%d ms) - the service stops before its web "
                 "interface starts",
                 (int)(RunTickCount() - t0));
        LogLine(kLogNote, line);
        return 0;
    }
    int tickets = run.search.ticketIndexState.load(), kb = run.search.kbIndexState.load();
    if (tickets && kb)
        LogLine(kLogNote, "Search index ready");
    else if (tickets)
        LogLine(kLogWarn,
                "Search index partly available - ticket search works, the knowledge-base index is unavailable");
    else if (kb)
        LogLine(kLogWarn,
                "Search index partly available - knowledge-base search works, the ticket index is unavailable");
    else
        LogLine(kLogWarn, "Search index unavailable - continuing without full-text search");
    char line[64];
    snprintf(line, sizeof line, "Search index opened in %d ms", (int)(RunTickCount() - t0));
    LogLine(kLogNote, line);

    int state = run.search.knowledgeFileIndexState.load();
    if ((state == kKnowledgeIndexReady || state == kKnowledgeIndexFilling) && !GetKnowledgeFolderState()->available)
        LogLine(kLogWarn, "Knowledge-file index off for this run - the knowledge sources folder is not available; AI "
                          "drafts get no document passages");
    else if (state == kKnowledgeIndexReady)
        LogLine(kLogNote, "Knowledge-file index ready");
    else if (state == kKnowledgeIndexFilling)
        LogLine(kLogNote,
                "Knowledge-file index opened - it is filled from the knowledge sources folder in the background");
    else
        LogLine(kLogWarn, "Knowledge-file index unavailable - AI drafts get no document passages");

    int custom = PrepareCustomWebFolder(message);
    LogLine(custom == 0 ? kLogNote : kLogWarn, message);
    return 1;
}

// Starts the web server from the configuration, publishes the live-status
// section and routes the pages to their controllers. 1 when it runs.
int StartWebInterface(RunObjects& run, ServiceConfig& config, ServiceLog* log)
{
    // The pages are routed before the listeners open, so that the first
    // request after the start finds them.
    run.web.RegisterHandler("/agent", DispatchToController, run.agentController.get());
    run.web.RegisterHandler("/api/v1", HandleApiRequest, run.portalController.get());
    run.web.RegisterHandler("/", DispatchToController, run.portalController.get());
    if (StartWebServerFromConfig(&run.web, &config, log) != 0) return 0;
    uint32_t port = config.httpsisen == 1 ? config.httpsport : 0;
    if (PublishStatusSection(port, 1) != 0) {
        LogLine(kLogWarn, "Cluster live-status section could not be published - the cluster health probe will "
                          "use its configured/default port");
    } else {
        char line[128];
        snprintf(line, sizeof line, "Cluster live-status section published (HTTPS port %u)", port);
        LogLine(kLogNote, line);
    }
    return 1;
}

void StartWorkers(RunObjects& run, ServiceConfig& config)
{
    struct Line {
        const char *ok, *failed;
    };
    auto report = [](int result, const Line& l) {
        if (result == 0)
            LogLine(kLogNote, l.ok);
        else
            LogLine(kLogWarn, l.failed);
    };
    report(StartMailWorker(&run.mailWorker, &config, &run.search),
           {"Email ingestion thread started",
            "Email ingestion thread failed to start - continuing without email ingestion"});
    if (run.search.ticketIndexState.load() || run.search.kbIndexState.load() ||
        run.search.knowledgeFileIndexState.load() != kKnowledgeIndexUnavailable)
        report(StartSearchIndexer(&run.search, &config),
               {"Search indexer thread started",
                "Search indexer thread failed to start - new messages are indexed at the next start"});
    report(StartSocialWorker(&run.socialWorker, &config, &run.search),
           {"Social ingestion thread started",
            "Social ingestion thread failed to start - continuing without social ingestion"});
    report(StartWebhookWorker(&run.webhookWorker, &config),
           {"Webhook delivery thread started",
            "Webhook delivery thread failed to start - continuing without webhook delivery"});
    report(StartSlaWorker(&run.slaWorker, &config),
           {"SLA tracking thread started", "SLA tracking thread failed to start - continuing without SLA tracking"});
    report(StartNotifyWorker(&run.notifyWorker, &config),
           {"Agent notification thread started",
            "Agent notification thread failed to start - continuing without agent notifications"});
    report(StartAgentProgressWorker(&run.progressWorker, &config),
           {"Agent progress thread started",
            "Agent progress thread failed to start - continuing without agent progress tracking"});
}

// The start-up repair, when this service is the only one on its database: a
// second service started on it must not take the first one's writes in
// progress for what a crash left. Skipped, it runs again at the next start.
void SettleIncompleteWrites(RunObjects& run, MainDatabase* mainDb, const ServiceConfig& config)
{
    const DatabaseClaimResult claim = ClaimDatabase(&config, &run.claim);
    // Held or not, the claim is looked at for the rest of the run.
    if (claim != kClaimNotAvailable) WatchDatabaseClaim(&run.claim);
    if (claim == kClaimTakenByOther) {
        LogLine(kLogWarn, "Another running Helvane Support Service uses this database - the repair of writes cut "
                          "short by a crash was skipped (one database serves one running service); it runs at the "
                          "next start");
        return;
    }
    if (claim == kClaimUnknown) {
        LogLine(kLogWarn, "Could not tell whether another Helvane Support Service uses this database - the repair of "
                          "writes cut short by a crash was skipped; it runs at the next start");
        return;
    }
    RepairIncompleteWrites(&mainDb->store);
}

// An SQLite file with a second name (hard link) is refused before it is
// opened: SQLite keeps its write-ahead log under the name it opened the file
// by, so a service reaching the file by another name would write a second
// log beside the first one's, and the file is damaged. 0 go on, 2 refused.
int RefuseLinkedDatabaseFile(int mode, const ServiceConfig& config)
{
    const uint64_t links = DatabaseFileLinkCount(&config);
    if (links <= 1) return 0;
    char line[HV_DATA_FOLDER_SIZE + 640];
    snprintf(line, sizeof line,
             "Helvane Support Service stopped: its SQLite database file %s has %llu names (hard links). SQLite keeps "
             "the write-ahead log of a database under the name it was opened by, so a service that opens the file "
             "by another name writes a second log, and the database is damaged. It was left unopened; remove the "
             "other names (a symbolic link may stand for a second path), then start the service again.",
             config.dbpath.CStr(), static_cast<unsigned long long>(links));
    return RefuseStartAfterLogOpened(mode, line);
}

// With the database open: search, folders, web interface and workers. 1 when
// the web interface runs; a web interface that could not start is reported
// (0); -1 when a stop was asked for before it started.
int StartServingParts(int mode, RunObjects& run, MainDatabase* mainDb, ServiceConfig& config, ServiceLog* log)
{
    // What a crash cut short is settled before anyone can see or index it.
    SettleIncompleteWrites(run, mainDb, config);
    if (!PrepareSearchAndFolders(run, &mainDb->store)) return -1;
    int webStarted = StartWebInterface(run, config, log);
    StartWorkers(run, config);
    WipeKeyPassphraseSecret(&config);
    if (webStarted) {
        LogLine(kLogNote, "Successfully started Web interface");
        return 1;
    }
    LogLine(kLogFail, "Failed to start web interface");
    if (mode == kRunService)
        WriteServiceEventLog(
            "Helvane Support Service stopped: its web interface could not start. Usually another program "
            "already uses the HTTP or HTTPS port, or the HTTPS certificate could not be loaded; helvnd.log has "
            "the reason. Fix it, then start the service again - systemd does not restart the service after this "
            "stop.");
    return 0;
}

// The run's wait for a stop request. Meanwhile the sign-in audit summary of
// a window that has ended is written, and the database claim is looked at
// at least once a minute (a restart or a KILL of its session ends it).
void WaitForStopKeepingTheClaim(NamedEvent* stopEvent, DatabaseClaim* claim)
{
    const uint64_t claimCheckMs = DatabaseClaimCheckIntervalMs();
    uint64_t nextClaimCheck = MillisecondClock() + claimCheckMs;
    for (;;) {
        const uint64_t now = MillisecondClock();
        const uint64_t untilCheck = nextClaimCheck > now ? nextClaimCheck - now : 0;
        if (WaitForStopRequest(stopEvent, untilCheck < kMainWaitMs ? static_cast<uint32_t>(untilCheck) : kMainWaitMs))
            return;
        WriteDueSignInSummary(SignInSecondsNow());
        if (MillisecondClock() >= nextClaimCheck) {
            KeepDatabaseClaim(claim);
            nextClaimCheck = MillisecondClock() + claimCheckMs;
        }
    }
}

// Stop-pending report after a stop step (service mode only).
void StopStepDone(int mode)
{
    if (mode == kRunService) ReportStopPending();
}

void RequestWorkersStop(RunObjects& run)
{
    RequestMailWorkerStop(&run.mailWorker);
    RequestSocialWorkerStop(&run.socialWorker);
    RequestWorkerStop(&run.webhookWorker);
    RequestWorkerStop(&run.slaWorker);
    RequestWorkerStop(&run.notifyWorker);
    RequestWorkerStop(&run.progressWorker);
}

// Joins the workers in start order, each with its slow-step line.
void JoinWorkers(RunObjects& run, SlowStepLogger* slow)
{
    struct WorkerStop {
        WorkerSupervisor* record;
        void (*stop)(WorkerSupervisor*);
        const char* step;
    } workers[] = {
        {&run.mailWorker, StopMailWorker, "email ingestion thread"},
        {&run.socialWorker, StopSocialWorker, "social ingestion thread"},
        {&run.webhookWorker, StopWorker, "webhook delivery thread"},
        {&run.slaWorker, StopWorker, "SLA tracking thread"},
        {&run.notifyWorker, StopWorker, "agent notification thread"},
        {&run.progressWorker, StopWorker, "agent progress thread"},
    };
    for (const WorkerStop& w : workers) {
        uint32_t start = RunTickCount();
        w.stop(w.record);
        LogSlowStopStep(slow, w.step, start);
        StopStepDone(slow->mode);
    }
}

// Asks every worker and the search indexer to stop and waits for them.
void StopBackgroundWork(RunObjects& run, SlowStepLogger* slow)
{
    uint32_t start = RunTickCount();
    RequestWorkersStop(run);
    StopSearchIndexer(&run.search);
    LogSlowStopStep(slow, "search indexer", start);
    StopStepDone(slow->mode);
    JoinWorkers(run, slow);
}

void StopWebInterface(RunObjects& run, SlowStepLogger* slow, uint32_t stopRequestTick)
{
    char line[160];
    snprintf(line, sizeof line, "Stop: every background worker stopped %lu ms after the stop request",
             (unsigned long)(RunTickCount() - stopRequestTick));
    LogLine(kLogNote, line);
    uint32_t start = RunTickCount();
    run.web.Stop();
    LogSlowStopStep(slow, "web interface", start);
    StopStepDone(slow->mode);
}

void CloseSearchAndDatabase(RunObjects& run, MainDatabase* mainDb, const DatabaseStartSteps* db, SlowStepLogger* slow)
{
    uint32_t start = RunTickCount();
    ShutdownSearchIndexes(&run.search, &mainDb->store);
    LogSlowStopStep(slow, "search index shutdown", start);
    StopStepDone(slow->mode);
    db->disconnect(db->context);
}

void CloseServiceLog(ServiceLog* log)
{
    SetLogSink(nullptr);
    InstallServiceLog(nullptr);
    log->Write("Helvane Support Service stopped", kLogNote);
    log->Close();
}

void ReportFinalState(int mode, int outcome)
{
    if (mode != kRunService) return;
    if (outcome == kDatabaseFailed)
        ReportServiceStoppedWithExitCodes(1066, 1);
    else
        ReportServiceStopped();
}

// Reverse order of creation.
void DestroyRunObjects(std::unique_ptr<RunObjects> run)
{
    run->portalController.reset();
    run->agentController.reset();
    DestroyWorker(&run->progressWorker);
    DestroyWorker(&run->notifyWorker);
    DestroyWorker(&run->slaWorker);
    DestroyWorker(&run->webhookWorker);
    DestroySocialWorker(&run->socialWorker);
    DestroyMailWorker(&run->mailWorker);
    DestroySearchService(&run->search);
    run->web.Release();
    run.reset();
    SetWorkerThreadStarter(nullptr);
}

}  // namespace

uint32_t RunTickCount(void)
{
    return (uint32_t)MillisecondClock();
}

void LogSlowStopStep(SlowStepLogger* logger, const char* step, uint32_t startTick)
{
    uint32_t elapsed = RunTickCount() - startTick;
    if (elapsed < 1000 || !logger || !logger->log) return;
    char line[160];
    snprintf(line, sizeof line, "Stop: the %s took %lu ms to finish its current step", step, (unsigned long)elapsed);
    logger->log->Write(line, kLogNote);
}

// Closes the console run's stop event on every way out of the run.
struct OwnedStopEvent {
    NamedEvent* event = nullptr;
    ~OwnedStopEvent() { CloseNamedEvent(event); }
};

int RunService(int mode)
{
    OwnedStopEvent ownedStop;
    // Before any thread starts: requests keep their freed memory warm (hv_malloc_tuning.h).
    TuneMallocForService();
    if (LoadPageResources(mode) != 0) return 2;
    MakeFormKey(mode);
    char data[HV_DATA_FOLDER_SIZE];
    if (PrepareDataFolderAndSealKey(mode, data) != 0) return 2;

    ServiceLog log;
    ServiceConfig config;
    config.Init();
    if (LoadConfiguration(mode, data, &config) != 0) {
        config.Release();
        return 2;
    }
    MakeStoreFilesPrivate(data, config);
    RegisterSecrets(&config);
    ApplyOutboundTlsSetting(config);
    OpenServiceLog(&log, config);
    if (CheckDatabaseSettings(mode, config) != 0) {
        CloseServiceLog(&log);
        UnregisterSecrets(&config);
        config.Release();
        return 2;
    }
    if (mode == kRunConsole) ownedStop.event = CreateNamedStopEvent();
    NamedEvent* stopEvent = ownedStop.event;
    IndexCheckStopWatch checkStop(stopEvent);

    if (RefuseLostDatabase(mode == kRunService, config, nullptr) != 0) {
        if (mode == kRunService) ReportServiceStoppedWithExitCodes(1066, 1);
        CloseServiceLog(&log);
        UnregisterSecrets(&config);
        config.Release();
        return 1;
    }
    if (RefuseLinkedDatabaseFile(mode, config) != 0) {
        CloseServiceLog(&log);
        UnregisterSecrets(&config);
        config.Release();
        return 2;
    }
    // The first connection is made before the service reports itself running.
    MainDatabase mainDb;
    int firstConnect = OpenMainStore(&mainDb, &config);
    DatabaseStartSteps mainSteps = MainDatabaseSteps(&mainDb);
    const DatabaseStartSteps* db = &mainSteps;
    std::unique_ptr<RunObjects> run = CreateRunObjects(&mainDb, &config);
    InstallAgentWorkspace(mode == kRunConsole);
    InstallGroundingPassageSearch();
    InstallPortal(mode == kRunConsole);
    if (mode == kRunService) ReportServiceRunning();

    int firstTimeIncomplete = 0, errorCount = 0;
    int outcome =
        RunDatabaseStart(db, &config, stopEvent, kDatabaseRetryWaitMs, firstConnect, &firstTimeIncomplete, &errorCount);
    int result = ReportDatabaseStartOutcome(mode, outcome, config, firstTimeIncomplete, errorCount);
    int dbOpened = outcome == kDatabaseOpened;
    int lost = dbOpened && RefuseLostDatabase(mode == kRunService, config, &mainDb.store) != 0;
    if (lost) result = 1;
    int webStarted = 0;
    if (dbOpened && !lost) {
        int served = StartServingParts(mode, *run, &mainDb, config, &log);
        webStarted = served == 1;
        if (served == 0) result = 2;
    }

    if (dbOpened && webStarted) {
        WaitForStopKeepingTheClaim(stopEvent, &run->claim);
        LogLine(kLogNote, "Helvane Support Service stopping - waiting for the background workers to finish their "
                          "current step");
    }
    uint32_t stopRequestTick = RunTickCount();
    SlowStepLogger slow = {&log, mode};
    StopBackgroundWork(*run, &slow);
    if (webStarted) StopWebInterface(*run, &slow, stopRequestTick);
    run->web.SetLogCallback(nullptr);
    // No reopen looks at the claim any more; it is held until the database closes.
    RemoveDatabaseClaimWatch();
    if (dbOpened) CloseSearchAndDatabase(*run, &mainDb, db, &slow);
    ReleaseDatabaseClaim(&run->claim);
    CloseServiceLog(&log);
    ReportFinalState(mode, outcome);

    DestroyRunObjects(std::move(run));
    CloseMainStore(&mainDb);
    UnregisterSecrets(&config);
    config.Release();
    return result;
}
