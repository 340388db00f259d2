// hv_kill_point.cpp - the test builds' kill, hold and announce points.
#include "platform/hv_kill_point.h"

#ifdef HV_TEST_KILL_POINTS
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

std::atomic<int> g_passes{0};

bool NameInList(const char* list, const char* name)
{
    const size_t n = strlen(name);
    for (const char* at = list; at && *at;) {
        const char* end = strchr(at, ',');
        const size_t length = end ? static_cast<size_t>(end - at) : strlen(at);
        if (length == n && strncmp(at, name, n) == 0) return true;
        at = end ? end + 1 : nullptr;
    }
    return false;
}

std::string PointFile(const char* name, const char* suffix)
{
    const char* dir = getenv("HV_TEST_POINT_DIR");
    return std::string(dir ? dir : ".") + "/" + name + suffix;
}

void Touch(const std::string& path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
}

// The first pass makes "<name>.held" (the later ones find it and go on); the
// test is a separate process, so its answer is a file, looked for often.
void HoldOnFirstPass(const char* name)
{
    int fd = open(PointFile(name, ".held").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    close(fd);
    const std::string go = PointFile(name, ".go");
    const struct timespec pause = {0, 5 * 1000 * 1000};
    while (access(go.c_str(), F_OK) != 0) nanosleep(&pause, nullptr);
}

}  // namespace

void KillPoint(const char* name)
{
    const char* announce = getenv("HV_TEST_ANNOUNCE_AT");
    if (announce && NameInList(announce, name)) Touch(PointFile(name, ".passed"));
    const char* hold = getenv("HV_TEST_HOLD_AT");
    if (hold && NameInList(hold, name)) HoldOnFirstPass(name);
    const char* at = getenv("HV_TEST_KILL_AT");
    if (!at || strcmp(at, name) != 0) return;
    const char* after = getenv("HV_TEST_KILL_AFTER");
    int limit = after ? atoi(after) : 1;
    if (g_passes.fetch_add(1) + 1 >= limit) raise(SIGKILL);
}
#else
void KillPoint(const char*) {}
#endif
