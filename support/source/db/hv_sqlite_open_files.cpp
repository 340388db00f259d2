// hv_sqlite_open_files.cpp - SQLite database files open in this process and
// the descriptors kept open with them (hv_sqlite_open_files.h).
#include "db/hv_sqlite_open_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace {

struct OpenFile {
    int connections = 0;
    std::vector<int> kept;  // descriptors closed with the last connection
};

std::mutex& Lock()
{
    static std::mutex lock;
    return lock;
}

std::map<std::pair<dev_t, ino_t>, OpenFile>& Files()
{
    static std::map<std::pair<dev_t, ino_t>, OpenFile> files;
    return files;
}

}  // namespace

void NoteSQLiteFileOpened(dev_t device, ino_t inode)
{
    std::lock_guard<std::mutex> guard(Lock());
    Files()[{device, inode}].connections++;
}

void NoteSQLiteFileClosed(dev_t device, ino_t inode)
{
    std::vector<int> closing;
    {
        std::lock_guard<std::mutex> guard(Lock());
        auto it = Files().find({device, inode});
        if (it == Files().end()) return;
        if (--it->second.connections > 0) return;
        closing.swap(it->second.kept);
        Files().erase(it);
    }
    // After sqlite3_close: SQLite's own locks on the file are gone already.
    for (int fd : closing) close(fd);
}

int SQLiteConnectionsOnFile(dev_t device, ino_t inode)
{
    std::lock_guard<std::mutex> guard(Lock());
    auto it = Files().find({device, inode});
    return it == Files().end() ? 0 : it->second.connections;
}

void CloseWhenNoSQLiteConnection(int fd)
{
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0) {
        std::lock_guard<std::mutex> guard(Lock());
        auto it = Files().find({st.st_dev, st.st_ino});
        if (it != Files().end()) {
            it->second.kept.push_back(fd);
            return;
        }
    }
    close(fd);
}
