// platform/ - the Linux forms of the system interfaces every other folder uses: files, child
// processes, named objects, wake-ups, the registry file, syslog, sd_notify. It includes nothing of
// ours.
//
// hv_child_process.cpp - fork, execv with a fixed argument vector; wait, capture or detach.
#include "platform/hv_child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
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

namespace {

// Appends what was read, up to maxBytes in all; the rest is dropped.
void AppendCapped(std::string* output, const char* data, size_t length, size_t maxBytes)
{
    size_t room = maxBytes > output->size() ? maxBytes - output->size() : 0;
    output->append(data, length < room ? length : room);
}

// The errno a child wrote to its report pipe before it gave up, or 0 when the
// pipe closed empty (its exec succeeded); closes the read end.
int TakeReportedFailure(int readEnd)
{
    int failure = 0;
    ssize_t n;
    do {
        n = read(readEnd, &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    close(readEnd);
    return n == (ssize_t)sizeof failure ? failure : 0;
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
        AppendCapped(output, buffer, (size_t)n, maxBytes);
    }
    close(pipeFds[0]);
    return WaitForChild(pid);
}

namespace {

// Real time, whatever clock a test installed: a child runs in real time.
uint64_t MonotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

// Every descriptor above 2 but keep closed: another thread may have opened
// one without close-on-exec just before the fork.
void CloseInheritedDescriptors(int keep)
{
    if ((keep <= 3 || close_range(3, (unsigned)keep - 1, 0) == 0) && close_range((unsigned)keep + 1, ~0u, 0) == 0)
        return;
    CloseOtherDescriptors(keep);
}

// The watched child: a group of its own (so that what it starts ends with
// it), no signal blocked, the output pipe as standard output and no other
// descriptor of the parent's. It dies with the parent, however that ends: a
// watcher killed outright leaves no program running on without a limit. A
// failed step's errno goes through the report pipe, which a successful exec
// closes empty.
[[noreturn]] void ExecWatchedChild(const char* program, const char* const argv[], int output, int report,
                                   bool withErrors, pid_t parent)
{
    int failure = prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 ? 0 : errno;
    if (getppid() != parent) _exit(127);  // the parent ended before the signal was set
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (!failure &&
        (nullFd < 0 || dup2(nullFd, 0) < 0 || dup2(output, 1) < 0 || dup2(withErrors ? output : nullFd, 2) < 0))
        failure = errno ? errno : EIO;
    if (!failure) {
        CloseInheritedDescriptors(report);
        execv(program, const_cast<char* const*>(argv));
        failure = errno;
    }
    ssize_t ignored = write(report, &failure, sizeof failure);
    (void)ignored;
    _exit(127);
}

}  // namespace

WatchedProgramResult RunProgramWatched(const char* program, const char* const argv[], std::string* output,
                                       size_t maxBytes, bool withErrors, uint64_t limitMs, ProgramStopTest stopTest)
{
    WatchedProgramResult result;
    if (!program || !argv || !argv[0] || !output) {
        result.error = EINVAL;
        return result;
    }
    output->clear();
    int pipeFds[2], report[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        result.error = errno;
        return result;
    }
    if (pipe2(report, O_CLOEXEC) != 0) {
        result.error = errno;
        close(pipeFds[0]);
        close(pipeFds[1]);
        return result;
    }
    uint64_t started = MonotonicMs();
    const pid_t self = getpid();
    pid_t pid = fork();
    if (pid == 0) ExecWatchedChild(program, argv, pipeFds[1], report[1], withErrors, self);
    int forkError = errno;
    close(pipeFds[1]);
    close(report[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        close(report[0]);
        result.error = forkError;
        return result;
    }
    setpgid(pid, pid);  // also here, so that a kill before the child's own call reaches the group

    int status = 0;
    bool reaped = false;
    int readFd = pipeFds[0];
    int ended = -1;  // kProgramTimedOut or kProgramStopped once it was killed
    for (;;) {
        if (ended < 0) {
            if (stopTest && stopTest())
                ended = kProgramStopped;
            else if (limitMs && MonotonicMs() - started >= limitMs)
                ended = kProgramTimedOut;
            if (ended >= 0) {
                kill(-pid, SIGKILL);
                kill(pid, SIGKILL);
            }
        }
        pid_t r = waitpid(pid, &status, ended >= 0 ? 0 : WNOHANG);
        if (r == pid) {
            reaped = true;
            break;
        }
        if (r < 0 && errno != EINTR) {
            result.error = errno;
            break;
        }
        if (r < 0 || ended >= 0) continue;
        // Its output, or a tenth of a second; a pipe that something it started
        // still holds open after it ended does not hold this loop.
        struct pollfd fd = {readFd, POLLIN, 0};
        if (poll(&fd, readFd >= 0 ? 1 : 0, 100) > 0 && readFd >= 0) {
            char buffer[4096];
            ssize_t got = read(readFd, buffer, sizeof buffer);
            if (got > 0) {
                AppendCapped(output, buffer, (size_t)got, maxBytes);
            } else if (got == 0 || errno != EINTR) {
                close(readFd);
                readFd = -1;
            }
        }
    }
    // What it wrote just before it ended.
    if (readFd >= 0 && reaped && ended < 0) {
        fcntl(readFd, F_SETFL, O_NONBLOCK);
        char buffer[4096];
        ssize_t got;
        while ((got = read(readFd, buffer, sizeof buffer)) > 0) AppendCapped(output, buffer, (size_t)got, maxBytes);
    }
    if (readFd >= 0) close(readFd);
    // After the child ended no copy of the report pipe's write end is left.
    const int failure = TakeReportedFailure(report[0]);
    if (!reaped) return result;  // lost from sight (result.error says why)
    // A kill that came after the program had already ended is not its end.
    if (ended >= 0 && !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) ended = -1;
    if (failure) {
        result.end = kProgramNotStarted;
        result.error = failure;
    } else if (ended >= 0) {
        result.end = ended;
    } else if (WIFEXITED(status)) {
        result.end = kProgramExited;
        result.code = WEXITSTATUS(status);
    } else {
        result.end = kProgramSignalled;
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return result;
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
    return TakeReportedFailure(report[0]);
}
