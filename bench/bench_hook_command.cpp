// bench_hook_command.cpp - RunHookCommand with a 350 KB prompt to cat, against
// bare posix_spawn and pipes doing the same (a writer thread and a reader).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"
#include "outbound/hv_hook_command.h"

// Times a child process that echoes a large input, once through RunHookCommand and once through
// direct system calls. Both send the bytes held by Prompt(), and the direct version passes environ
// on so that cat runs with this process's environment.
extern char** environ;

namespace {

const std::string& Prompt()
{
    static const std::string p(350 * 1000, 'q');
    return p;
}

void BM_RunHookCommand(benchmark::State& state)
{
    AIHookRow row{};
    row.hooktype = 2;
    row.endpoint.AppendCStr("cat");
    TextBuffer prompt{}, answer{}, message{};
    prompt.Assign(Prompt().data(), static_cast<int32_t>(Prompt().size()));
    for (auto _ : state) {
        // The answer and message buffers are reused by every iteration and released after the
        // loop.
        if (RunHookCommand(&row, &prompt, &answer, &message) != 1) return state.SkipWithError(message.CStr());
    }
    prompt.Release();
    answer.Release();
    message.Release();
    FreeAIHookRowStrings(&row);
}

void BM_BarePosixSpawn(benchmark::State& state)
{
    const std::string& p = Prompt();
    for (auto _ : state) {
        int in[2], out[2];
        // Close-on-exec keeps the pipe ends out of the child, except for the copies dup2 makes on
        // 0 and 1. If cat inherited in[1], it would never see the end of its input.
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return state.SkipWithError("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        char cat[] = "cat";
        char* argv[] = {cat, nullptr};
        pid_t pid;
        posix_spawnp(&pid, "cat", &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        // The parent drops the child's ends; with out[1] still open here, the read loop would
        // never get 0.
        close(in[0]);
        close(out[1]);
        // Writing needs its own thread, because cat answers while it reads. A pipe holds far less
        // than 350,000 bytes by default, so writing everything before reading would block both
        // sides.
        std::thread writer([&] {
            size_t off = 0;
            while (off < p.size()) {
                // A write may take only part of the data, so off moves on by what was accepted.
                ssize_t w = write(in[1], p.data() + off, p.size() - off);
                if (w <= 0) break;
                off += static_cast<size_t>(w);
            }
            close(in[1]);
        });
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        writer.join();
        close(out[0]);
        int status;
        // Reaps the child, so no zombies pile up over the iterations.
        waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(got);
    }
}

BENCHMARK(BM_RunHookCommand)->UseRealTime();
BENCHMARK(BM_BarePosixSpawn)->UseRealTime();

}  // namespace
