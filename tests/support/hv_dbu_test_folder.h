// hv_dbu_test_folder.h - a temporary folder for tests, removed with everything
// in it when the object goes away, and the removal itself (RemoveTree).
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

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
    static std::string* paths[8];
    static int count = 0;
    if (path.empty() || count == 8) return;
    paths[count] = new std::string(path);
    if (count++ == 0)
        atexit([] {
            for (int i = 0; i < count; i++) RemoveTree(*paths[i]);
        });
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
