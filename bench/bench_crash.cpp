// Benchmarks of crash reporting: installing the handler (checks, report
// folder, crash description, signal hooks) and the time from a fault to the
// end of the crashed process, which includes the sender reading a 100 MB heap
// into the dump.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "crashrpt/include/hv_crash_handler.h"

namespace {

// Cuts the program path at its last slash: "/opt/build/helvnd" gives "/opt/build". The crash
// sender is looked for in that folder.
std::string SenderFolder()
{
    std::string path = HELVND_PATH;
    return path.substr(0, path.rfind('/'));
}

struct TempFolder {
    std::string path;
    TempFolder()
    {
        // mkdtemp writes the final name into the pattern, so this must be a writable array and not
        // a string literal.
        char pattern[] = "/tmp/hvcrashbench.XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempFolder()
    {
        // FTW_DEPTH visits the contents before their folder, since remove fails on a folder that
        // is not empty. FTW_PHYS keeps the walk from following symbolic links out of the tree.
        nftw(
            path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
};

// The record keeps bare pointers into sender and queue, so both strings must outlive every use of
// the result. That is why callers pass named variables and no temporaries.
CrashInstallInfo Info(const std::string& sender, const std::string& queue)
{
    CrashInstallInfo info;
    memset(&info, 0, sizeof info);
    info.recordSize = sizeof info;
    info.appName = "Helvane Support";
    info.appVersion = "2.45";
    info.flags = 0x8BBEF;
    info.senderFolder = sender.c_str();
    info.reportFolder = queue.c_str();
    return info;
}

void BM_HandlerInstall(benchmark::State& state)
{
    TempFolder queue;
    std::string sender = SenderFolder();
    CrashInstallInfo info = Info(sender, queue.path);
    for (auto _ : state) {
        if (CrashHandlerInstall(&info) != 0) {
            state.SkipWithError("install failed");
            break;
        }
        // Taking the handler down is not timed; it lets the next pass install from the same
        // starting state.
        state.PauseTiming();
        CCrashHandler* handler = CurrentCrashHandler.load();
        handler->DisarmThread();
        delete handler;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_HandlerInstall)->Unit(benchmark::kMicrosecond);

// The pointer itself is volatile, so the compiler must load it at the write and cannot work out
// beforehand that it is null.
int* volatile g_null = nullptr;

void BM_FaultToExit(benchmark::State& state)
{
    const size_t heapBytes = (size_t)state.range(0) << 20;
    std::string sender = SenderFolder();
    for (auto _ : state) {
        TempFolder queue;
        // ready carries the child's signal to the parent, go the parent's signal to the child. The
        // child's setup thus ends before the clock starts.
        int ready[2], go[2];
        if (pipe(ready) != 0 || pipe(go) != 0) {
            state.SkipWithError("pipe");
            break;
        }
        pid_t pid = fork();
        if (pid == 0) {
            char* heap = (char*)malloc(heapBytes + 1);
            // One write per 64 bytes touches every page, so the heap is really resident. The "| 1"
            // keeps the bytes from being zero: offsets 0, 64 and 128 store 1, 1 and 3.
            for (size_t i = 0; i < heapBytes; i += 64) heap[i] = (char)(i >> 6 | 1);
            CrashInstallInfo info = Info(sender, queue.path);
            if (CrashHandlerInstall(&info) != 0) _exit(90);
            char byte = 'r';
            if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) _exit(91);
            *g_null = 42;
            _exit(92);
        }
        char byte;
        if (read(ready[0], &byte, 1) != 1) {
            state.SkipWithError("child did not start");
            break;
        }
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        ssize_t rc = write(go[1], "g", 1);
        (void)rc;
        int status = 0;
        waitpid(pid, &status, 0);
        clock_gettime(CLOCK_MONOTONIC, &t1);
        for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
        // Only exit code 1 counts as a handled crash. Codes 90 to 92 come from the child's own
        // checks, 92 meaning that it ran on past the fault.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 1) {
            state.SkipWithError("the crashed child did not end with 1");
            break;
        }
        // The nanosecond part may be negative and still adds up: from 5.9 s to 6.1 s is 1 - 0.8 =
        // 0.2 s.
        state.SetIterationTime((double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9);
    }
}
BENCHMARK(BM_FaultToExit)->Arg(0)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
