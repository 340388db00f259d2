// hv_bench_process.h - starting a program for a benchmark (itself again in a
// child role, or under werhost) with extra environment variables, and the
// folder where helvnd's companions (werhost, faultpost, werbridge) are built.
#pragma once

#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

inline std::string CompanionFolder()
{
    std::string path = HELVND_PATH;
    return path.substr(0, path.rfind('/'));
}

inline std::string OwnProgramPath()
{
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string();
    path[n] = 0;
    return path;
}

// Starts args[0] with the current environment plus extra; returns its pid or -1.
inline pid_t StartWithEnvironment(const std::vector<std::string>& args, const std::vector<std::string>& extra)
{
    std::vector<std::string> env(extra);
    for (char** e = environ; *e; ++e) env.push_back(*e);
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back((char*)a.c_str());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back((char*)e.c_str());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
}
