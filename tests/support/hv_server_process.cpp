// hv_server_process.cpp - fork + execve, the readiness wait and the stop by PID
// shared by the test servers.
#include "tests/support/hv_server_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

// The three functions pass one PID along: the caller keeps what the start returned and hands its
// address to the wait and the stop, which set it to -1 once they find the child gone.
extern char** environ;

namespace hvtest {

// args[0] must be a path, as execve does not search PATH. When execve fails the caller still gets
// a PID; the failure shows later as exit status 127.
pid_t StartServerProcess(const std::vector<std::string>& args, const std::string& errorLog, int deathSignal)
{
    // Everything the child touches is made before fork: the test program has
    // threads, so the child must not allocate.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const char* errorPath = errorLog.empty() ? "/dev/null" : errorLog.c_str();
    int errorFlags = errorLog.empty() ? O_WRONLY : O_WRONLY | O_CREAT | O_TRUNC;
    pid_t pid = fork();
    if (pid != 0) return pid < 0 ? -1 : pid;
    // This outlasts execve and is tied to the thread that called fork: the signal comes when that
    // thread ends, even if the process lives on.
    prctl(PR_SET_PDEATHSIG, deathSignal);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
        dup2(devnull, 0);
        dup2(devnull, 1);
    }
    int err = open(errorPath, errorFlags, 0644);
    if (err >= 0) dup2(err, 2);
    execve(argv[0], argv.data(), environ);
    _exit(127);
}

ServerStart WaitServerReady(pid_t* pid, int limitSeconds, const std::function<bool()>& ready)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // Checked before ready(), so that a dead child is not reported as ready.
        if (waitpid(*pid, &status, WNOHANG) == *pid) {
            *pid = -1;
            return ServerStart::kExited;
        }
        if (ready()) return ServerStart::kReady;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // *pid is kept here: the child is not reaped and remains the caller's to stop.
    return ServerStart::kTimedOut;
}

void StopServerProcess(pid_t* pid, int stopSignal, int graceSeconds)
{
    if (*pid <= 0) return;
    kill(*pid, stopSignal);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(graceSeconds);
    int status = 0;
    for (;;) {
        pid_t r = waitpid(*pid, &status, WNOHANG);
        // An error such as ECHILD, when the child was already reaped, also ends the wait.
        if (r == *pid || (r < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(*pid, SIGKILL);
            while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {}
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    *pid = -1;
}

}  // namespace hvtest
