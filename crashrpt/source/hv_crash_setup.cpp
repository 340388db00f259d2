// hv_crash_setup.cpp - the service's crash-reporting set-up: the install
// record, the delivery mode chosen from how the program was started, the
// report queue's upkeep before the handler goes in, the arming of threads, and
// the crash self-test of the command line.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <string>

#include "core/hv_data_folder.h"
#include "core/hv_scrub_table.h"
#include "crashrpt/include/hv_crash_handler.h"
#include "crashrpt/include/hv_crash_queue.h"
#include "crashrpt/include/hv_crash_reporting.h"

// Sets up crash reporting for the process and tracks which threads are armed. An install call
// fills a record, prepares the report folder, installs the handler, sets the installed flag and
// then arms the calling thread. Threads made through StartArmedThread are armed before their body
// runs and disarmed when it ends. Both steps check the installed flag and a per-thread count, so
// they do nothing before an install or after an uninstall. The self-test crashes on purpose, on
// the calling thread or on a new armed one.
char CrashReportingStatusText[256];

namespace {
std::atomic<int> CrashReportingInstalled{0};
// Counts nested arming on this thread. The handler is called only when the count leaves 0 or
// returns to it: after two arms and one disarm it is 1 and the thread is still armed.
thread_local int ThreadArmCount = 0;

// The maker's report addresses: carried to the sender, which stores reports
// locally; nothing is sent to them from this installation.
const char kReportMailbox[] = "crashreports@helvane.example";
const char kReportEndpoint[] = "https://crashreports.helvane.example/submit";
}  // namespace

// Command mode only stores. Service mode does so when the variable's first character is 1 (10
// counts too; 0, empty or unset does not), and debug mode ignores the variable. storeOnly may be
// null.
uint32_t ChooseCrashInstallFlags(int mode, const char* storeOnlyEnv, int* storeOnly)
{
    // Every handler but the new-failure hook and the SIGINT hook: a failed
    // allocation is not a crash, and neither is Ctrl+C.
    const uint32_t handlerSet = 0x1BEF;
    int store =
        mode == HV_CRASH_MODE_COMMAND || (mode == HV_CRASH_MODE_SERVICE && storeOnlyEnv && storeOnlyEnv[0] == '1');
    if (storeOnly) *storeOnly = store;
    if (store) return handlerSet | CR_INST_UNATTENDED | CR_INST_DONT_SEND_REPORT | CR_INST_STORE_ZIP_ARCHIVES;
    if (mode == HV_CRASH_MODE_DEBUG) return handlerSet | CR_INST_DELIVER_QUEUED;
    return handlerSet | CR_INST_UNATTENDED | CR_INST_DELIVER_QUEUED;
}

static int InstallCrashReportingIn(int mode, int createQueue);

int InstallCrashReporting(int mode)
{
    return InstallCrashReportingIn(mode, 1);
}

int InstallCrashReportingIfQueueExists(int mode)
{
    return InstallCrashReportingIn(mode, 0);
}

// 1 when path/Logs is a folder (links are not followed).
static int ReportQueueExists(const std::string& reportFolder)
{
    struct stat st;
    return !reportFolder.empty() && lstat(reportFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           lstat((reportFolder + "/Logs").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

static int InstallCrashReportingIn(int mode, int createQueue)
{
    CrashInstallInfo info;
    // Fields not set below stay zero, so reportFolder stays null when no base folder is found.
    memset(&info, 0, sizeof info);
    info.recordSize = sizeof info;
    info.appName = "Helvane Support";
    info.appVersion = "2.45";
    info.mailTo = kReportMailbox;
    info.endpointUrl = kReportEndpoint;
    info.priorities[0] = 3;
    info.priorities[1] = 2;
    info.priorities[2] = 1;
    info.senderIcon = "helvngui, 0";

    int storeOnly = 0;
    info.flags = ChooseCrashInstallFlags(mode, getenv("HELVN_CRASHRPT_STOREONLY"), &storeOnly);

    char dataFolder[HV_DATA_FOLDER_SIZE + 8];
    GetDataFolder(dataFolder);
    std::string base = dataFolder;
    if (base.empty()) base = ModuleFolder();
    std::string reportFolder = base.empty() ? std::string() : base + "/crashreports";
    if (!createQueue && !ReportQueueExists(reportFolder)) return -1;
    if (!reportFolder.empty()) {
        info.reportFolder = reportFolder.c_str();
        // This upkeep runs before the install, so it happens even when the install then fails.
        // Adopting comes first, so whatever it leaves in the folder is there when the cleanup
        // counts the reports.
        AdoptWerDumps(reportFolder.c_str());
        CleanCrashReportFolder(reportFolder.c_str());
        if (!storeOnly)
            ThrottleCrashDelivery(reportFolder.c_str(),
                                  mode == HV_CRASH_MODE_DEBUG ? HV_THROTTLE_DELIVER_NOW : HV_THROTTLE_NORMAL);
    }

    if (CrashHandlerInstall(&info) != 0) {
        char message[200];
        GetCrashErrorMessage(message, sizeof message);
        if (!message[0]) snprintf(message, sizeof message, "%s", "unknown error");
        std::string line = std::string("crash reporting is NOT active: ") + message +
                           " (report directory: " + (reportFolder.empty() ? std::string("<none>") : reportFolder) + ")";
        snprintf(CrashReportingStatusText, sizeof CrashReportingStatusText, "%s", line.c_str());
        printf("%s\n", CrashReportingStatusText);
        fflush(stdout);
        return -1;
    }
    // Must be set before the arming below, which returns at once while the flag is not 1.
    CrashReportingInstalled.store(1);
    CrashHandlerSetCallback(ScrubSecretsOnCrash, nullptr);
    ArmCrashHandlerForThread();
    return 0;
}

void UninstallCrashReporting(void)
{
    int expected = 1;
    // Only the caller that turns 1 into 0 goes on, so two racing calls cannot both delete the
    // handler. Clearing the flag first also makes arm and disarm calls that start during the
    // teardown return at once.
    if (!CrashReportingInstalled.compare_exchange_strong(expected, 0)) return;
    SetCrashErrorMessage("Success.");
    CCrashHandler* handler = CurrentCrashHandler.load();
    if (!handler || !handler->IsInitialized()) {
        SetCrashErrorMessage("Crash handler wasn't preiviously installed for this process.");
        return;
    }
    if (handler->DisarmThread() != 0) return;
    if (handler->Destroy() != 0) return;
    delete handler;
    ClearCrashErrorMessages();
}

void ArmCrashHandlerForThread(void)
{
    if (CrashReportingInstalled.load() != 1) return;
    if (ThreadArmCount > 0) {
        ++ThreadArmCount;
        return;
    }
    // A failed arm leaves the count at 0, so the next call on this thread tries again.
    if (CrashHandlerArmThread() == 0) ThreadArmCount = 1;
}

static void DisarmCrashHandlerForThread(void)
{
    if (CrashReportingInstalled.load() != 1 || ThreadArmCount <= 0) return;
    if (--ThreadArmCount > 0) return;
    SetCrashErrorMessage("Success.");
    CCrashHandler* handler = CurrentCrashHandler.load();
    if (!handler) {
        SetCrashErrorMessage("Crash handler wasn't previously installed for current thread.");
        return;
    }
    if (handler->DisarmThread() == 0) RemoveCrashErrorMessage();
}

void CrashHandlerThreadCallback(void*, uint32_t reason, void*)
{
    if (reason == HV_THREAD_ATTACH)
        ArmCrashHandlerForThread();
    else if (reason == HV_THREAD_DETACH)
        DisarmCrashHandlerForThread();
}

namespace {
// Lives on the heap because StartArmedThread may return before the new thread has read it. Once
// pthread_create succeeds the thread owns and frees it; if that call fails, the creator does.
struct ArmedStart {
    void* (*body)(void*);
    void* arg;
};
// Disarms when the body ends, also through pthread_exit (which unwinds).
struct ArmedScope {
    ArmedScope() { CrashHandlerThreadCallback(nullptr, HV_THREAD_ATTACH, nullptr); }
    ~ArmedScope() { CrashHandlerThreadCallback(nullptr, HV_THREAD_DETACH, nullptr); }
};
void* ArmedThreadMain(void* param)
{
    // Copied and freed before the body runs, as a body that leaves through pthread_exit would not
    // come back here to free it.
    ArmedStart start = *(ArmedStart*)param;
    free(param);
    ArmedScope scope;
    return start.body(start.arg);
}
}  // namespace

int StartArmedThread(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*), void* arg)
{
    ArmedStart* start = (ArmedStart*)malloc(sizeof(ArmedStart));
    if (!start) return 12;  // ENOMEM
    start->body = body;
    start->arg = arg;
    int rc = pthread_create(thread, attr, ArmedThreadMain, start);
    if (rc != 0) free(start);
    return rc;
}

int CrashReportingActive(void)
{
    return CrashReportingInstalled.load();
}

// ---- crash self-test -----------------------------------------------------

namespace {
// Read at run time so that the compiler cannot see the null and turn the
// store into a trap instruction.
int* volatile g_crashTarget = nullptr;

// Kept out of line and free of sanitizer checks, so that an instrumented build also performs the
// plain store instead of reporting it first.
__attribute__((noinline, no_sanitize("address", "undefined"))) void StoreThroughNull(void)
{
    *g_crashTarget = 42;
}

// Null gives 1. Otherwise the leading digits are read: 2x gives 2, while an empty text or one
// starting with a letter gives 0, which RunCrashTest refuses. The early return keeps a long run of
// digits from overflowing.
unsigned long ParseMode(const char* text)
{
    if (!text) return 1;
    unsigned long value = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (unsigned long)(*p - '0');
        if (value > 1000000) return value;  // far beyond any mode
    }
    return value;
}
}  // namespace

void* CrashTestThread(void*)
{
    StoreThroughNull();
    return nullptr;
}

// Success is the crash itself, so every path that returns gives 1.
int RunCrashTest(const char* modeText)
{
    unsigned long mode = ParseMode(modeText);
    if (mode != 1 && mode != 2) {
        printf("crashtest: mode must be 1 (this thread) or 2 (a new thread)\n");
        fflush(stdout);
        return 1;
    }
    // The sentinel is kept masked in the program so that the only plain copy is
    // the heap block the scrub overwrites.
    static const unsigned char maskedSentinel[] = {0x10, 0x0f, 0x08, 0x10, 0x12, 0x77, 0x16, 0x14, 0x10,
                                                   0x00, 0x15, 0x0f, 0x77, 0x0f, 0x00, 0x10, 0x0f, 0x14,
                                                   0x18, 0x77, 0x6e, 0x28, 0x63, 0x2c, 0x6f, 0x23};
    const unsigned char mask = 0x5A;
    static const char control[] = "HELVN-CONTROL-UNSCRUBBED-9b";
    char* registered = (char*)malloc(sizeof maskedSentinel + 1);
    char* unregistered = (char*)malloc(sizeof control);
    if (!registered || !unregistered) return 1;
    // The volatile stores keep the compiler from replacing the loop with a copy of the unmasked
    // text, which would put a plain copy in the program.
    for (size_t i = 0; i < sizeof maskedSentinel; ++i)
        ((volatile char*)registered)[i] = (char)(maskedSentinel[i] ^ mask);
    registered[sizeof maskedSentinel] = 0;
    RegisterScrubBuffer(registered, (int)sizeof maskedSentinel);
    // The control is not registered, so it can be compared with the sentinel after a crash.
    // Neither block is freed, as both must still exist at the moment of the crash.
    memcpy(unregistered, control, sizeof control);
    printf("crashtest: registered sentinel at %p, unregistered control at %p\n", (void*)registered,
           (void*)unregistered);
    if (mode == 2) {
        printf("crashtest: crashing on a NEW thread (armed only by the thread-start wrapper)...\n");
        fflush(stdout);
        pthread_t thread;
        if (StartArmedThread(&thread, nullptr, CrashTestThread, nullptr) != 0) {
            printf("crashtest: FAILED to create the thread\n");
            fflush(stdout);
            return 1;
        }
        pthread_join(thread, nullptr);
        printf("crashtest: the thread returned WITHOUT crashing - no handler fired\n");
        fflush(stdout);
        return 1;
    }
    printf("crashtest: crashing on the main thread...\n");
    // Flushed because buffered output would be lost when the process dies.
    fflush(stdout);
    StoreThroughNull();
    return 1;
}
