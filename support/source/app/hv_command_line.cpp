// hv_command_line.cpp - process entry and command line of helvnd. A run of
// the service first claims its data folder (one instance per folder); crash
// reporting is armed before anything else and removed after the action; the
// first argument alone picks the action, and its result is the exit code.
#include "app/hv_command_line.h"

#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/hv_service_shell.h"
#include "core/hv_data_folder.h"
#include "core/hv_key_heap.h"
#include "crashrpt/include/hv_crash_reporting.h"
#include "mail/hv_mail_check.h"
#include "platform/hv_files.h"
#include "platform/hv_instance_lock.h"

// The switch word of the first argument, or none when it is not a switch.
static const char* SwitchWord(int argc, char** argv)
{
    if (argc < 2 || !argv[1]) return nullptr;
    if (argv[1][0] != '-' && argv[1][0] != '/') return nullptr;
    return argv[1] + 1;
}

int ChooseCrashReportingMode(int argc, char** argv)
{
    if (argc < 2) return HV_CRASH_MODE_SERVICE;
    const char* word = SwitchWord(argc, argv);
    if (word && strcasecmp(word, "debug") == 0) return HV_CRASH_MODE_DEBUG;
    return HV_CRASH_MODE_COMMAND;
}

unsigned long ParseCrashTestMode(const char* modeText)
{
    if (!modeText) return 1;
    unsigned long mode = 0;
    for (const char* p = modeText; *p >= '0' && *p <= '9'; p++) {
        mode = mode * 10 + (unsigned long)(*p - '0');
        if (mode > 0xFFFFFFFFul) return 0xFFFFFFFFul;  // far beyond any mode
    }
    return mode;
}

static int CrashTestAction(const char* parameter)
{
    unsigned long mode = ParseCrashTestMode(parameter);
    if (mode != 1 && mode != 2) {
        printf("crashtest: mode must be 1 (this thread) or 2 (a new thread)\n");
        fflush(stdout);
        return 1;
    }
    RunCrashTest(mode == 1 ? "1" : "2");
    return 1;
}

static int InstallAutoAction(const char*)
{
    return InstallService(1);
}
static int InstallManualAction(const char*)
{
    return InstallService(0);
}
static int RemoveAction(const char*)
{
    return RemoveService();
}
static int ConsoleAction(const char*)
{
    return RunServiceOrConsole(1);
}
static int MailCheckAction(const char* parameter)
{
    return RunMailCheck(parameter);
}

struct SwitchEntry {
    const char* name;
    int (*action)(const char* parameter);
};

// Matched in this order, each as a whole word without regard to case.
static const SwitchEntry kSwitches[] = {
    {"installauto", InstallAutoAction}, {"installman", InstallManualAction},
    {"remove", RemoveAction},           {"console", ConsoleAction},
    {"debug", ConsoleAction},           {"crashtest", CrashTestAction},
    {"mailcheck", MailCheckAction},
};

int DispatchCommandLine(int argc, char** argv)
{
    if (argc < 2) return RunServiceOrConsole(0);
    const char* word = SwitchWord(argc, argv);
    if (!word) return 0;
    const char* parameter = argc >= 3 ? argv[2] : nullptr;
    for (const SwitchEntry& entry : kSwitches) {
        if (strcasecmp(word, entry.name) == 0) return entry.action(parameter);
    }
    return 1;
}

// 1 when the first argument runs the service (none, console, debug).
static int RunsService(int argc, char** argv)
{
    if (argc < 2) return 1;
    const char* word = SwitchWord(argc, argv);
    return word && (strcasecmp(word, "console") == 0 || strcasecmp(word, "debug") == 0);
}

// Only a run and the crash self-test make the crash-report queue; other
// commands use it when it is there.
static int CreatesReportQueue(int argc, char** argv)
{
    const char* word = SwitchWord(argc, argv);
    return RunsService(argc, argv) || (word && strcasecmp(word, "crashtest") == 0);
}

// Takes the data folder's instance lock before the run touches anything. 0
// when this process may run (*fd holds the lock, or -1 when the folder allows
// none), 1 when another instance runs on the folder (said in one line).
static int ClaimDataFolder(int* fd)
{
    *fd = -1;
    char data[HV_DATA_FOLDER_SIZE];
    GetDataFolder(data);
    if (!data[0]) return 0;
    CreateFolderPath(data, 0750);  // a failure is reported by the run itself
    char path[HV_DATA_FOLDER_SIZE + 32];
    snprintf(path, sizeof path, "%s/%s", data, HV_INSTANCE_LOCK_FILE);
    if (TakeInstanceLock(path, fd) != 1) return 0;
    printf("Helvane Support Service is already running on the data folder %s - this instance stops\n", data);
    fflush(stdout);
    return 1;
}

int ProgramMain(int argc, char** argv)
{
    int lockFd = -1;
    // A run the data folder variable will refuse touches no folder: the one
    // in its place would get a lock file and a report queue.
    const int refusesFolder = RunsService(argc, argv) && OverlongDataFolderVariable() != 0;
    if (RunsService(argc, argv) && !refusesFolder) {
        // What the service creates (database, logs, keys) is private to its account.
        umask(077);
        if (ClaimDataFolder(&lockFd) != 0) return 1;
        InitKeyHeap();  // before any key is read
    }
    int mode = ChooseCrashReportingMode(argc, argv);
    if (!refusesFolder && CreatesReportQueue(argc, argv))
        InstallCrashReporting(mode);
    else if (!refusesFolder)
        InstallCrashReportingIfQueueExists(mode);
    int result = DispatchCommandLine(argc, argv);
    UninstallCrashReporting();
    if (lockFd >= 0) close(lockFd);
    return result;
}
