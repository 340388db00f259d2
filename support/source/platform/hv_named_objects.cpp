// hv_named_objects.cpp - stop event, configuration-edit lock and status
// section as files in the run folder and POSIX shared memory.
#include "platform/hv_named_objects.h"

#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/hv_run_folder.h"

struct NamedEvent {
    int fd = -1;
    int inotifyFd = -1;
    int holder = 0;  // 1 when this handle keeps the event alive (a run's handle)
    char path[HV_RUN_FOLDER_MAX + 64] = {0};
};

struct ConfigEditLock {
    int fd = -1;
};

static int StopEventPath(char* out, size_t outSize)
{
    return BuildRunFolderPath(HV_STOP_EVENT_NAME, out, outSize);
}

static int SameFile(int fd, const char* path)
{
    struct stat a, b;
    if (fstat(fd, &a) != 0 || stat(path, &b) != 0) return 0;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

static void WatchEvent(NamedEvent* event)
{
    event->inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (event->inotifyFd < 0) return;
    if (inotify_add_watch(event->inotifyFd, event->path, IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB) < 0) {
        close(event->inotifyFd);
        event->inotifyFd = -1;
    }
}

NamedEvent* CreateNamedStopEvent(void)
{
    if (EnsureRunFolder() != 0) return nullptr;
    NamedEvent* event = new NamedEvent;
    if (StopEventPath(event->path, sizeof event->path) != 0) {
        delete event;
        return nullptr;
    }
    // A last holder may remove the file between our open and our lock; the
    // locked file must still be the one at the path, else start again.
    for (int attempt = 0; attempt < 20; attempt++) {
        int fd = open(event->path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
        if (fd < 0) break;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            break;
        }
        if (st.st_uid == geteuid()) fchmod(fd, 0660);
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // Nobody holds it: a new event starts clear.
            if (SameFile(fd, event->path)) {
                if (ftruncate(fd, 0) != 0) {
                    close(fd);
                    break;
                }
            }
            flock(fd, LOCK_SH);
        } else if (flock(fd, LOCK_SH) != 0) {
            close(fd);
            break;
        }
        if (!SameFile(fd, event->path)) {
            close(fd);
            continue;
        }
        event->fd = fd;
        event->holder = 1;
        WatchEvent(event);
        return event;
    }
    delete event;
    return nullptr;
}

NamedEvent* OpenNamedStopEvent(void)
{
    char path[HV_RUN_FOLDER_MAX + 64];
    if (StopEventPath(path, sizeof path) != 0) return nullptr;
    int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    // The event exists only while a run holds its shared lock.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        flock(fd, LOCK_UN);
        close(fd);
        return nullptr;
    }
    NamedEvent* event = new NamedEvent;
    event->fd = fd;
    memcpy(event->path, path, sizeof path);
    WatchEvent(event);
    return event;
}

int SetNamedEvent(NamedEvent* event)
{
    if (!event || event->fd < 0) return 1;
    ssize_t n;
    do {
        n = pwrite(event->fd, "1", 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 1 ? 0 : 1;
}

int IsNamedEventSet(NamedEvent* event)
{
    if (!event || event->fd < 0) return 0;
    char c = 0;
    return (pread(event->fd, &c, 1, 0) == 1 && c == '1') ? 1 : 0;
}

int NamedEventWaitFd(NamedEvent* event)
{
    return event ? event->inotifyFd : -1;
}

void DrainNamedEventWaitFd(NamedEvent* event)
{
    if (!event || event->inotifyFd < 0) return;
    char buf[4096];
    while (read(event->inotifyFd, buf, sizeof buf) > 0) {}
}

void CloseNamedEvent(NamedEvent* event)
{
    if (!event) return;
    if (event->inotifyFd >= 0) close(event->inotifyFd);
    if (event->fd >= 0) {
        // The last holder removes the file, so the event no longer exists.
        if (event->holder && flock(event->fd, LOCK_EX | LOCK_NB) == 0 && SameFile(event->fd, event->path))
            unlink(event->path);
        close(event->fd);
    }
    delete event;
}

int NamedStopEventExists(void)
{
    NamedEvent* event = OpenNamedStopEvent();
    if (!event) return 0;
    CloseNamedEvent(event);
    return 1;
}

// The lock belongs to a thread, as a mutex does: the holding thread may take
// it again (each take paired with one release); any other thread, in this
// process or another, is refused.
static thread_local int t_editFd = -1;
static thread_local int t_editDepth = 0;

ConfigEditLock* TryLockConfigEdit(void)
{
    if (t_editDepth > 0) {
        t_editDepth++;
        ConfigEditLock* nested = new ConfigEditLock;
        nested->fd = t_editFd;
        return nested;
    }
    char path[HV_RUN_FOLDER_MAX + 64];
    if (EnsureRunFolder() != 0 || BuildRunFolderPath(HV_CONFIG_EDIT_NAME, path, sizeof path) != 0) return nullptr;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    if (st.st_uid == geteuid()) fchmod(fd, 0660);
    // Each thread opens its own file description, so another thread of this
    // process is refused too; a holder that dies drops its lock.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return nullptr;
    }
    t_editFd = fd;
    t_editDepth = 1;
    ConfigEditLock* lock = new ConfigEditLock;
    lock->fd = fd;
    return lock;
}

void UnlockConfigEdit(ConfigEditLock* lock)
{
    if (!lock) return;
    if (lock->fd >= 0 && lock->fd == t_editFd && t_editDepth > 0) {
        if (--t_editDepth == 0) {
            flock(t_editFd, LOCK_UN);
            close(t_editFd);
            t_editFd = -1;
        }
    } else if (lock->fd >= 0) {
        // Released on a thread that does not hold it: let it go all the same.
        flock(lock->fd, LOCK_UN);
        close(lock->fd);
    }
    delete lock;
}

static std::mutex g_statusLock;
static int g_statusFd = -1;

int GetStatusSectionName(char* out, unsigned outSize)
{
    const char* env = getenv("HELVN_RUNDIR");
    int n;
    if (env && *env) {
        char folder[HV_RUN_FOLDER_MAX + 1];
        if (GetRunFolder(folder, sizeof folder) != 0) return -1;
        uint64_t hash = 1469598103934665603ULL;  // FNV-1a
        for (const char* p = folder; *p; p++) {
            hash ^= (unsigned char)*p;
            hash *= 1099511628211ULL;
        }
        n = snprintf(out, outSize, "/%s.%016llx", HV_STATUS_SECTION_NAME, (unsigned long long)hash);
    } else {
        n = snprintf(out, outSize, "/%s", HV_STATUS_SECTION_NAME);
    }
    return (n > 0 && (unsigned)n < outSize) ? 0 : -1;
}

int PublishStatusSection(uint32_t httpsPort, uint32_t thirdWord)
{
    std::lock_guard<std::mutex> guard(g_statusLock);
    if (g_statusFd < 0) {
        char name[128];
        if (GetStatusSectionName(name, sizeof name) != 0) return 1;
        int fd = shm_open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return 1;
        fchmod(fd, 0644);
        if (ftruncate(fd, HV_STATUS_SECTION_SIZE) != 0) {
            close(fd);
            return 1;
        }
        g_statusFd = fd;
        // The section goes with the process, as it would when its last handle closes.
        static bool atExitSet = false;
        if (!atExitSet) {
            atExitSet = true;
            atexit(CloseStatusSection);
        }
    }
    void* map = mmap(nullptr, HV_STATUS_SECTION_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, g_statusFd, 0);
    if (map == MAP_FAILED) return 1;
    unsigned char* block = (unsigned char*)map;
    uint32_t port = htole32(httpsPort), third = htole32(thirdWord), size = htole32(HV_STATUS_SECTION_SIZE);
    memcpy(block + 4, &port, 4);
    memcpy(block + 8, &third, 4);
    // The size word goes last: a reader that sees 12 sees a complete block.
    std::atomic_thread_fence(std::memory_order_release);
    __atomic_store_n((uint32_t*)block, size, __ATOMIC_RELEASE);
    munmap(map, HV_STATUS_SECTION_SIZE);
    return 0;
}

int ReadStatusSection(uint32_t words[3])
{
    char name[128];
    if (GetStatusSectionName(name, sizeof name) != 0) return 1;
    int fd = shm_open(name, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return 1;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < HV_STATUS_SECTION_SIZE) {
        close(fd);
        return 1;
    }
    void* map = mmap(nullptr, HV_STATUS_SECTION_SIZE, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return 1;
    const unsigned char* block = (const unsigned char*)map;
    uint32_t size = __atomic_load_n((const uint32_t*)block, __ATOMIC_ACQUIRE);
    uint32_t port, third;
    memcpy(&port, block + 4, 4);
    memcpy(&third, block + 8, 4);
    words[0] = le32toh(size);
    words[1] = le32toh(port);
    words[2] = le32toh(third);
    munmap(map, HV_STATUS_SECTION_SIZE);
    return 0;
}

void CloseStatusSection(void)
{
    std::lock_guard<std::mutex> guard(g_statusLock);
    if (g_statusFd < 0) return;
    close(g_statusFd);
    g_statusFd = -1;
    char name[128];
    if (GetStatusSectionName(name, sizeof name) == 0) shm_unlink(name);
}
