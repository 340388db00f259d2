// hv_crash_path.cpp - what runs when the process meets a fatal error: the
// signal and runtime handlers, the report into the current description, the
// crash callback (secret scrub), the start of the sender and the exit with 1.
//
// Everything between the fault and the exit runs in a signal handler on a
// possibly broken heap: it uses no allocation and no stdio, only memory mapped
// in advance and system calls.  A SIGTERM or SIGINT sent by another process is
// the stop request and is passed on untouched; only one the process raised at
// itself counts as a crash.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <exception>
#include <new>

#include "crashrpt/include/hv_crash_handler.h"

extern char** environ;
extern thread_local int t_crashHandlerBusy;

namespace {

const int kHookedSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGINT, SIGTERM};
struct sigaction g_previous[NSIG];
bool g_installed[NSIG];
std::atomic<int> g_pureCallHook{0};
CrashExceptionPointers* g_pointerPage = nullptr;
// The stack the sender's start runs on before it becomes the sender: mapped in
// advance, since a crash may come from a broken heap.
void* g_spawnStack = nullptr;
const size_t kSpawnStackSize = 64 * 1024;
std::terminate_handler g_previousTerminate = nullptr;

void WriteStderr(const char* text)
{
    ssize_t rc = write(2, text, strlen(text));
    (void)rc;
}

// The page below 4 GiB that holds the crashed thread's signal information and
// context, so that the description's 32-bit field can name it.
void MapPointerPage(void)
{
    if (g_pointerPage) return;
    size_t size = (sizeof(CrashExceptionPointers) + 4095) & ~(size_t)4095;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_32BIT
    flags |= MAP_32BIT;
#endif
    void* page = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (page != MAP_FAILED) g_pointerPage = (CrashExceptionPointers*)page;
    if (!g_spawnStack) {
        void* stack = mmap(nullptr, kSpawnStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (stack != MAP_FAILED) g_spawnStack = stack;
    }
}

struct SpawnArgs {
    char* const* argv;
};

// Runs in the new process, on its own stack, sharing our memory until execve:
// it must touch nothing but its arguments.
__attribute__((no_sanitize("address"))) int SpawnedSender(void* param)
{
    SpawnArgs* args = (SpawnArgs*)param;
    // The sender starts with no blocked signals and none of our descriptors.
    sigset_t none;
    sigemptyset(&none);
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof(uint64_t));
#ifdef SYS_close_range
    syscall(SYS_close_range, 3u, ~0u, 0u);
#endif
    syscall(SYS_execve, args->argv[0], args->argv, environ);
    syscall(SYS_exit, 127);
    return 127;
}

void RestoreDefaultAndRaise(int sig)
{
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    raise(sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Hands a stop signal on to whatever handled it before us.
void ForwardSignal(int sig, siginfo_t* si, void* context)
{
    const struct sigaction& prev = g_previous[sig];
    if (prev.sa_flags & SA_SIGINFO) {
        if (prev.sa_sigaction) prev.sa_sigaction(sig, si, context);
        return;
    }
    if (prev.sa_handler == SIG_IGN) return;
    if (prev.sa_handler == SIG_DFL || prev.sa_handler == nullptr) {
        RestoreDefaultAndRaise(sig);
        return;
    }
    prev.sa_handler(sig);
}

void LockCrash(CCrashHandler* handler)
{
    pid_t me = CrashThreadId();
    if (handler->crashLockOwner.load() == me) _exit(1);  // fault inside our own report
    pid_t expected = 0;
    while (!handler->crashLockOwner.compare_exchange_weak(expected, me)) {
        expected = 0;
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

void UnlockCrash(CCrashHandler* handler)
{
    handler->crashLockOwner.store(0);
}

// The common shape of every handler: lock, report, end the process with 1
// unless the callback asked to go on.
void HandleCrash(CCrashHandler* handler, CrashExceptionInfo* info)
{
    LockCrash(handler);
    handler->continueExecution = 0;
    handler->ReportCrash(info);
    if (!handler->continueExecution) _exit(1);
    UnlockCrash(handler);
}

void InitInfo(CrashExceptionInfo* info, int kind)
{
    memset(info, 0, sizeof *info);
    info->recordSize = sizeof *info;
    info->kind = kind;
}

CrashExceptionPointers* CapturePointers(const siginfo_t* si, const void* context)
{
    CrashExceptionPointers* p = g_pointerPage;
    if (!p) return nullptr;
    memset(p, 0, sizeof *p);
    if (si) memcpy(&p->signalInfo, si, sizeof *si);
    if (context) memcpy(&p->context, context, sizeof p->context);
    p->signalInfoAddress = (uint64_t)(uintptr_t)&p->signalInfo;
    p->contextAddress = (uint64_t)(uintptr_t)&p->context;
    return p;
}

void OnCrashSignal(int sig, siginfo_t* si, void* context)
{
    int savedErrno = errno;
    CCrashHandler* handler = CurrentCrashHandler.load();
    if (sig == SIGTERM || sig == SIGINT) {
        bool raisedHere = si && (si->si_code == SI_USER || si->si_code == SI_TKILL || si->si_code == SI_QUEUE) &&
                          si->si_pid == getpid();
        if (!raisedHere || !handler) {
            ForwardSignal(sig, si, context);
            errno = savedErrno;
            return;
        }
    }
    if (!handler) {
        RestoreDefaultAndRaise(sig);
        errno = savedErrno;
        return;
    }
    uint32_t armed = ThreadArmedFlags();
    CrashExceptionInfo info;
    switch (sig) {
    case SIGSEGV:
        InitInfo(&info, (armed & CR_INST_SIGSEGV_HOOK) ? SigSegv : SehException);
        info.exceptionCode = HV_CODE_ACCESS_VIOLATION;
        break;
    case SIGBUS:
        InitInfo(&info, SehException);
        info.exceptionCode = HV_CODE_IN_PAGE_ERROR;
        break;
    case SIGILL:
        InitInfo(&info, (armed & CR_INST_SIGILL_HOOK) ? SigIll : SehException);
        info.exceptionCode = HV_CODE_ILLEGAL_INSTRUCTION;
        break;
    case SIGFPE:
        InitInfo(&info, (armed & CR_INST_SIGFPE_HOOK) ? SigFpe : SehException);
        info.exceptionCode = si && (si->si_code == FPE_INTDIV) ? HV_CODE_INT_DIVIDE_BY_ZERO : HV_CODE_FLOAT_INVALID;
        info.fpeSubcode = si ? (uint32_t)si->si_code : 0;
        break;
    case SIGABRT: InitInfo(&info, SigAbrt); break;
    case SIGINT: InitInfo(&info, SigInt); break;
    default: InitInfo(&info, SigTerm); break;
    }
    info.exceptionPointers = CapturePointers(si, context);
    HandleCrash(handler, &info);
    // Asked to go on: let the signal take its usual course.
    RestoreDefaultAndRaise(sig);
    errno = savedErrno;
}

void InstallSignal(int sig)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = OnCrashSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    struct sigaction current;
    if (sigaction(sig, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
        current.sa_sigaction == OnCrashSignal)
        return;  // already ours
    struct sigaction previous;
    if (sigaction(sig, &sa, &previous) == 0) {
        g_previous[sig] = previous;
        g_installed[sig] = true;
    }
}

void RunNonSignalCrash(int kind)
{
    CCrashHandler* handler = CurrentCrashHandler.load();
    if (!handler) return;
    CrashExceptionInfo info;
    InitInfo(&info, kind);
    HandleCrash(handler, &info);
}

void OnTerminate()
{
    RunNonSignalCrash(TerminateCall);
    if (g_previousTerminate && g_previousTerminate != OnTerminate) g_previousTerminate();
    abort();
}

void OnNewFailure()
{
    RunNonSignalCrash(NewFailure);
    throw std::bad_alloc();
}

}  // namespace

// The pure-virtual-call hook: the runtime calls this symbol when an object's
// pure virtual function is called; ours reports the crash first.
extern "C" void __cxa_pure_virtual()
{
    if (g_pureCallHook.load()) RunNonSignalCrash(PureCall);
    WriteStderr("pure virtual method called\n");
    abort();
}

void InstallProcessCrashHooks(uint32_t flags)
{
    MapPointerPage();
    uint32_t bits = flags & CR_INST_ALL_HANDLERS;
    if (bits == 0) bits = CR_INST_ALL_HANDLERS;
    if (bits & (CR_INST_SEH_FILTER | CR_INST_SIGSEGV_HOOK)) InstallSignal(SIGSEGV);
    if (bits & CR_INST_SEH_FILTER) InstallSignal(SIGBUS);
    if (bits & (CR_INST_SEH_FILTER | CR_INST_SIGILL_HOOK)) InstallSignal(SIGILL);
    if (bits & (CR_INST_SEH_FILTER | CR_INST_SIGFPE_HOOK)) InstallSignal(SIGFPE);
    if (bits & CR_INST_PURECALL_HOOK) g_pureCallHook.store(1);
    if (bits & CR_INST_NEW_FAILURE_HOOK) std::set_new_handler(OnNewFailure);
    if (bits & CR_INST_SIGABRT_HOOK) InstallSignal(SIGABRT);
    if (bits & CR_INST_SIGINT_HOOK) InstallSignal(SIGINT);
    if (bits & CR_INST_TERMINATE_HOOKS) {
        InstallSignal(SIGTERM);
        std::terminate_handler previous = std::set_terminate(OnTerminate);
        if (previous != OnTerminate) g_previousTerminate = previous;
    }
}

int CCrashHandler::ReportCrash(CrashExceptionInfo* info)
{
    t_crashHandlerBusy = 1;
    if (!info) {
        t_crashHandlerBusy = 0;
        SetCrashErrorMessage("Exception info is NULL.");
        return 1;
    }
    if (!info->exceptionPointers) {
        // No signal context (terminate, pure call): describe the reporting
        // thread as it stands here.
        CrashExceptionPointers* p = CapturePointers(nullptr, nullptr);
        if (p) {
            getcontext(&p->context);
            p->signalInfo.si_code = (int)info->exceptionCode;
            info->exceptionPointers = p;
        }
    }
    CrashShareHeader* d = description;
    if (d) {
        d->crashed = 1;
        d->videoFlag = 0;
        d->processId = (uint32_t)getpid();
        d->threadId = (uint32_t)CrashThreadId();
        uintptr_t pointers = (uintptr_t)info->exceptionPointers;
        d->exceptionPointers = pointers <= 0xFFFFFFFFu ? (uint32_t)pointers : 0u;
        d->deliverQueued = 0;
        d->kind = info->kind;
        if (info->kind == SehException) d->exceptionCode = info->exceptionCode;
        if (info->kind == SigFpe) d->fpeSubcode = info->fpeSubcode;
        if (info->kind == InvalidParameter) {
            d->expressionOffset = AppendText(info->expression ? info->expression : "");
            d->functionOffset = AppendText(info->function ? info->function : "");
            d->fileOffset = AppendText(info->file ? info->file : "");
            d->line = info->line;
        }
    }
    if (NotifyCallback(CrashStagePrepare, info) == CrashCallbackCancel) {
        t_crashHandlerBusy = 0;
        ResetForNextCrash();
        SetCrashErrorMessage("The operation was cancelled by client.");
        return 2;
    }
    pid_t sender = 0;
    int started = d ? StartSender(crashId, 1, &sender) : 1;
    info->senderProcess = sender;
    NotifyCallback(CrashStageFinish, info);
    // The sender has the description open (or is gone): the names can go.
    if (descriptionSection.IsOpen()) descriptionSection.Unlink();
    if (crashEvent) sem_unlink(crashEventName.c_str());
    t_crashHandlerBusy = 0;
    if (continueExecution == 1) ResetForNextCrash();
    if (started == 0) {
        SetCrashErrorMessage("Success.");
        return 0;
    }
    SetCrashErrorMessage("Error launching faultpost");
    // No window to show a message box in: the same words go to standard error.
    WriteStderr(appName.c_str());
    WriteStderr(" has stopped working: Error launching faultpost\n");
    return 3;
}

int CCrashHandler::StartSender(const std::string& sectionName, int wait, pid_t* process)
{
    SetCrashErrorMessage("Unspecified error.");
    if (senderPath.size() + sectionName.size() + 8 > 520) {
        SetCrashErrorMessage("Path to CrashSender is too long.");
        return 1;
    }
    char* const argv[] = {(char*)senderPath.c_str(), (char*)sectionName.c_str(), nullptr};
    // Like vfork, we stay suspended until the sender has replaced itself, but
    // the child runs on a stack of its own rather than on ours.
    SpawnArgs args = {argv};
    pid_t pid = -1;
    if (g_spawnStack)
        pid = clone(SpawnedSender, (char*)g_spawnStack + kSpawnStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
    if (pid < 0) {
        SetCrashErrorMessage("Error creating faultpost process.");
        return 1;
    }
    // Yama may allow only ancestors to read our memory: name the sender.
    prctl(PR_SET_PTRACER, (unsigned long)pid, 0, 0, 0);
    if (wait) {
        for (;;) {
            if (crashEvent) {
                struct timespec until;
                clock_gettime(CLOCK_REALTIME, &until);
                until.tv_nsec += 20 * 1000000;
                if (until.tv_nsec >= 1000000000) {
                    until.tv_sec += 1;
                    until.tv_nsec -= 1000000000;
                }
                if (sem_timedwait(crashEvent, &until) == 0) break;
            }
            int status;
            pid_t done = waitpid(pid, &status, crashEvent ? WNOHANG : 0);
            if (done == pid || (done < 0 && errno == ECHILD)) {
                pid = -pid;  // already reaped
                break;
            }
        }
    }
    if (pid < 0) pid = 0;
    if (process) *process = pid;
    SetCrashErrorMessage("Success.");
    return 0;
}

int CCrashHandler::ResetForNextCrash()
{
    continueExecution = 1;
    lastCallbackResult = CrashCallbackNextStage;
    crashId = NewCrashId();
    if (crashEvent) {
        sem_close(crashEvent);
        sem_unlink(crashEventName.c_str());
        crashEvent = nullptr;
    }
    crashEventName = "/CrashRptEvent_" + crashId;
    sem_t* event = sem_open(crashEventName.c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (event == SEM_FAILED) {
        sem_unlink(crashEventName.c_str());
        event = sem_open(crashEventName.c_str(), O_CREAT | O_EXCL, 0600, 0);
    }
    crashEvent = event == SEM_FAILED ? nullptr : event;
    callbackFolder = reportFolder + "/" + appName + "_" + appVersion + "/" + crashId;
    if (werRegistered) memset(werBlock->sectionName, 0, sizeof werBlock->sectionName);
    if (descriptionSection.IsOpen()) descriptionSection.Close();
    description = nullptr;
    description = WriteDescription(&descriptionSection, 0);
    if (werRegistered) CopyToWerField(werBlock->sectionName, HV_WER_NAME_UNITS, crashId);
    return 0;
}

int CCrashHandler::NotifyCallback(int stage, CrashExceptionInfo* info)
{
    if (lastCallbackResult != CrashCallbackNextStage) return CrashCallbackDefault;
    if (!callback) return lastCallbackResult;
    CrashCallbackInfo ci;
    memset(&ci, 0, sizeof ci);
    ci.recordSize = sizeof ci;
    ci.stage = stage;
    ci.reportFolder = callbackFolder.c_str();
    ci.exceptionInfo = info;
    ci.userParam = callbackParam;
    ci.continueExecution = continueExecution;
    int answer = callback(&ci);
    lastCallbackResult = answer;
    continueExecution = ci.continueExecution;
    return answer;
}
