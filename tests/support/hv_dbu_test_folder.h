// hv_dbu_test_folder.h - a temporary folder for tests, removed with everything
// in it when the object goes away, and the removal itself (RemoveTree).
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace hvtest {

// Removes path and everything in it (links are removed, not followed); 0 when
// all of it went.
inline int RemoveTree(const std::string& path)
{
    return nftw(
        path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// For a folder whose owner lives as long as the process (so its destructor
// never runs): the folder goes when the process exits.
inline void RemoveTreeAtExit(const std::string& path)
{
    // Made before the handler is registered, so it is destroyed after it runs.
    static std::vector<std::string> paths;
    if (path.empty()) return;
    if (paths.empty())
        atexit([] {
            for (const std::string& p : paths) RemoveTree(p);
        });
    paths.push_back(path);
}

class DbuTestFolder {
public:
    DbuTestFolder()
    {
        char pattern[] = "/tmp/hv_dbu_XXXXXX";
        if (mkdtemp(pattern)) path_ = pattern;
    }
    ~DbuTestFolder()
    {
        if (!path_.empty()) RemoveTree(path_);
    }
    DbuTestFolder(const DbuTestFolder&) = delete;
    DbuTestFolder& operator=(const DbuTestFolder&) = delete;

    const std::string& Path() const { return path_; }
    std::string File(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace hvtest
