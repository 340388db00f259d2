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

#include <memory>

#include "app/hv_database_start.h"
#include "app/hv_service_shell.h"
#include "core/hv_config_file.h"
#include "core/hv_data_folder.h"
#include "core/hv_knowledge_folder.h"
#include "core/hv_log.h"
#include "core/hv_scrub_table.h"
#include "core/hv_sealing.h"
#include "core/hv_service_config.h"
#include "core/hv_text_buffer.h"
#include "crashrpt/include/hv_crash_reporting.h"
#include "mail/hv_smtp_migration.h"
#include "platform/hv_named_objects.h"
#include "platform/hv_syslog.h"
#include "platform/hv_wakeup.h"
#include "portal/hv_custom_web_folder.h"
#include "search/hv_search_service.h"
#include "web/hv_form_guard.h"
#include "web/hv_outbound_tls.h"
#include "web/hv_page_controllers.h"
#include "web/hv_self_signed_cert.h"
#include "web/hv_web_resources.h"
#include "web/hv_web_server.h"
#include "workers/hv_mail_worker.h"
#include "workers/hv_worker_store.h"
#include "workers/hv_worker_supervisor.h"

namespace {

const uint32_t kDatabaseRetryWaitMs = 5000;
const uint32_t kMainWaitMs = 60000;
const int kHttpsPathLimit = 390;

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

int TextLength(const TextBuffer& t)
{
    return t.Length();
}

// Copies the ".bak" file to path without replacing anything (mode 0600).
void RestoreConfigFromBackup(const char* path)
{
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISDIR(st.st_mode)) return;
    char bak[HV_DATA_FOLDER_SIZE + 32];
    snprintf(bak, sizeof bak, "%s.bak", path);
    if (stat(bak, &st) != 0 || S_ISDIR(st.st_mode)) return;
    int in = open(bak, O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    int out = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return;
    }
    char buf[8192];
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0 || write(out, buf, (size_t)n) != n) {
            ok = false;
            break;
        }
    }
    if (ok && fsync(out) != 0) ok = false;
    close(out);
    close(in);
    if (!ok) unlink(path);  // a half copy must not pass for the configuration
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
};

void UnregisterSecrets(ServiceConfig* config)
{
    // The table must not point into the record once it is released.
    UnregisterScrubBuffer(config->dbpass.data);
    UnregisterScrubBuffer(config->mailsendpass.data);
    UnregisterScrubBuffer(config->wwwsslpkeypp.data);
}

// Steps 17.1 to 17.11: configures and starts the web interface. 1 when it runs.
int StartWebInterface(RunObjects& run, ServiceConfig& config, ServiceLog* log)
{
    WebServer& web = run.web;
    if (config.httpisen == 1) web.AddListeningPort(config.httpaddr.CStr(), (int)config.httpport, 0);
    if (config.httpsisen == 1) web.AddListeningPort(config.httpsaddr.CStr(), (int)config.httpsport, 1);
    web.SetLogCallback(LogAtLevel);
    web.logEnabled = 1;

    int certLength = TextLength(config.wwwsslcert);
    if (web.SetCertificatePath(config.wwwsslcert.CStr()) != 0) {
        char line[160];
        snprintf(line, sizeof line,
                 "the configured sslcertpath is %d bytes long (limit %d) - ignored, HTTPS cannot start\n", certLength,
                 kHttpsPathLimit);
        Print(line);
        WarnHttpsSettingTooLong(log, "certificate file path (wwwsslcert)", certLength, 0);
    }
    int keySet = 0;
    if (CopyLimitedPath(web.keyFile, config.wwwsslpkey.CStr()) != 0)
        WarnHttpsSettingTooLong(log, "private key file path (wwwsslpkey)", TextLength(config.wwwsslpkey), 1);
    else
        keySet = config.wwwsslpkey.Length() > 0;
    if (CopyLimitedPath(web.chainFile, config.wwwsslchain.CStr()) != 0)
        WarnHttpsSettingTooLong(log, "intermediate certificates file path (wwwsslchain)",
                                TextLength(config.wwwsslchain), 1);
    int storeChosen = 0;
    int passSet = config.wwwsslpkeypp.Length() > 0;
    if (config.wwwsslsource == 1 && config.wwwsslstore.Length() > 0) {
        storeChosen = 1;
        if (CopyLimitedPath(web.certStoreSetting, config.wwwsslstore.CStr()) != 0)
            WarnHttpsSettingTooLong(log, "certificate store setting (wwwsslstore)", TextLength(config.wwwsslstore), 1);
    } else if (passSet && web.SetKeyPassphrase(config.wwwsslpkeypp.CStr(), config.wwwsslpkeypp.Length()) != 0) {
        LogLine(kLogWarn, "The configured HTTPS password or passphrase (wwwsslpkeypp) is longer than the web "
                          "server accepts - it is not used");
    }

    if (config.httpsisen == 1) {
        if (config.wwwsslsource == 1 && !storeChosen)
            LogLine(kLogWarn, "HTTPS certificate source: the Windows certificate store is selected but no "
                              "certificate is chosen - the certificate files are used instead");
        TextBuffer line;
        line.Init();
        if (storeChosen) {
            line.AppendCStr("HTTPS certificate source: Windows certificate store ");
            line.AppendCStr(config.wwwsslstore.CStr());
        } else {
            line.AppendCStr("HTTPS certificate source: files (certificate ");
            line.AppendCStr(config.wwwsslcert.CStr());
            if (config.wwwsslpkey.Length() > 0) {
                line.AppendCStr(", key ");
                line.AppendCStr(config.wwwsslpkey.CStr());
            }
            if (config.wwwsslchain.Length() > 0) {
                line.AppendCStr(", chain ");
                line.AppendCStr(config.wwwsslchain.CStr());
            }
            if (passSet) line.AppendCStr(", password set");
            line.AppendCStr(")");
        }
        if (!line.Failed()) LogLine(kLogNote, line.CStr());
        line.Release();
    }

    uint32_t failsBefore = GetLogFailCount();
    int started = web.Start() == 0;
    if (!started && config.httpsisen == 1 && !storeChosen && keySet && GetLogFailCount() != failsBefore) {
        LogLine(kLogWarn, "HTTPS: the certificate did not load with the configured private key file (wwwsslpkey) "
                          "- starting once more without that file, as versions before this one did (the "
                          "certificate file must then hold the key)");
        web.keyFile[0] = 0;
        if (passSet) web.SetKeyPassphrase(config.wwwsslpkeypp.CStr(), config.wwwsslpkeypp.Length());
        started = web.Start() == 0;
        if (started)
            LogLine(kLogWarn, "HTTPS started WITHOUT the configured private key file (wwwsslpkey): the key held in "
                              "the certificate file was used. Clear the private key file in the configuration "
                              "program's HTTPS certificate settings, or point it at this certificate's key - Check "
                              "certificate there shows the problem");
        else
            LogLine(kLogWarn, "HTTPS: starting without the private key file failed too - fix the reason given in "
                              "the first 'HTTPS certificate could not be loaded' line above");
    }

    // The key is loaded (or will not be): the pass phrase is no longer needed.
    WipeKeyPassphraseSecret(&config);
    web.SetKeyPassphrase(nullptr, 0);

    if (config.wwwsescookie == 0)
        LogLine(kLogWarn, "wwwsescookie=0 selected: cookie-free session mode has no browser client in this build "
                          "- agents cannot sign in via a browser. Set wwwsescookie=1 (cookie mode) for browser "
                          "access.");

    if (started) {
        uint32_t port = config.httpsisen == 1 ? config.httpsport : 0;
        if (PublishStatusSection(port, 1) != 0) {
            LogLine(kLogWarn, "Cluster live-status section could not be published - the cluster health probe will "
                              "use its configured/default port");
        } else {
            char line[128];
            snprintf(line, sizeof line, "Cluster live-status section published (HTTPS port %u)", port);
            LogLine(kLogNote, line);
        }
        web.RegisterHandler("/agent", DispatchToController, run.agentController.get());
        web.RegisterHandler("/api/v1", HandleRestApiRequest, run.portalController.get());
        web.RegisterHandler("/", DispatchToController, run.portalController.get());
    }
    return started;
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
    if (run.search.ticketIndexOpen.load() || run.search.kbIndexOpen.load() ||
        run.search.knowledgeFileIndexState.load() != kKnowledgeIndexUnavailable)
        report(StartSearchIndexer(&run.search, &config),
               {"Search indexer thread started",
                "Search indexer thread failed to start - new messages are indexed at the next start"});
    report(StartSocialWorker(&run.socialWorker, &config),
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

void PrepareSearchAndFolders(RunObjects& run, SupportStore* store)
{
    char message[HV_FOLDER_MESSAGE_SIZE];
    int knowledge = PrepareKnowledgeFolder(message);
    LogLine(knowledge == 0 ? kLogNote : kLogWarn, message);

    uint32_t t0 = RunTickCount();
    StartSearchService(&run.search, store);
    store->searchService = &run.search;
    store->indexerWakeEvent = &run.search.indexerWake;
    int tickets = run.search.ticketIndexOpen.load(), kb = run.search.kbIndexOpen.load();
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
}

// Stop-pending report after a stop step (service mode only).
void StopStepDone(int mode)
{
    if (mode == kRunService) ReportStopPending();
}

}  // namespace

uint32_t RunTickCount(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

int OpenMainDatabase(SupportStore* store, ServiceConfig* config)
{
    return ConnectStoreFromConfig(store, config);
}

void WarnHttpsSettingTooLong(ServiceLog* log, const char* what, int length, int print)
{
    char line[224];
    snprintf(line, sizeof line, "The configured HTTPS %s is %d bytes long (limit %d) - it is ignored", what, length,
             kHttpsPathLimit);
    if (print) {
        Print(line);
        Print("\n");
    }
    if (log) log->Write(line, kLogWarn);
}

void LogSlowStopStep(SlowStepLogger* logger, const char* step, uint32_t startTick)
{
    uint32_t elapsed = RunTickCount() - startTick;
    if (elapsed < 1000 || !logger || !logger->log) return;
    char line[160];
    snprintf(line, sizeof line, "Stop: the %s took %lu ms to finish its current step", step, (unsigned long)elapsed);
    logger->log->Write(line, kLogNote);
}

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
                    LogLine(kLogFail, "Failed to initialize support server database");
                    *errorCount = errors;
                    *firstTimeIncomplete = 1;
                } else {
                    LogLine(kLogFail, "Support server database check failed");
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
                LogLine(kLogFail, "Failed to load configuration from support server database");
            }
        } else if (unsupported) {
            return kDatabaseUnsupportedType;
        } else {
            LogLine(kLogFail, "Failed to access support server database");
        }
        if (attempt < 3) {
            char line[96];
            snprintf(line, sizeof line, "Database startup step failed (attempt %d of 3) - retrying in 5 s", attempt);
            LogLine(kLogWarn, line);
            if (WaitForStopRequest(stopEvent, retryWaitMs)) {
                outcome = kDatabaseStopDuringWait;
                break;
            }
            if (connected) steps->disconnect(steps->context);
            int r = steps->connect(steps->context, config);
            connected = r == 0;
            unsupported = r == 1;
        } else {
            outcome = WaitForStopRequest(stopEvent, 0) ? kDatabaseStopOnLastAttempt : kDatabaseFailed;
        }
    }
    if (connected) steps->disconnect(steps->context);
    return outcome;
}

int RunService(int mode, NamedEvent* stopEvent)
{
    // 1. Page resources.
    if (LoadWebResources() != 0) {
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

    // 2. Form key.
    if (!InitFormGuardKey()) {
        Print("WARNING: the request form's anti-spam key could not be generated (CSPRNG failure).\n");
        Print("         Public request submissions will be refused until the service is restarted.\n");
        if (mode == kRunService) WriteServiceEventLog(kFormKeyText);
    }

    // The data folder with logs/ and certs/, and the sealing key, before any secret is opened.
    char data[HV_DATA_FOLDER_SIZE];
    GetDataFolder(data);
    if (CreateDataFolderTree(data) != 0) {
        char line[HV_DATA_FOLDER_SIZE + 96];
        snprintf(line, sizeof line, "WARNING: the data folder %s could not be created (error %d: %s)\n",
                 data[0] ? data : "(none)", errno, strerror(errno));
        Print(line);
    }
    char keyMessage[256] = {0};
    if (LoadSealKeyForDataFolder(data, keyMessage, sizeof keyMessage) != 0) {
        char line[320];
        snprintf(line, sizeof line, "Helvane Support Service stopped: %s", keyMessage);
        Print(line);
        Print("\n");
        if (mode == kRunService) {
            WriteServiceEventLog(line);
            ReportServiceStopped();
        }
        return 2;
    }

    // 3. Log and configuration record.
    ServiceLog log;
    ServiceConfig config;
    config.Init();

    // 4. Configuration file.
    char cnfPath[HV_DATA_FOLDER_SIZE + 16];
    snprintf(cnfPath, sizeof cnfPath, "%s/helvnd.cnf", data);
    RestoreConfigFromBackup(cnfPath);
    config.cnfpath.Assign(cnfPath, (int32_t)strlen(cnfPath));
    SetConfigCertificateMaker(CreateSelfSignedCertificate);
    if (LoadConfigFile(&config) == HV_CNF_UNREADABLE) {
        char line[HV_DATA_FOLDER_SIZE + 200];
        snprintf(line, sizeof line,
                 "Helvane Support Service stopped: its configuration file %s exists but could not be read. It was "
                 "left unchanged; fix its permissions or restore it, then start the service again.",
                 cnfPath);
        Print(line);
        Print("\n");
        if (mode == kRunService) {
            WriteServiceEventLog(line);
            ReportServiceStopped();
        }
        config.Release();
        return 2;
    }

    // 5. The opened secrets are scrubbed from any crash report.
    RegisterScrubBuffer(config.dbpass.data, config.dbpass.Length());
    RegisterScrubBuffer(config.mailsendpass.data, config.mailsendpass.Length());
    if (config.wwwsslpkeypp.Length() > 0) RegisterScrubBuffer(config.wwwsslpkeypp.data, config.wwwsslpkeypp.Length());

    // 6. Outbound TLS verification.
    SetOutboundTlsVerify(config.outboundtlsverify != 0);
    if (config.outboundtlsverify == 0)
        Print("WARNING: outbound TLS certificate verification is DISABLED (outboundtlsverify = 0)\n");

    // 7. Log file.
    log.file.SetPath(config.logpath.CStr());
    log.file.Open(kLogOpenAppend);
    if (config.logrollison == 1 && config.logrollbytes != 0) log.file.SetRolloverSize(config.logrollbytes);
    InstallServiceLog(&log);
    SetLogSink(LogNote);
    log.enabled = config.logison == 1 ? 1 : 0;
    LogLine(kLogNote, "Initializing Helvane Support Service");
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

    // 8. Crash reporting that could not be installed.
    if (CrashReportingStatusText[0]) LogLine(kLogWarn, CrashReportingStatusText);
    // 9. Form key.
    if (!FormGuardKeyReady()) LogLine(kLogFail, kFormKeyText);

    // 10. Main store and its first connection.
    MainDatabase mainDb;
    int firstConnect = OpenMainStore(&mainDb, &config);
    DatabaseStartSteps mainSteps = MainDatabaseSteps(&mainDb);
    const DatabaseStartSteps* db = &mainSteps;

    // 11. The run's objects, created empty.
    SetWorkerThreadStarter(ArmedThreadStarter);
    std::unique_ptr<RunObjects> run(new RunObjects);
    run->web.Init();
    InitSearchService(&run->search);
    InitMailWorker(&run->mailWorker);
    InitAgentProgressWorker(&run->progressWorker);
    run->agentController.reset(
        new CWGUIModelViewControllerHV_Solver(&mainDb.store, &config, config.solvseslimit, config.solvtimeout));
    run->portalController.reset(
        new CWGUIModelViewControllerHV_Index(&mainDb.store, &config, config.askseslimit, config.asktimeout));

    // 12. Running.
    if (mode == kRunService) ReportServiceRunning();

    // 13-14. Database start.
    int firstTimeIncomplete = 0, errorCount = 0;
    int outcome =
        RunDatabaseStart(db, &config, stopEvent, kDatabaseRetryWaitMs, firstConnect, &firstTimeIncomplete, &errorCount);
    int result = 0;
    switch (outcome) {
    case kDatabaseStopDuringWait:
        LogLine(kLogNote, "Stop requested while waiting to repeat the database startup step - the service stops");
        break;
    case kDatabaseStopOnLastAttempt:
        LogLine(kLogNote, "Stop requested during the last database startup attempt (attempt 3 of 3 failed) - the "
                          "service stops");
        break;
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
        result = 2;
        break;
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
        result = 1;
        break;
    default: break;
    }
    int dbOpened = outcome == kDatabaseOpened;

    // 15-19. Search, folders, web interface, workers.
    int webStarted = 0;
    if (dbOpened) {
        PrepareSearchAndFolders(*run, &mainDb.store);
        webStarted = StartWebInterface(*run, config, &log);
        StartWorkers(*run, config);
        WipeKeyPassphraseSecret(&config);
    }

    // 20.
    if (webStarted) {
        LogLine(kLogNote, "Successfully started Web interface");
    } else if (dbOpened) {
        LogLine(kLogFail, "Failed to start web interface");
        if (mode == kRunService)
            WriteServiceEventLog(
                "Helvane Support Service stopped: its web interface could not start. Usually another program "
                "already uses the HTTP or HTTPS port, or the HTTPS certificate could not be loaded; helvnd.log has "
                "the reason. Fix it, then start the service again - systemd does not restart the service after this "
                "stop.");
        result = 2;
    }

    // Waiting.
    if (dbOpened && webStarted) {
        while (!WaitForStopRequest(stopEvent, kMainWaitMs)) {}
    }

    // Stop 1-2.
    if (dbOpened && webStarted)
        LogLine(kLogNote, "Helvane Support Service stopping - waiting for the background workers to finish their "
                          "current step");
    uint32_t t0 = RunTickCount();
    SlowStepLogger slow = {&log, mode};
    uint32_t t1 = RunTickCount();

    // 3. Ask every worker to stop.
    RequestMailWorkerStop(&run->mailWorker);
    RequestSocialWorkerStop(&run->socialWorker);
    RequestWorkerStop(&run->webhookWorker);
    RequestWorkerStop(&run->slaWorker);
    RequestWorkerStop(&run->notifyWorker);
    RequestWorkerStop(&run->progressWorker);

    // 4. Search indexer.
    StopSearchIndexer(&run->search);
    LogSlowStopStep(&slow, "search indexer", t0);
    StopStepDone(mode);

    // 5. Join the workers in start order.
    struct WorkerStop {
        WorkerSupervisor* record;
        void (*stop)(WorkerSupervisor*);
        const char* step;
    } workers[] = {
        {&run->mailWorker, StopMailWorker, "email ingestion thread"},
        {&run->socialWorker, StopSocialWorker, "social ingestion thread"},
        {&run->webhookWorker, StopWorker, "webhook delivery thread"},
        {&run->slaWorker, StopWorker, "SLA tracking thread"},
        {&run->notifyWorker, StopWorker, "agent notification thread"},
        {&run->progressWorker, StopWorker, "agent progress thread"},
    };
    for (const WorkerStop& w : workers) {
        uint32_t start = RunTickCount();
        w.stop(w.record);
        LogSlowStopStep(&slow, w.step, start);
        StopStepDone(mode);
    }

    // 6. Web server.
    if (webStarted) {
        char line[160];
        snprintf(line, sizeof line, "Stop: every background worker stopped %lu ms after the stop request",
                 (unsigned long)(RunTickCount() - t1));
        LogLine(kLogNote, line);
        uint32_t start = RunTickCount();
        run->web.Stop();
        LogSlowStopStep(&slow, "web interface", start);
        StopStepDone(mode);
    }
    // 7.
    run->web.SetLogCallback(nullptr);

    // 8. Search indexes and database.
    if (dbOpened) {
        uint32_t start = RunTickCount();
        ShutdownSearchIndexes(&run->search, &mainDb.store);
        LogSlowStopStep(&slow, "search index shutdown", start);
        StopStepDone(mode);
        db->disconnect(db->context);
    }

    // 9-10. Log sink and log.
    SetLogSink(nullptr);
    InstallServiceLog(nullptr);
    log.Write("Helvane Support Service stopped", kLogNote);
    log.Close();

    // 11. Final state.
    if (mode == kRunService) {
        if (outcome == kDatabaseFailed)
            ReportServiceStoppedWithExitCodes(1066, 1);
        else
            ReportServiceStopped();
    }

    // 12. Reverse order of creation.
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
    CloseMainStore(&mainDb);
    UnregisterSecrets(&config);
    config.Release();
    return result;
}
