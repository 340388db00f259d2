// hv_open_link.cpp - xdg-open through posix_spawnp with an argument vector.
#include "guisource/panelcore/hv_open_link.h"

#include <errno.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

// Runs xdg-open directly with an argument vector, so no shell reads the target, and collects the
// child's exit status in one of two ways. A detached thread blocks in waitpid, or a watch keeps
// the pid for CheckWatchedOpen to poll. StartWatchedOpen hands a pending child over to the thread
// before it starts the next one.
extern char** environ;

namespace {

int SpawnXdgOpen(const char* target, pid_t* pid)
{
    if (!target || !*target) return EINVAL;
    char program[] = "xdg-open";
    char* argv[] = {program, const_cast<char*>(target), nullptr};
    return posix_spawnp(pid, "xdg-open", nullptr, nullptr, argv, environ);
}

void ReapInBackground(pid_t pid)
{
    std::thread([pid] {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
}

}  // namespace

int OpenLinkTarget(const char* target)
{
    pid_t pid = -1;
    int failure = SpawnXdgOpen(target, &pid);
    if (failure) return failure;
    ReapInBackground(pid);
    return 0;
}

int StartWatchedOpen(const char* target, OpenLinkWatch* watch)
{
    // A watch still pending from an earlier click is no longer looked at.
    if (watch->pid > 0) ReapInBackground(watch->pid);
    // Cleared before the spawn, so a failed start does not leave a pid that the reaper thread now
    // waits for.
    watch->pid = 0;
    pid_t pid = -1;
    int failure = SpawnXdgOpen(target, &pid);
    if (failure) return failure;
    watch->pid = pid;
    return 0;
}

int CheckWatchedOpen(OpenLinkWatch* watch)
{
    if (watch->pid <= 0) return -1;
    int status = 0;
    pid_t done;
    while ((done = waitpid(watch->pid, &status, WNOHANG)) < 0 && errno == EINTR) {}
    if (done == 0) return -1;
    // Forgotten once the child is gone, as the system may give its pid to another process.
    watch->pid = 0;
    if (done < 0) return 0;  // reaped elsewhere: nothing tells of a failure
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 0;
}
