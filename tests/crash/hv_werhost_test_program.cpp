// hv_werhost_test_program.cpp - a small program the werhost tests and
// benchmarks run under werhost: it installs the real crash handler and then
// crashes, waits for a stop signal, or only reports its registration.
//
//   <mode> <report folder> <sender folder>
//   abort-thread    handler without the abort hook; abort() on a second thread
//   abort-hooked    handler with the abort hook; abort() on a second thread
//   segv-unhandled  handler, then SIGSEGV back to its default; a write to page 0
//   wait-term       handler; runs until SIGTERM, then uninstalls and exits 0
//   register        handler; prints the registration and exits 0
//   syscalls <n>    no handler; n cheap system calls, then exits 0
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "crashrpt/include/hv_crash_handler.h"

namespace {

const uint32_t kFlagsWithAbortHook = 0x8BBEF;
const uint32_t kFlagsWithoutAbortHook = kFlagsWithAbortHook & ~(uint32_t)CR_INST_SIGABRT_HOOK;
volatile sig_atomic_t g_stop = 0;
// Not null, so that the undefined-behaviour checks let the fault happen.
int* volatile g_unmapped = (int*)16;

int Install(const char* reportFolder, const char* senderFolder, uint32_t flags)
{
    CrashInstallInfo info;
    memset(&info, 0, sizeof info);
    info.recordSize = sizeof info;
    info.appName = "werhosttest";
    info.appVersion = "1.0";
    info.flags = flags;
    info.senderFolder = senderFolder;
    info.reportFolder = reportFolder;
    int rc = CrashHandlerInstall(&info);
    if (rc != 0) {
        char message[256];
        GetCrashErrorMessage(message, sizeof message);
        fprintf(stderr, "install failed: %s\n", message);
        return rc;
    }
    CCrashHandler* handler = CurrentCrashHandler.load();
    printf("pid %d block 0x%llx registered %d\n", (int)getpid(), (unsigned long long)(uintptr_t)handler->werBlock,
           handler->werRegistered);
    fflush(stdout);
    return 0;
}

void* AbortThread(void*)
{
    printf("thread %ld\n", (long)syscall(SYS_gettid));
    fflush(stdout);
    abort();
}

void AbortOnSecondThread(void)
{
    pthread_t thread;
    pthread_create(&thread, nullptr, AbortThread, nullptr);
    pthread_join(thread, nullptr);
}

void OnStop(int)
{
    g_stop = 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && strcmp(argv[1], "syscalls") == 0) {
        long count = atol(argv[2]);
        for (long i = 0; i < count; ++i) syscall(SYS_getppid);
        return 0;
    }
    if (argc < 4) {
        fprintf(stderr, "usage: %s <mode> <report folder> <sender folder>\n", argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    if (mode == "wait-term") signal(SIGTERM, OnStop);  // the handler passes outside stops on to this
    uint32_t flags = mode == "abort-hooked" ? kFlagsWithAbortHook : kFlagsWithoutAbortHook;
    if (Install(argv[2], argv[3], flags) != 0) return 3;
    if (mode == "abort-thread" || mode == "abort-hooked") AbortOnSecondThread();
    if (mode == "segv-unhandled") {
        signal(SIGSEGV, SIG_DFL);
        *g_unmapped = 1;
    }
    if (mode == "wait-term") {
        printf("ready\n");
        fflush(stdout);
        while (!g_stop) usleep(10000);
    }
    CCrashHandler* handler = CurrentCrashHandler.load();
    handler->DisarmThread();
    delete handler;
    printf("stopped\n");
    return 0;
}
