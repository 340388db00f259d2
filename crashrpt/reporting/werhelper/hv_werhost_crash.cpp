// hv_werhost_crash.cpp - what werhost does when the program is about to die of
// a crash it will not catch: stop its other threads, describe the crash as
// exception information and call werbridge; when werbridge leaves the crash,
// the threads go on and the signal takes its course.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crashrpt/include/hv_crash_types.h"
#include "crashrpt/reporting/werhelper/hv_wer_exception_info.h"
#include "crashrpt/reporting/werhelper/hv_werhost.h"

namespace {

// One line of /proc/<pid>/status as a 64-bit signal mask.
uint64_t StatusMask(pid_t pid, const char* key)
{
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return 0;
    char line[256];
    uint64_t mask = 0;
    size_t keyLength = strlen(key);
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, key, keyLength) == 0 && line[keyLength] == ':') {
            mask = strtoull(line + keyLength + 1, nullptr, 16);
            break;
        }
    }
    fclose(f);
    return mask;
}

struct StoppedThread {
    pid_t tid;
    int resumeSignal;  // a signal that was on its way to the thread when it stopped
    bool groupStop;
};

bool WaitForStop(pid_t tid, StoppedThread* stopped)
{
    // A thread that never reports (a finished leader waiting for the others)
    // does not run either: give up on it after a while.
    for (int i = 0; i < 200; ++i) {
        int status;
        pid_t got = waitpid(tid, &status, WNOHANG | __WALL);
        if (got == tid) {
            if (!WIFSTOPPED(status)) return false;
            int event = status >> 16;
            int sig = WSTOPSIG(status);
            stopped->resumeSignal = event == 0 ? sig : 0;
            stopped->groupStop =
                event == PTRACE_EVENT_STOP && (sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU);
            return true;
        }
        if (got < 0 && errno != EINTR) return false;
        struct timespec pause = {0, 5 * 1000000L};
        nanosleep(&pause, nullptr);
    }
    return false;
}

std::vector<StoppedThread> StopOtherThreads(pid_t program, pid_t crashing)
{
    std::vector<StoppedThread> stopped;
    std::string folder = "/proc/" + std::to_string(program) + "/task";
    DIR* dir = opendir(folder.c_str());
    if (!dir) return stopped;
    std::vector<pid_t> others;
    while (struct dirent* e = readdir(dir)) {
        pid_t tid = (pid_t)atoi(e->d_name);
        if (tid > 0 && tid != crashing) others.push_back(tid);
    }
    closedir(dir);
    for (pid_t tid : others)
        if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0) {
            StoppedThread t = {tid, 0, false};
            if (WaitForStop(tid, &t)) stopped.push_back(t);
        }
    return stopped;
}

void ResumeThreads(const std::vector<StoppedThread>& stopped)
{
    for (const StoppedThread& t : stopped) {
        if (t.groupStop)
            ptrace(PTRACE_LISTEN, t.tid, nullptr, nullptr);
        else
            ptrace(PTRACE_CONT, t.tid, nullptr, (void*)(intptr_t)t.resumeSignal);
    }
}

// Calls werbridge of our own folder; 1 when it claimed the crash.
int CallWerBridge(const WerHost* host, const WerExceptionInformation32& information)
{
    std::string library = host->folder + "/" + HV_WER_LIBRARY_NAME;
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return 0;
    WerEventCallback callback = (WerEventCallback)dlsym(handle, HV_WER_EVENT_CALLBACK);
    int32_t claimed = 0;
    if (callback) callback((void*)(uintptr_t)host->blockAddress, &information, &claimed, nullptr, nullptr, nullptr);
    dlclose(handle);
    return claimed ? 1 : 0;
}

}  // namespace

bool IsUncaughtCrash(pid_t program, const siginfo_t& info)
{
    int sig = info.si_signo;
    if (sig != SIGABRT && sig != SIGSEGV && sig != SIGBUS && sig != SIGILL && sig != SIGFPE && sig != SIGSYS &&
        sig != SIGTRAP)
        return false;
    bool byKernel = info.si_code > 0;
    bool bySelf =
        (info.si_code == SI_USER || info.si_code == SI_TKILL || info.si_code == SI_QUEUE) && info.si_pid == program;
    if (!byKernel && !bySelf) return false;
    uint64_t bit = 1ull << (sig - 1);
    return !(StatusMask(program, "SigCgt") & bit) && !(StatusMask(program, "SigIgn") & bit);
}

uint32_t CrashCodeForSignal(int signal, int code)
{
    switch (signal) {
    case SIGABRT: return HV_CODE_STACK_OVERRUN;  // abort is this platform's fail-fast
    case SIGBUS: return HV_CODE_IN_PAGE_ERROR;
    case SIGILL: return HV_CODE_ILLEGAL_INSTRUCTION;
    case SIGFPE: return code == FPE_INTDIV ? HV_CODE_INT_DIVIDE_BY_ZERO : HV_CODE_FLOAT_INVALID;
    default: return HV_CODE_ACCESS_VIOLATION;
    }
}

int OfferCrash(WerHost* host, pid_t tid, const siginfo_t& info)
{
    if (!host->blockAddress) return 0;
    std::vector<StoppedThread> stopped = StopOtherThreads(host->program, tid);

    WerExceptionInformation32 information;
    memset(&information, 0, sizeof information);
    information.size = HV_WER_INFO_SIZE;
    information.processId = (uint32_t)host->program;
    information.threadId = (uint32_t)tid;
    information.record.code = CrashCodeForSignal(info.si_signo, info.si_code);
    information.record.flags = 1;
    information.record.parameterCount = 4;
    // Only a fault raised by the kernel has an address; for a sent signal the
    // same bytes hold the sender's ids.
    bool fault = info.si_code > 0 && info.si_signo != SIGABRT && info.si_signo != SIGSYS;
    uint64_t address = fault ? (uint64_t)(uintptr_t)info.si_addr : 0;
    information.record.parameters[0] = (uint32_t)info.si_signo;
    information.record.parameters[1] = (uint32_t)info.si_code;
    information.record.parameters[2] = (uint32_t)address;
    information.record.parameters[3] = (uint32_t)(address >> 32);
    information.fatal = 1;

    if (CallWerBridge(host, information)) {
        host->claimedSignal = info.si_signo;
        return 1;
    }
    ResumeThreads(stopped);
    return 0;
}
