// Benchmark of running a system-call-bound program under werhost against
// running it directly, in the same run: werhost traces without stopping at
// system calls, so only its start and the program's thread and signal events
// cost anything.  The program is this binary again, in a child role chosen by
// an environment variable.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/hv_bench_process.h"

namespace {

const char* kRoleVariable = "HV_BENCH_SYSCALLS";
const long kSystemCalls = 2000000;

__attribute__((constructor)) void RunChildRole(void)
{
    const char* count = getenv(kRoleVariable);
    if (!count) return;
    for (long i = atol(count); i > 0; --i) syscall(SYS_getppid);
    _exit(0);
}

// Runs the program to its end; the seconds it took, or -1.
double TimedRun(const std::vector<std::string>& args)
{
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = StartWithEnvironment(args, {std::string(kRoleVariable) + "=" + std::to_string(kSystemCalls)});
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return SecondsSince(t0);
}

// The same program directly and under werhost; the time is that of both runs.
void BM_SystemCallRun(benchmark::State& state)
{
    std::vector<std::string> direct = {OwnProgramPath()};
    std::vector<std::string> hosted = {CompanionFolder() + "/werhost", OwnProgramPath()};
    CompareTwoWays(
        state, "direct_ms", [&] { return TimedRun(direct); }, "werhost_ms", [&] { return TimedRun(hosted); },
        "werhost_speed_pct");
}
BENCHMARK(BM_SystemCallRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
