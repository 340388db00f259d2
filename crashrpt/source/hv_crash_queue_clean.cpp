// hv_crash_queue_clean.cpp - keeps the six newest reports of the queue.
//
// A report is everything whose name up to the first dot is the same (a report
// folder and an archive of the same name).  Deletion works relative to folder
// descriptors and never follows a symbolic link: a link is removed as a link,
// and a report folder is emptied one level deep only.
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crashrpt/include/hv_crash_queue.h"

namespace {
// Trims a report folder in two passes. The folder's entries are first read into a list with their
// times, then grouped by report name, each group taking the time of its newest entry. When there
// are more groups than the limit, the oldest go, with all the entries listed under them. The
// queue's descriptor stays open through both passes, because entries are looked up and removed
// relative to it.
struct Entry {
    std::string name;
    uint64_t written;
    bool folder;
};
struct Group {
    std::string name;
    uint64_t newest;
};

void EmptyAndRemoveFolder(int queue, const std::string& name)
{
    int fd = openat(queue, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        // closedir also closes the descriptor behind the stream, so the stream gets a duplicate
        // and fd stays usable for the deletes below. Names are gathered first because removing
        // entries during the walk makes it unspecified which names readdir still returns.
        DIR* dir = fdopendir(dup(fd));
        std::vector<std::string> files;
        if (dir) {
            while (struct dirent* e = readdir(dir)) {
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) files.push_back(e->d_name);
            }
            closedir(dir);
        }
        for (const std::string& f : files) {
            struct stat st;
            if (fstatat(fd, f.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
                unlinkat(fd, f.c_str(), 0);
        }
        close(fd);
    }
    // Succeeds only on an empty folder, so one that still holds a subfolder stays, less its other
    // files.
    unlinkat(queue, name.c_str(), AT_REMOVEDIR);
}
}  // namespace

void CleanCrashReportFolder(const char* reportFolder)
{
    int queue = open(reportFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (queue < 0) return;
    DIR* dir = fdopendir(dup(queue));
    if (!dir) {
        close(queue);
        return;
    }
    std::vector<Entry> entries;
    while (struct dirent* e = readdir(dir)) {
        const char* n = e->d_name;
        if (!strcmp(n, ".") || !strcmp(n, "..") || !strcasecmp(n, "Logs") || !strcasecmp(n, "wer") ||
            !strcasecmp(n, "~CrashRpt.ini"))
            continue;
        if (entries.size() >= 256) break;
        struct stat st;
        if (fstatat(queue, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        std::string name = n;
        if (name.size() > 259) continue;
        entries.push_back(
            Entry{name, CrashFileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), S_ISDIR(st.st_mode)});
    }
    closedir(dir);

    std::vector<Group> groups;
    for (const Entry& e : entries) {
        // run1.zip and the folder run1 both give run1. A name that starts with a dot gives an
        // empty string and joins no group, so this cleanup never removes it.
        std::string report = e.name.substr(0, e.name.find('.'));
        if (report.empty()) continue;
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const Group& g) { return strcasecmp(g.name.c_str(), report.c_str()) == 0; });
        if (it == groups.end()) {
            if (groups.size() < 256) groups.push_back(Group{report, e.written});
        } else if (e.written > it->newest) {
            it->newest = e.written;
        }
    }
    if (groups.size() > HV_CRASH_KEEP_REPORTS) {
        std::stable_sort(groups.begin(), groups.end(),
                         [](const Group& a, const Group& b) { return a.newest < b.newest; });
        // The sort puts the oldest groups first: with nine groups and a limit of six, drop is 3
        // and indexes 0 to 2 are removed.
        size_t drop = groups.size() - HV_CRASH_KEEP_REPORTS;
        for (size_t i = 0; i < drop; ++i) {
            for (const Entry& e : entries) {
                std::string report = e.name.substr(0, e.name.find('.'));
                if (strcasecmp(report.c_str(), groups[i].name.c_str()) != 0) continue;
                if (e.folder)
                    EmptyAndRemoveFolder(queue, e.name);
                else
                    unlinkat(queue, e.name.c_str(), 0);
            }
        }
    }
    close(queue);
}
