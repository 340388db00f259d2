// test_hook_command.cpp - command hooks: prompts larger than a pipe to
// programs that never read or answer first, exit codes, the time limit, and
// what the child holds.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"
#include "outbound/hv_hook_command.h"

namespace {

struct CommandRun {
    int result;
    std::string answer, message;
    double seconds;
};

CommandRun RunCommand(const std::string& line, const std::string& prompt, int32_t limitMs)
{
    AIHookRow row{};
    row.hooktype = 2;
    row.endpoint.AppendCStr(line.c_str());
    TextBuffer p{}, answer{}, message{};
    p.Assign(prompt.data(), static_cast<int32_t>(prompt.size()));
    auto start = std::chrono::steady_clock::now();
    CommandRun r;
    r.result = RunHookCommand(&row, &p, &answer, &message, limitMs);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.answer.assign(answer.CStr(), static_cast<size_t>(answer.Length()));
    r.message.assign(message.CStr(), static_cast<size_t>(message.Length()));
    p.Release();
    answer.Release();
    message.Release();
    FreeAIHookRowStrings(&row);
    return r;
}

TEST(HookCommandTest, PromptsOutputsAndEnds)
{
    std::string big(2 << 20, 'p');
    // Never reads: the time limit, not a blocked write.
    CommandRun r = RunCommand("sleep 30", big, 1500);
    EXPECT_EQ(0, r.result);
    EXPECT_EQ("The hook command did not finish in time.", r.message);
    EXPECT_LT(r.seconds, 5.0);

    // Prints 1.5 MiB before it reads: both directions move at once.
    r = RunCommand("python3 -c \"import sys; sys.stdout.write('o' * 1572864); sys.stdout.flush(); sys.stdin.read()\"",
                   big, 20000);
    EXPECT_EQ(1, r.result) << r.message;
    EXPECT_GE(r.answer.size(), 262144u);
    EXPECT_LT(r.answer.size(), 262144u + 4096u);

    // Exits at once without reading: its exit text, and we are still here.
    r = RunCommand("sh -c \"exit 3\"", big, 5000);
    EXPECT_EQ(0, r.result);
    EXPECT_EQ("The hook command exited with an error.", r.message);

    r = RunCommand("cat", "echo me", 5000);
    EXPECT_EQ(1, r.result);
    EXPECT_EQ("echo me", r.answer);

    r = RunCommand("/no/such/program", "x", 5000);
    EXPECT_EQ(0, r.result);
    EXPECT_EQ("The hook command could not be started.", r.message);
    r = RunCommand("   ", "x", 5000);
    EXPECT_EQ("The hook command could not be started.", r.message);
}

TEST(HookCommandTest, ChildHoldsOnlyItsPipesAndItsGroupDies)
{
    // A descriptor of ours without close-on-exec must not reach the child.
    int leaked = dup(2);
    CommandRun r = RunCommand("ls /proc/self/fd", "", 5000);
    close(leaked);
    EXPECT_EQ(1, r.result);
    // ls itself opens one for the listing: 0, 1, 2 and that one.
    EXPECT_EQ("0\n1\n2\n3\n", r.answer);

    // A grandchild keeps the output pipe open: it goes with the group.
    char pidFile[] = "/tmp/hv_hook_grandchild_XXXXXX";
    int fd = mkstemp(pidFile);
    ASSERT_GE(fd, 0);
    close(fd);
    r = RunCommand(std::string("sh -c \"sleep 60 & echo $! > ") + pidFile + "; echo started\"", "", 3000);
    EXPECT_EQ(1, r.result) << r.message;
    FILE* f = fopen(pidFile, "r");
    ASSERT_NE(nullptr, f);
    int grandchild = 0;
    ASSERT_EQ(1, fscanf(f, "%d", &grandchild));
    fclose(f);
    unlink(pidFile);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; i++) {
        gone = kill(grandchild, 0) != 0;
        if (!gone) usleep(20000);
    }
    EXPECT_TRUE(gone);
    // No zombie of ours is left.
    EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
}

TEST(HookCommandTest, CommandLineWords)
{
    TextBuffer storage{};
    const char* argv[8];
    std::string longLine = "a " + std::string(3000, 'b');
    EXPECT_EQ(3, SplitHookCommandLine("  prog  \"two words\" x\"y\"z ", &storage, argv, 8));
    EXPECT_STREQ("prog", argv[0]);
    EXPECT_STREQ("two words", argv[1]);
    EXPECT_STREQ("xyz", argv[2]);
    EXPECT_EQ(nullptr, argv[3]);
    EXPECT_EQ(2, SplitHookCommandLine(longLine.c_str(), &storage, argv, 8));
    EXPECT_EQ(2045u, strlen(argv[1]));
    storage.Release();
}

}  // namespace
