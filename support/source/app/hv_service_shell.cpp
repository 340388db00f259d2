// hv_service_shell.cpp - the service shell on Linux.
//
// Signals are the control requests: the signal handler only writes the
// signal number into a pipe, and a control thread turns it into the stop
// request (the flag that stands for the shell's unnamed stop event, a status
// transition, a wake-up call for the main thread); the status record and its
// reports to systemd are in hv_service_status.cpp. Installing writes a unit
// file and runs systemctl with fixed argument vectors; without systemd the
// registry stand-in value and the named stop event take their place.
#include "app/hv_service_shell.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "app/hv_run_sequence.h"
#include "app/hv_service_status.h"
#include "core/hv_text_convert.h"
#include "platform/hv_child_process.h"
#include "platform/hv_files.h"
#include "platform/hv_named_objects.h"
#include "platform/hv_program_path.h"
#include "platform/hv_registry_file.h"
#include "platform/hv_sd_notify.h"
#include "platform/hv_service_manager.h"
#include "platform/hv_wakeup.h"

#define HV_PROGRAM_PATH_MAX 390

static int g_controlPipe[2] = {-1, -1};
static std::atomic<int> g_controlConsole{1};

static struct sigaction g_previousInt, g_previousTerm;

static void ControlSignalHandler(int signalNumber, siginfo_t* info, void* context)
{
    int saved = errno;
    // A signal the process raised at itself is not a control request: the
    // handler that was there before (crash reporting) decides about it.
    if (info && info->si_pid == getpid() &&
        (info->si_code == SI_USER || info->si_code == SI_TKILL || info->si_code == SI_QUEUE)) {
        const struct sigaction& previous = signalNumber == SIGINT ? g_previousInt : g_previousTerm;
        if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
            previous.sa_sigaction(signalNumber, info, context);
            errno = saved;
            return;
        }
    }
    unsigned char byte = (unsigned char)signalNumber;
    if (g_controlPipe[1] >= 0) {
        ssize_t ignored = write(g_controlPipe[1], &byte, 1);
        (void)ignored;
    }
    errno = saved;
}

// The control thread: the place where control requests run, as the system's
// own threads run the control handlers.
static void ControlThreadBody()
{
    for (;;) {
        unsigned char byte = 0;
        ssize_t n = read(g_controlPipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == 0) return;
        int signalNumber = byte;
        if (!g_controlConsole.load()) {
            ServiceControlStop();
            continue;
        }
        if (ConsoleCtrlHandler(signalNumber) != 0) {
            // The default action ends the process.
            signal(signalNumber, SIG_DFL);
            kill(getpid(), signalNumber);
        }
    }
}

// Installs the signal handlers and starts the control thread for one run.
struct ControlChannel {
    std::thread thread;
    int active = 0;

    explicit ControlChannel(int console)
    {
        InitWakeup();
        g_controlConsole.store(console);
        if (pipe2(g_controlPipe, O_CLOEXEC) != 0) return;
        fcntl(g_controlPipe[1], F_SETFL, O_NONBLOCK);
        thread = std::thread(ControlThreadBody);
        struct sigaction sa {};
        sa.sa_sigaction = ControlSignalHandler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART | SA_SIGINFO;
        sigaction(SIGINT, &sa, &g_previousInt);
        sigaction(SIGTERM, &sa, &g_previousTerm);
        active = 1;
    }
    ~ControlChannel()
    {
        if (!active) return;
        sigaction(SIGINT, &g_previousInt, nullptr);
        sigaction(SIGTERM, &g_previousTerm, nullptr);
        unsigned char stop = 0;
        ssize_t ignored = write(g_controlPipe[1], &stop, 1);
        (void)ignored;
        thread.join();
        close(g_controlPipe[0]);
        close(g_controlPipe[1]);
        g_controlPipe[0] = g_controlPipe[1] = -1;
    }
};

// ---- runs --------------------------------------------------------------------

// 1 when systemd started this process as a service.
static int StartedBySystemd(void)
{
    const char* invocation = getenv("INVOCATION_ID");
    return (SdNotifyAvailable() || (invocation && *invocation)) ? 1 : 0;
}

static int RunConsole(void)
{
    ControlChannel control(1);
    int result = RunService(kRunConsole);
    CloseStatusSection();
    return result != 0 ? 1 : 0;
}

static int ServiceMain(void)
{
    BeginServiceStatusReports();
    ControlChannel control(0);
    UpdateServiceStatus(TransitionStartPending, nullptr, nullptr);
    int result = RunService(kRunService);
    CloseStatusSection();
    // A stop with error codes wants systemd's restart even when the run
    // sequence itself returned 0.
    if (result == 0 && GetServiceStatus().win32ExitCode != 0) result = 1;
    return result;
}

int RunServiceOrConsole(int consoleFlag)
{
    if (consoleFlag || !ServiceManagerPresent()) return RunConsole();
    // Started from a shell without a switch: there is no service manager
    // connection to run under.
    if (!StartedBySystemd()) return 1;
    return ServiceMain();
}

// ---- install and remove ----------------------------------------------------------

// The program path as one quoted ExecStart word. systemd expands '%'
// specifiers in it (so '%' is doubled) but no "$" variables, and refuses an
// executable name with quotes, backslashes or control characters: such a
// path, a path that is not UTF-8 and one that is not absolute cannot be
// written safely and are refused.
static int QuoteExecStart(const char* path, std::string* out)
{
    size_t length = strlen(path);
    if (path[0] != '/' || ValidUtf8PrefixLength((const unsigned char*)path, length) != length) return -1;
    out->assign("\"");
    for (const char* p = path; *p; p++) {
        unsigned char c = (unsigned char)*p;
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\') return -1;
        if (c == '%') out->push_back('%');
        out->push_back((char)c);
    }
    out->push_back('"');
    return 0;
}

static std::string BuildUnitFileText(const char* programPath)
{
    std::string exec;
    if (QuoteExecStart(programPath, &exec) != 0) return std::string();
    return std::string("[Unit]\n"
                       "Description=" HV_SERVICE_DISPLAY_NAME "\n"
                       "\n"
                       "[Service]\n"
                       "Type=notify\n"
                       "ExecStart=") +
           exec +
           "\n"
           "Restart=on-failure\n"
           "RestartSec=60\n"
           "RestartPreventExitStatus=2\n"
           "NoNewPrivileges=yes\n"
           "PrivateTmp=yes\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

// Writes the unit file unless one exists: 0 written, 1 existed, -1 failed.
static int CreateUnitFile(const std::string& text)
{
    std::string finalPath = UnitPath();
    if (CreateFileWhole(finalPath.c_str(), text.data(), text.size(), 0644) == 0) return 0;
    return errno == EEXIST ? 1 : -1;
}

static int InstallSystemdService(int automaticFlag)
{
    std::string folder = UnitFolder();
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(folder.c_str(), W_OK) != 0) return 1;
    char program[HV_PROGRAM_PATH_MAX];
    if (GetProgramPath(program, sizeof program) != 0) return 1;
    std::string text = BuildUnitFileText(program);
    if (text.empty()) return 1;
    struct stat unit;
    if (lstat(UnitPath().c_str(), &unit) == 0) return 0;  // exists: nothing changes
    int created = CreateUnitFile(text);
    if (created == 1) return 0;
    if (created != 0) return 1;
    if (Systemctl("daemon-reload") != 0) return 1;
    if (automaticFlag && Systemctl("enable", HV_SERVICE_UNIT_FILE) != 0) return 1;
    return 0;
}

static int ProgramPathForRegistry(char* out, size_t outSize)
{
    return GetProgramPath(out, outSize);
}

int InstallService(int automaticFlag)
{
    if (ServiceManagerPresent()) return InstallSystemdService(automaticFlag);
    if (!automaticFlag) return 0;
    char program[HV_PROGRAM_PATH_MAX];
    if (ProgramPathForRegistry(program, sizeof program) != 0) return 1;
    return RegistryWriteString(HV_REG_KEY_RUNSERVICES, HV_SERVICE_NAME, program) == 0 ? 0 : 1;
}

static int RemoveSystemdService(void)
{
    struct stat st;
    if (lstat(UnitPath().c_str(), &st) != 0) return 1;
    int active = Systemctl("is-active", "--quiet", HV_SERVICE_UNIT_FILE);
    if (active < 0) return 1;
    if (active == 0) {
        if (Systemctl("stop", "--no-block", HV_SERVICE_UNIT_FILE) != 0) return 1;
        for (int i = 0; i < 100; i++) {
            usleep(100 * 1000);
            if (Systemctl("is-active", "--quiet", HV_SERVICE_UNIT_FILE) != 0) break;
        }
    }
    Systemctl("disable", HV_SERVICE_UNIT_FILE);  // a unit never enabled refuses; that is fine
    if (unlink(UnitPath().c_str()) != 0) return 1;
    return Systemctl("daemon-reload") == 0 ? 0 : 1;
}

int RemoveService(void)
{
    if (ServiceManagerPresent()) return RemoveSystemdService();
    NamedEvent* event = OpenNamedStopEvent();
    if (event) {
        SetNamedEvent(event);
        for (int i = 0; i < 100 && event; i++) {
            usleep(100 * 1000);
            CloseNamedEvent(event);
            event = OpenNamedStopEvent();
        }
        CloseNamedEvent(event);
    }
    return RegistryDeleteValue(HV_REG_KEY_RUNSERVICES, HV_SERVICE_NAME) == 0 ? 0 : 1;
}
