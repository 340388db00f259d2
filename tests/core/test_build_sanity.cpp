// Confirms what the build under test is. The sanitizer build (HV_SANITIZE=ON,
// which defines HV_SANITIZE_BUILD here) must have AddressSanitizer and
// UndefinedBehaviorSanitizer really on: a deliberate heap overflow and a signed
// overflow in child processes must be reported. Any other build must be a
// plain optimised one without them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>

#include "tests/support/hv_dbu_test_folder.h"

#if defined(__SANITIZE_ADDRESS__)
#define HV_HAS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HV_HAS_ASAN 1
#endif
#endif
#ifndef HV_HAS_ASAN
#define HV_HAS_ASAN 0
#endif

namespace {

volatile int g_big = INT_MAX;
volatile int g_index = 16;
volatile int g_size = 16;

// Runs body in a child with its standard error in a file; the child's exit
// code (or -1 when a signal ended it) and that text.
int RunChild(void (*body)(), std::string* errors)
{
    hvtest::DbuTestFolder dir;
    const std::string path = dir.File("stderr.txt");
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) dup2(fd, 2);
        body();
        _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -2;
    std::ifstream in(path);
    errors->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

__attribute__((noinline)) void OverflowSignedInt()
{
    volatile int sum = g_big + 1;
    (void)sum;
}

__attribute__((noinline)) void WritePastHeapBlock()
{
    // A volatile store of a block whose size the compiler cannot see: an
    // optimising build neither drops the store as dead nor lets the
    // undefined-behaviour check of object sizes report it first.
    volatile char* block = static_cast<char*>(malloc((size_t)g_size));
    block[g_index] = 1;
    free(const_cast<char*>(block));
}

#ifdef HV_SANITIZE_BUILD

TEST(BuildSanity, SanitizerBuildReportsAHeapOverflow)
{
    EXPECT_EQ(HV_HAS_ASAN, 1);
    std::string errors;
    int rc = RunChild(WritePastHeapBlock, &errors);
    EXPECT_NE(rc, 0);
    EXPECT_NE(errors.find("AddressSanitizer: heap-buffer-overflow"), std::string::npos) << errors;
}

TEST(BuildSanity, SanitizerBuildReportsUndefinedBehaviour)
{
    std::string errors;
    int rc = RunChild(OverflowSignedInt, &errors);
    EXPECT_NE(rc, 0);  // the build stops at the first report
    EXPECT_NE(errors.find("runtime error: signed integer overflow"), std::string::npos) << errors;
}

#else

TEST(BuildSanity, OtherBuildsAreOptimisedWithoutSanitizers)
{
    EXPECT_EQ(HV_HAS_ASAN, 0);
#ifndef __OPTIMIZE__
    ADD_FAILURE() << "a build without sanitizers is the release build and is optimised";
#endif
#ifndef NDEBUG
    ADD_FAILURE() << "the release build has NDEBUG";
#endif
    std::string errors;
    RunChild(OverflowSignedInt, &errors);
    EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
}

#endif

}  // namespace
