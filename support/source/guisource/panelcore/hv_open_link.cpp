// hv_open_link.cpp - xdg-open through posix_spawnp with an argument vector.
#include "guisource/panelcore/hv_open_link.h"

#include <errno.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

extern char** environ;

int OpenLinkTarget(const char* target)
{
    if (!target || !*target) return 22;  // EINVAL
    char program[] = "xdg-open";
    char* argv[] = {program, const_cast<char*>(target), nullptr};
    pid_t pid = -1;
    int failure = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
    if (failure) return failure;
    std::thread([pid] {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
    return 0;
}
