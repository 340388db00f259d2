// hv_crash_test_util.h - small helpers shared by the crash tests: a temporary
// folder removed afterwards, file reading, and running a function in a forked
// child to see how that child ends.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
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

inline void SetModTime(const std::string& path, time_t when)
{
    struct timespec times[2];
    times[0].tv_sec = when;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}
