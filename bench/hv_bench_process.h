// hv_bench_process.h - starting a program for a benchmark (itself again in a
// child role, or under werhost) with extra environment variables, the folder
// where helvnd's companions (werhost, faultpost, werbridge) are built, and the
// comparison of two ways of running the same thing.
#pragma once

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <functional>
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

inline double SecondsSince(const struct timespec& t0)
{
    struct timespec t1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    return (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
}

// Each iteration times the base way and then the other, so that both see the
// same machine load (a timing below 0 is a failure).  Reports each one's mean
// in milliseconds and the other's speed as a share of the base's.
inline void CompareTwoWays(benchmark::State& state, const char* baseName, const std::function<double()>& base,
                           const char* otherName, const std::function<double()>& other, const char* shareName)
{
    double baseSeconds = 0, otherSeconds = 0;
    for (auto _ : state) {
        double a = base(), b = other();
        if (a < 0 || b < 0) {
            state.SkipWithError("a program did not end as expected");
            break;
        }
        baseSeconds += a;
        otherSeconds += b;
    }
    double runs = (double)state.iterations();
    state.counters[baseName] = baseSeconds * 1000 / runs;
    state.counters[otherName] = otherSeconds * 1000 / runs;
    state.counters[shareName] = otherSeconds > 0 ? 100.0 * baseSeconds / otherSeconds : 0;
}
