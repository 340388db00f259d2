// Named objects between processes: the configuration-edit lock (refused at
// once while held, free again after its holder is killed), the status
// section read from another process, and the stop event set from outside.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/hv_named_objects.h"
#include "platform/hv_wakeup.h"
#include "tests/support/hv_shell_process.h"

namespace {

int g_readyFd = -1;

void SignalReady()
{
    char ready = 'r';
    if (write(g_readyFd, &ready, 1) != 1) _exit(3);
}

// Forks a child that runs body, which calls SignalReady once it holds what
// it holds; then the child waits to be killed.
pid_t ForkHolder(void (*body)())
{
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        g_readyFd = fds[1];
        body();
        for (;;) pause();
    }
    close(fds[1]);
    char ready = 0;
    if (read(fds[0], &ready, 1) != 1) pid = -1;
    close(fds[0]);
    return pid;
}

void HoldEditLock()
{
    if (!TryLockConfigEdit()) _exit(2);
    SignalReady();
}

TEST(NamedObjects, ConfigEditLockAcrossProcesses)
{
    ShellTestFolder dir;
    dir.ApplyToThisProcess();
    pid_t holder = ForkHolder(HoldEditLock);
    ASSERT_GT(holder, 0);
    EXPECT_EQ(TryLockConfigEdit(), nullptr);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ConfigEditLock* lock = TryLockConfigEdit();
    ASSERT_NE(lock, nullptr);
    // Another thread of this process is refused; the holding thread may nest.
    auto otherThreadGetsIt = [] {
        bool got = false;
        std::thread([&got] {
            ConfigEditLock* other = TryLockConfigEdit();
            got = other != nullptr;
            UnlockConfigEdit(other);
        }).join();
        return got;
    };
    EXPECT_FALSE(otherThreadGetsIt());
    ConfigEditLock* nested = TryLockConfigEdit();
    ASSERT_NE(nested, nullptr);
    UnlockConfigEdit(nested);
    EXPECT_FALSE(otherThreadGetsIt());  // still held by the outer take
    UnlockConfigEdit(lock);
    EXPECT_TRUE(otherThreadGetsIt());
    UnlockConfigEdit(nullptr);

    struct stat st;
    ASSERT_EQ(stat((dir.run + "/" HV_CONFIG_EDIT_NAME).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

void PublishAndHold()
{
    if (PublishStatusSection(8443, 1) != 0) _exit(2);
    if (PublishStatusSection(9443, 1) != 0) _exit(2);  // rewritten in place
    SignalReady();
}

TEST(NamedObjects, StatusSectionReadFromAnotherProcess)
{
    ShellTestFolder dir;
    dir.ApplyToThisProcess();
    uint32_t words[3] = {7, 7, 7};
    EXPECT_EQ(ReadStatusSection(words), 1);
    pid_t holder = ForkHolder(PublishAndHold);
    ASSERT_GT(holder, 0);
    ASSERT_EQ(ReadStatusSection(words), 0);
    EXPECT_EQ(words[0], 12u);
    EXPECT_EQ(words[1], 9443u);
    EXPECT_EQ(words[2], 1u);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);

    char name[128];
    ASSERT_EQ(GetStatusSectionName(name, sizeof name), 0);
    std::string shmPath = std::string("/dev/shm") + name;
    struct stat st;
    ASSERT_EQ(stat(shmPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Little-endian words at 0, 4 and 8.
    std::string bytes = ReadFileText(shmPath);
    ASSERT_EQ(bytes.size(), 12u);
    EXPECT_EQ(bytes, std::string("\x0c\0\0\0\xe3\x24\0\0\x01\0\0\0", 12));

    // In this process: port 0 when HTTPS is off; the process end removes it.
    ASSERT_EQ(PublishStatusSection(0, 1), 0);
    ASSERT_EQ(ReadStatusSection(words), 0);
    EXPECT_EQ(words[1], 0u);
    CloseStatusSection();
    EXPECT_EQ(ReadStatusSection(words), 1);
}

void HoldStopEvent()
{
    NamedEvent* event = CreateNamedStopEvent();
    if (!event) _exit(2);
    SignalReady();
    // Exit 0 once the event is set from outside.
    while (!WaitForStopRequest(event, 60000)) {}
    CloseNamedEvent(event);
    _exit(0);
}

TEST(NamedObjects, StopEventSetFromAnotherProcess)
{
    ShellTestFolder dir;
    dir.ApplyToThisProcess();
    EXPECT_EQ(NamedStopEventExists(), 0);
    EXPECT_EQ(OpenNamedStopEvent(), nullptr);
    pid_t holder = ForkHolder(HoldStopEvent);
    ASSERT_GT(holder, 0);
    EXPECT_EQ(NamedStopEventExists(), 1);
    struct stat st;
    ASSERT_EQ(stat((dir.run + "/" HV_STOP_EVENT_NAME).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    NamedEvent* event = OpenNamedStopEvent();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(IsNamedEventSet(event), 0);
    EXPECT_EQ(SetNamedEvent(event), 0);
    EXPECT_EQ(IsNamedEventSet(event), 1);
    CloseNamedEvent(event);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The last holder closed it: it no longer exists, and a new one starts clear.
    EXPECT_EQ(NamedStopEventExists(), 0);
    NamedEvent* fresh = CreateNamedStopEvent();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(IsNamedEventSet(fresh), 0);
    EXPECT_EQ(AlertableWait(fresh, 10), kWaitTimeout);
    // A second holder opens the same event; setting it is seen by both.
    NamedEvent* second = CreateNamedStopEvent();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(SetNamedEvent(second), 0);
    EXPECT_EQ(AlertableWait(fresh, 10000), kWaitEventSet);
    EXPECT_EQ(AlertableWait(second, 10000), kWaitEventSet);
    CloseNamedEvent(second);
    EXPECT_EQ(NamedStopEventExists(), 1);
    CloseNamedEvent(fresh);
    EXPECT_EQ(NamedStopEventExists(), 0);
}

TEST(NamedObjects, WakeUpQueuedWhileBusyEndsTheNextWait)
{
    ASSERT_EQ(InitWakeup(), 0);
    ASSERT_EQ(QueueWakeup(), 0);
    EXPECT_EQ(AlertableWait(nullptr, 60000), kWaitWokenUp);
    EXPECT_EQ(WaitForStopRequest(nullptr, 10), 0);
}

}  // namespace
