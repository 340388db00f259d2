// platform/ - the Linux forms of the system interfaces every other folder uses: files, child
// processes, named objects, wake-ups, the registry file, syslog, sd_notify. It includes nothing of
// ours.
//
// hv_child_process.cpp - fork, execv with a fixed argument vector, wait.
#include "platform/hv_child_process.h"

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

int RunProgramAndWait(const char* program, const char* const argv[])
{
    if (!program || !argv || !argv[0]) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        execv(program, const_cast<char* const*>(argv));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}
