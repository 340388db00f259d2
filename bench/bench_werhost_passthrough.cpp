// Benchmark of running a system-call-bound program under werhost against
// running it directly, in the same run: werhost traces without stopping at
// system calls, so only its start and the program's thread and signal events
// cost anything.  The program is this binary again, in a child role chosen by
// an environment variable.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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

// state.range(0): 1 under werhost, 0 directly.
void BM_SystemCallRun(benchmark::State& state)
{
    std::vector<std::string> args = {OwnProgramPath()};
    if (state.range(0) == 1) args.insert(args.begin(), CompanionFolder() + "/werhost");
    for (auto _ : state) {
        pid_t pid = StartWithEnvironment(args, {std::string(kRoleVariable) + "=" + std::to_string(kSystemCalls)});
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the program did not run");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kSystemCalls);
}
BENCHMARK(BM_SystemCallRun)->ArgName("werhost")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
