// Benchmark of the hand-over of an uncaught abort: the time from abort() to the
// end of the crashed program once its report is written, when werhost hands
// the crash to werbridge and faultpost, against the program's own in-process
// path (the abort hook) in the same run.  The crashing program is this binary
// again, in a child role chosen by an environment variable.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/hv_bench_process.h"
#include "crashrpt/include/hv_crash_handler.h"

namespace {

const char* kRoleVariable = "HV_BENCH_HANDOVER_ROLE";

void* AbortThread(void*)
{
    abort();
}

// The child role: install the handler, say ready, wait for the go, abort on a
// second thread.
__attribute__((constructor)) void RunChildRole(void)
{
    const char* role = getenv(kRoleVariable);
    if (!role) return;
    CrashInstallInfo info;
    memset(&info, 0, sizeof info);
    info.recordSize = sizeof info;
    info.appName = "handoverbench";
    info.appVersion = "1.0";
    info.flags = strcmp(role, "hooked") == 0 ? 0x8BBEFu : 0x8BBEFu & ~(uint32_t)CR_INST_SIGABRT_HOOK;
    std::string sender = CompanionFolder();
    info.senderFolder = sender.c_str();
    info.reportFolder = getenv("HV_BENCH_QUEUE");
    if (CrashHandlerInstall(&info) != 0) _exit(90);
    int ready = atoi(getenv("HV_BENCH_READY_FD")), go = atoi(getenv("HV_BENCH_GO_FD"));
    char byte = 'r';
    if (write(ready, &byte, 1) != 1 || read(go, &byte, 1) != 1) _exit(91);
    pthread_t thread;
    pthread_create(&thread, nullptr, AbortThread, nullptr);
    pthread_join(thread, nullptr);
    _exit(92);
}

void RemoveTree(const std::string& path)
{
    nftw(
        path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// One abort to its written report; the seconds it took, or -1.
double TimedAbort(bool hosted)
{
    char pattern[] = "/tmp/hvhandover.XXXXXX";
    std::string queue = mkdtemp(pattern);
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return -1;
    std::vector<std::string> args = {OwnProgramPath()};
    if (hosted) args.insert(args.begin(), CompanionFolder() + "/werhost");
    pid_t pid = StartWithEnvironment(args, {std::string(kRoleVariable) + "=" + (hosted ? "handover" : "hooked"),
                                            "HV_BENCH_QUEUE=" + queue, "HV_BENCH_READY_FD=" + std::to_string(ready[1]),
                                            "HV_BENCH_GO_FD=" + std::to_string(go[0])});
    char byte;
    double seconds = -1;
    if (pid > 0 && read(ready[0], &byte, 1) == 1) {
        struct timespec t0;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        ssize_t rc = write(go[1], "g", 1);
        (void)rc;
        int status = 0;
        waitpid(pid, &status, 0);
        double elapsed = SecondsSince(t0);
        // Under werhost a handed-over abort ends with 134; the hooked
        // program ends itself with 1.
        if (WIFEXITED(status) && WEXITSTATUS(status) == (hosted ? 134 : 1)) seconds = elapsed;
    }
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
    RemoveTree(queue);
    return seconds;
}

// One abort through the program's own path and one through werhost; the time
// is that of both.
void BM_AbortToReport(benchmark::State& state)
{
    CompareTwoWays(
        state, "in_process_ms", [] { return TimedAbort(false); }, "handover_ms", [] { return TimedAbort(true); },
        "handover_speed_pct");
}
BENCHMARK(BM_AbortToReport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
