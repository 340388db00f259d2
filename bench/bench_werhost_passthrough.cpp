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

double SecondsSince(const struct timespec& t0)
{
    struct timespec t1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    return (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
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

// Each iteration runs the program directly and then under werhost, so that
// both see the same machine load; the time is that of both runs together.
void BM_SystemCallRun(benchmark::State& state)
{
    std::vector<std::string> direct = {OwnProgramPath()};
    std::vector<std::string> hosted = {CompanionFolder() + "/werhost", OwnProgramPath()};
    double directSeconds = 0, hostedSeconds = 0;
    for (auto _ : state) {
        double d = TimedRun(direct), h = TimedRun(hosted);
        if (d < 0 || h < 0) {
            state.SkipWithError("the program did not run");
            break;
        }
        directSeconds += d;
        hostedSeconds += h;
    }
    double runs = (double)state.iterations();
    state.counters["direct_ms"] = directSeconds * 1000 / runs;
    state.counters["werhost_ms"] = hostedSeconds * 1000 / runs;
    // Speed under werhost as a share of the direct speed.
    state.counters["werhost_speed_pct"] = hostedSeconds > 0 ? 100.0 * directSeconds / hostedSeconds : 0;
}
BENCHMARK(BM_SystemCallRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
