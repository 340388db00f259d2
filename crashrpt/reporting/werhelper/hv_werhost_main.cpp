// hv_werhost_main.cpp - werhost <program> [arguments]: runs the program under
// ptrace (its threads followed, its children not), hands it the registration
// socket, passes the stop signals werhost receives and every signal of the
// program on, and offers a crash the program will not catch to werbridge.
// Exits with the program's code or 128 + the signal that ended it, once every
// child is reaped.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "crashrpt/reporting/werhelper/hv_wer_exception_info.h"
#include "crashrpt/reporting/werhelper/hv_werhost.h"

namespace {

std::string OwnFolder(void)
{
    char path[PATH_MAX];
    if (!realpath("/proc/self/exe", path)) return std::string();
    char* slash = strrchr(path, '/');
    if (!slash) return std::string();
    *slash = 0;
    return path;
}

// In the child: waits until the parent traces it, then becomes the program
// with the registration socket inherited.
[[noreturn]] void RunProgram(char** argv, int socket, int gate, const sigset_t& original)
{
    int inherited = dup(socket);  // without close-on-exec
    if (inherited < 0) _exit(127);
    setenv(HV_WERHOST_FD_VARIABLE, std::to_string(inherited).c_str(), 1);
    char byte;
    while (read(gate, &byte, 1) < 0 && errno == EINTR) {}
    sigprocmask(SIG_SETMASK, &original, nullptr);
    execvp(argv[0], argv);
    fprintf(stderr, "werhost: cannot run %s: %s\n", argv[0], strerror(errno));
    _exit(127);
}

bool IsGroupStopSignal(int sig)
{
    return sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
}

// One ptrace stop of a program thread: everything goes on as it would without
// us, except an uncaught crash, which werbridge is offered first.
void HandleStop(WerHost* host, pid_t tid, int status)
{
    int sig = WSTOPSIG(status);
    int event = status >> 16;
    if (event == PTRACE_EVENT_STOP && IsGroupStopSignal(sig)) {
        ptrace(PTRACE_LISTEN, tid, nullptr, nullptr);
        return;
    }
    if (event != 0) {
        ptrace(PTRACE_CONT, tid, nullptr, nullptr);
        return;
    }
    siginfo_t info;
    if (ptrace(PTRACE_GETSIGINFO, tid, nullptr, &info) == 0 && IsUncaughtCrash(host->program, info) &&
        OfferCrash(host, tid, info) == 1)
        return;  // claimed: the program is being killed
    ptrace(PTRACE_CONT, tid, nullptr, (void*)(intptr_t)sig);
}

int ExitCodeOf(const WerHost& host, int status)
{
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (!WIFSIGNALED(status)) return 1;
    int sig = WTERMSIG(status);
    // A claimed crash ends with the kill that claims it; report the crash.
    if (sig == SIGKILL && host.claimedSignal) sig = host.claimedSignal;
    return 128 + sig;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: werhost <program> [arguments]\n");
        return 2;
    }
    WerHost host;
    host.folder = OwnFolder();
    int sockets[2];
    int gate[2];
    if (host.folder.empty() || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0 ||
        pipe2(gate, O_CLOEXEC) != 0) {
        fprintf(stderr, "werhost: cannot prepare: %s\n", strerror(errno));
        return 1;
    }
    sigset_t handled, original;
    sigemptyset(&handled);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, sig);
    sigprocmask(SIG_BLOCK, &handled, &original);
    int signals = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);

    pid_t program = fork();
    if (program < 0) {
        fprintf(stderr, "werhost: cannot start %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    if (program == 0) {
        close(sockets[0]);
        close(gate[1]);
        RunProgram(argv + 1, sockets[1], gate[0], original);
    }
    close(sockets[1]);
    close(gate[0]);
    host.program = program;
    host.socket = sockets[0];
    if (ptrace(PTRACE_SEIZE, program, nullptr, (void*)(uintptr_t)(PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL)) != 0) {
        fprintf(stderr, "werhost: cannot trace %s: %s\n", argv[1], strerror(errno));
        kill(program, SIGKILL);
        waitpid(program, nullptr, 0);
        return 1;
    }
    close(gate[1]);  // the program may start

    int result = -1;
    while (result < 0) {
        struct pollfd watched[2] = {{signals, POLLIN, 0}, {host.socket, POLLIN, 0}};
        if (poll(watched, host.socket >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) break;
        if (host.socket >= 0 && (watched[1].revents & (POLLIN | POLLHUP | POLLERR)) && ServeRegistration(&host) < 0) {
            // Closed by an exec or the program's end: a block address
            // registered before it names nothing any more.
            close(host.socket);
            host.socket = -1;
            host.blockAddress = 0;
        }
        struct signalfd_siginfo received;
        while (read(signals, &received, sizeof received) == (ssize_t)sizeof received) {
            int sig = (int)received.ssi_signo;
            if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) kill(program, sig);
        }
        int status;
        pid_t tid;
        while ((tid = waitpid(-1, &status, WNOHANG | __WALL)) > 0) {
            if (WIFSTOPPED(status))
                HandleStop(&host, tid, status);
            else if (tid == program)
                result = ExitCodeOf(host, status);
        }
    }
    if (host.socket >= 0) close(host.socket);
    // Senders started for a crash are our children too.
    while (waitpid(-1, nullptr, __WALL) > 0 || errno == EINTR) {}
    return result < 0 ? 1 : result;
}
