// platform/ - the Linux forms of the system interfaces every other folder uses: files, child
// processes, named objects, wake-ups, the registry file, syslog, sd_notify. It includes nothing of
// ours.
//
// hv_child_process.cpp - fork, execv with a fixed argument vector; wait, capture or detach.
#include "platform/hv_child_process.h"

#include <errno.h>
#include <fcntl.h>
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

namespace {

// Every descriptor above 2 closed (the standard ones are set by the caller).
void CloseOtherDescriptors(int keep)
{
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit < 0 || limit > 65536) limit = 65536;
    for (int fd = 3; fd < limit; fd++)
        if (fd != keep) close(fd);
}

int WaitForChild(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

}  // namespace

int RunProgramCaptured(const char* program, const char* const argv[], std::string* output, size_t maxBytes,
                       bool withErrors)
{
    if (!program || !argv || !argv[0] || !output) return -1;
    output->clear();
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return -1;
    }
    if (pid == 0) {
        int nullFd = open("/dev/null", O_RDWR);
        if (nullFd < 0 || dup2(nullFd, 0) < 0 || dup2(pipeFds[1], 1) < 0 ||
            dup2(withErrors ? pipeFds[1] : nullFd, 2) < 0)
            _exit(127);
        execv(program, const_cast<char* const*>(argv));
        _exit(127);
    }
    close(pipeFds[1]);
    char buffer[4096];
    for (;;) {
        ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size_t room = maxBytes > output->size() ? maxBytes - output->size() : 0;
        output->append(buffer, (size_t)n < room ? (size_t)n : room);
    }
    close(pipeFds[0]);
    return WaitForChild(pid);
}

int StartDetachedProgram(const char* program, const char* const argv[], const char* folder)
{
    if (!program || !argv || !argv[0]) return EINVAL;
    // The grandchild reports a failed step's errno through this pipe; a
    // successful exec closes it empty.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return errno;
    pid_t pid = fork();
    if (pid < 0) {
        int saved = errno;
        close(report[0]);
        close(report[1]);
        return saved;
    }
    if (pid == 0) {
        close(report[0]);
        int failure = 0;
        if (setsid() < 0) failure = errno;
        pid_t grandchild = failure ? -1 : fork();
        if (!failure && grandchild < 0) failure = errno;
        if (failure || grandchild > 0) {
            if (failure) {
                ssize_t ignored = write(report[1], &failure, sizeof failure);
                (void)ignored;
            }
            _exit(0);
        }
        int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (nullFd < 0 || dup2(nullFd, 0) < 0 || dup2(nullFd, 1) < 0 || dup2(nullFd, 2) < 0 ||
            (folder && chdir(folder) != 0))
            failure = errno ? errno : EIO;
        if (!failure) {
            CloseOtherDescriptors(report[1]);
            execv(program, const_cast<char* const*>(argv));
            failure = errno;
        }
        ssize_t ignored = write(report[1], &failure, sizeof failure);
        (void)ignored;
        _exit(127);
    }
    close(report[1]);
    WaitForChild(pid);
    int failure = 0;
    ssize_t n;
    do {
        n = read(report[0], &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    return n == (ssize_t)sizeof failure ? failure : 0;
}
