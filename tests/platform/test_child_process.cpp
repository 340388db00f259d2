// Child processes: output captured (and capped) from a waited run, a
// watched run that tells how its program ended (or ends it, with what it
// started, at its time limit or a stop), and a detached start that reports
// why it could not run the program.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/hv_child_process.h"

namespace {

TEST(ChildProcess, CapturedOutputAndExitStatus)
{
    std::string output;
    const char* echo[] = {"echo", "one two", nullptr};
    EXPECT_EQ(RunProgramCaptured("/bin/echo", echo, &output), 0);
    EXPECT_EQ(output, "one two\n");
    EXPECT_EQ(RunProgramCaptured("/bin/echo", echo, &output, 3), 0);
    EXPECT_EQ(output, "one");
    const char* fail[] = {"sh", "-c", "echo out; echo err >&2; exit 4", nullptr};
    EXPECT_EQ(RunProgramCaptured("/bin/sh", fail, &output), 4);
    EXPECT_EQ(output, "out\n");  // standard error is not captured
    const char* none[] = {"none", nullptr};
    EXPECT_EQ(RunProgramCaptured("/nonexistent/program", none, &output), 127);
}

int StopNow()
{
    return 1;
}

// Running (not ended, not a zombie waiting for its parent).
bool Runs(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(ChildProcess, WatchedRunTellsHowItsProgramEnded)
{
    struct Case {
        const char* name;
        const char* program;
        const char* script;
        uint64_t limitMs;
        ProgramStopTest stop;
        int end, code, signal, error;
        const char* output;
    } cases[] = {
        {"exit code", "/bin/sh", "echo out; echo err >&2; exit 4", 0, nullptr, kProgramExited, 4, 0, 0, "out\nerr\n"},
        {"its own 127", "/bin/sh", "exit 127", 0, nullptr, kProgramExited, 127, 0, 0, ""},
        {"no such program", "/nonexistent/program", "", 0, nullptr, kProgramNotStarted, 0, 0, ENOENT, ""},
        {"a signal from outside", "/bin/sh", "kill -TERM $$; sleep 5", 0, nullptr, kProgramSignalled, 0, SIGTERM, 0,
         ""},
        {"a crash", "/bin/sh", "ulimit -c 0; kill -SEGV $$; sleep 5", 0, nullptr, kProgramSignalled, 0, SIGSEGV, 0, ""},
        {"time limit", "/bin/sh", "sleep 60 & echo $!; exec sleep 60", 300, nullptr, kProgramTimedOut, 0, 0, 0,
         nullptr},
        {"stop", "/bin/sh", "sleep 60 & echo $!; exec sleep 60", 0, StopNow, kProgramStopped, 0, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* argv[] = {"sh", "-c", c.script, nullptr};
        std::string output = "old";
        WatchedProgramResult r = RunProgramWatched(c.program, argv, &output, 4096, true, c.limitMs, c.stop);
        EXPECT_EQ(c.end, r.end);
        EXPECT_EQ(c.code, r.code);
        EXPECT_EQ(c.signal, r.signal);
        EXPECT_EQ(c.error, r.error);
        if (c.output) {
            EXPECT_EQ(c.output, output);
        }
        // What it started ended with it.
        if (c.end == kProgramTimedOut && !output.empty()) {
            int pid = atoi(output.c_str());
            for (int i = 0; i < 1000 && Runs(pid); i++) usleep(10000);
            EXPECT_FALSE(Runs(pid)) << output;
        }
    }
}

TEST(ChildProcess, DetachedStartReportsFailures)
{
    const char* none[] = {"none", nullptr};
    EXPECT_EQ(StartDetachedProgram("/nonexistent/program", none, nullptr), ENOENT);
    const char* truth[] = {"true", nullptr};
    EXPECT_EQ(StartDetachedProgram("/bin/true", truth, "/nonexistent/folder"), ENOENT);
    EXPECT_EQ(StartDetachedProgram("/bin/true", truth, "/"), 0);
    EXPECT_EQ(StartDetachedProgram(nullptr, truth, nullptr), EINVAL);
}

}  // namespace
