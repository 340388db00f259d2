// Child processes: output captured (and capped) from a waited run, and a
// detached start that reports why it could not run the program.
#include <errno.h>
#include <gtest/gtest.h>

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
