// hv_piped_run.cpp - posix_spawnp with two pipes, a poll loop that writes the
// input and reads the output under one deadline, and group kill.
#include "platform/hv_piped_run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int kPipeSize = 1 << 20;
constexpr size_t kReadPiece = 4096;

int64_t NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void CloseFd(int* fd)
{
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Reads what is there; false at the end of the output or once no more is wanted.
bool ReadAvailable(int fd, PipedOutputFn onOutput, void* user)
{
    char piece[kReadPiece];
    for (;;) {
        ssize_t n = read(fd, piece, sizeof piece);
        if (n > 0) {
            if (!onOutput(user, piece, static_cast<size_t>(n))) return false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        return false;
    }
}

bool ChildEnded(pid_t pid)
{
    siginfo_t info{};
    // WNOWAIT: the child stays unreaped, so its process group id cannot be
    // reused before the group is killed.
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

}  // namespace

int RunPipedProgram(const char* const argv[], const void* input, size_t inputLength, int32_t limitMs,
                    PipedOutputFn onOutput, void* user, PipedRunOutcome* outcome)
{
    *outcome = PipedRunOutcome();
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return kPipedRunNoPipes;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return kPipedRunNoPipes;
    }
    // A smaller pipe only means more turns of the loop.
    fcntl(in[1], F_SETPIPE_SZ, kPipeSize);
    fcntl(out[0], F_SETPIPE_SZ, kPipeSize);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);  // the service ignores it; the program gets the normal one
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int spawned = argv && argv[0]
                      ? posix_spawnp(&pid, argv[0], &actions, &attr, const_cast<char* const*>(argv), environ)
                      : EINVAL;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    close(out[1]);
    if (spawned != 0) {
        close(in[1]);
        close(out[0]);
        return kPipedRunNotStarted;
    }
    int writeFd = in[1], readFd = out[0];
    // Readable once the program ended, so its end wakes the loop at once; without
    // it the loop looks every 100 ms.
    int exitFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    fcntl(writeFd, F_SETFL, O_NONBLOCK);
    fcntl(readFd, F_SETFL, O_NONBLOCK);
    const char* next = static_cast<const char*>(input);
    size_t left = input ? inputLength : 0;
    if (left == 0) CloseFd(&writeFd);
    bool reading = true;
    int64_t start = NowMs();
    for (;;) {
        pollfd fds[3];
        int n = 0;
        if (exitFd >= 0) fds[n++] = {exitFd, POLLIN, 0};
        int writeSlot = -1;
        if (writeFd >= 0) {
            writeSlot = n;
            fds[n++] = {writeFd, POLLOUT, 0};
        }
        int readSlot = -1;
        if (reading) {
            readSlot = n;
            fds[n++] = {readFd, POLLIN, 0};
        }
        int64_t elapsed = NowMs() - start;
        int wait = static_cast<int>(limitMs - elapsed < 100 ? (limitMs - elapsed > 0 ? limitMs - elapsed : 0) : 100);
        int ready = poll(fds, static_cast<nfds_t>(n), wait);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0 && writeSlot >= 0 && (fds[writeSlot].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(writeFd, next, left);
            if (w > 0) {
                next += w;
                left -= static_cast<size_t>(w);
                if (left == 0) CloseFd(&writeFd);  // the program sees the end of its input
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                outcome->inputCut = true;  // EPIPE: it stopped reading
                CloseFd(&writeFd);
            }
        }
        if (ready > 0 && readSlot >= 0 && fds[readSlot].revents) reading = ReadAvailable(readFd, onOutput, user);
        if (ChildEnded(pid)) break;
        if (NowMs() - start >= limitMs) {
            kill(-pid, SIGKILL);
            outcome->timedOut = true;
            break;
        }
    }
    if (reading) ReadAvailable(readFd, onOutput, user);
    // Whatever the program started and left holding our pipe goes with it.
    kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    outcome->exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    CloseFd(&writeFd);
    CloseFd(&readFd);
    CloseFd(&exitFd);
    return kPipedRunDone;
}
