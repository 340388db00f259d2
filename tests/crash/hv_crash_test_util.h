// hv_crash_test_util.h - small helpers shared by the crash tests: a temporary
// folder removed afterwards, file reading, running a function in a forked
// child to see how that child ends, and starting a program with its output in
// a file.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/hv_dbu_test_folder.h"

struct CrashTempDir {
    std::string path;
    CrashTempDir()
    {
        char pattern[] = "/tmp/hvcrash.XXXXXX";
        char* made = mkdtemp(pattern);
        path = made ? made : "";
    }
    ~CrashTempDir()
    {
        if (!path.empty()) hvtest::RemoveTree(path);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline std::string ReadFileText(const std::string& path)
{
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return text;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    fclose(f);
    return text;
}

inline void WriteFileText(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

inline bool PathExists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline std::vector<std::string> ListFolder(const std::string& path)
{
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (!dir) return names;
    while (struct dirent* e = readdir(dir))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    closedir(dir);
    return names;
}

// Report folders (crash identifiers) in a queue.
inline std::vector<std::string> ListReports(const std::string& queue)
{
    std::vector<std::string> reports;
    for (const std::string& n : ListFolder(queue))
        if (n.size() == 36 && n[8] == '-') reports.push_back(n);
    return reports;
}

// Runs body in a forked child; returns the wait status.
inline int RunInChild(const std::function<void()>& body)
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// Starts args[0] with exactly the environment env, its standard output and
// error going to a new outputPath; inChild runs in the child just before the
// program replaces it.  Returns the pid.
inline pid_t StartProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                          const std::string& outputPath, const std::function<void()>& inChild = nullptr)
{
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back((char*)a.c_str());
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back((char*)e.c_str());
    envp.push_back(nullptr);
    unlink(outputPath.c_str());  // no earlier run's output may be taken for this one's
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        // The programs start with the default signal handling, whatever the
        // test run inherited (nohup ignores SIGHUP, a runner may block some).
        for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGPIPE}) signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (inChild) inChild();
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

inline void SetModTime(const std::string& path, time_t when)
{
    struct timespec times[2];
    times[0].tv_sec = when;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}
