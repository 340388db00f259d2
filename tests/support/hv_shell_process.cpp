// hv_shell_process.cpp - temporary folders and child processes for the
// service shell's tests.
#include "tests/support/hv_shell_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

ShellTestFolder::ShellTestFolder()
{
    char pattern[] = "/tmp/hvshell.XXXXXX";
    char* made = mkdtemp(pattern);
    root = made ? made : "";
    data = root + "/data";
    run = root + "/run";
    registry = root + "/etc/registry.ini";
    units = root + "/units";
    mkdir(units.c_str(), 0755);
}

ShellTestFolder::~ShellTestFolder()
{
    if (root.size() > 5) {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
}

std::vector<std::string> ShellTestFolder::Environment(const std::map<std::string, std::string>& extra) const
{
    std::map<std::string, std::string> vars = {
        {"HOME", root},
        {"PATH", "/usr/bin:/bin"},
        {"HELVN_APPDATA", data},
        {"HELVN_RUNDIR", run},
        {"HELVN_REGISTRY", registry},
        {"HELVN_UNITDIR", units},
        {"HELVN_SERVICE_MANAGER", "none"},
        {"HELVN_CRASHRPT_STOREONLY", "1"},
    };
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"}) {
        const char* value = getenv(keep);
        if (value) vars[keep] = value;
    }
    for (const auto& kv : extra) {
        if (kv.second.empty())
            vars.erase(kv.first);
        else
            vars[kv.first] = kv.second;
    }
    std::vector<std::string> env;
    for (const auto& kv : vars) env.push_back(kv.first + "=" + kv.second);
    return env;
}

void ShellTestFolder::ApplyToThisProcess() const
{
    setenv("HELVN_APPDATA", data.c_str(), 1);
    setenv("HELVN_RUNDIR", run.c_str(), 1);
    setenv("HELVN_REGISTRY", registry.c_str(), 1);
    setenv("HELVN_UNITDIR", units.c_str(), 1);
    setenv("HELVN_SERVICE_MANAGER", "none", 1);
}

ChildProcess StartProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, bool ownProcessGroup)
{
    ChildProcess child;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return child;
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling, as from a login shell.
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (ownProcessGroup) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return child;
    }
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    child.pid = pid;
    child.outFd = fds[0];
    return child;
}

void ReadAvailable(ChildProcess* child)
{
    if (child->outFd < 0) return;
    char buf[4096];
    for (;;) {
        ssize_t n = read(child->outFd, buf, sizeof buf);
        if (n > 0) {
            child->output.append(buf, (size_t)n);
            continue;
        }
        if (n == 0) {
            close(child->outFd);
            child->outFd = -1;
        }
        return;
    }
}

static long long NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int WaitForExit(ChildProcess* child, int limitMs)
{
    if (child->pid <= 0) return -1;
    long long deadline = NowMs() + limitMs;
    for (;;) {
        ReadAvailable(child);
        int status = 0;
        pid_t r = waitpid(child->pid, &status, WNOHANG);
        if (r == child->pid) {
            child->pid = -1;
            // Collect what is left in the pipe.
            if (child->outFd >= 0) fcntl(child->outFd, F_SETFL, 0);
            while (child->outFd >= 0) {
                char buf[4096];
                ssize_t n = read(child->outFd, buf, sizeof buf);
                if (n > 0)
                    child->output.append(buf, (size_t)n);
                else {
                    close(child->outFd);
                    child->outFd = -1;
                }
            }
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
            return -1;
        }
        if (NowMs() >= deadline) return -1;
        struct pollfd p = {child->outFd, POLLIN, 0};
        poll(child->outFd >= 0 ? &p : nullptr, child->outFd >= 0 ? 1 : 0, 20);
    }
}

void KillChild(ChildProcess* child)
{
    if (child->pid > 0) {
        kill(child->pid, SIGKILL);
        waitpid(child->pid, nullptr, 0);
        child->pid = -1;
    }
    if (child->outFd >= 0) {
        close(child->outFd);
        child->outFd = -1;
    }
}

int RunProgram(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
               std::string* output, int limitMs)
{
    ChildProcess child = StartProgram(program, args, env);
    int rc = WaitForExit(&child, limitMs);
    if (rc == -1) KillChild(&child);
    if (output) *output = child.output;
    return rc;
}

std::string ReadFileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFileText(const std::string& path, const std::string& text, int mode)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    chmod(path.c_str(), (mode_t)mode);
}
