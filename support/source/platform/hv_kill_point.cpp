// hv_kill_point.cpp - the test builds' kill points.
#include "platform/hv_kill_point.h"

#ifdef HV_TEST_KILL_POINTS
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace {
std::atomic<int> g_passes{0};
}

void KillPoint(const char* name)
{
    const char* at = getenv("HV_TEST_KILL_AT");
    if (!at || strcmp(at, name) != 0) return;
    const char* after = getenv("HV_TEST_KILL_AFTER");
    int limit = after ? atoi(after) : 1;
    if (g_passes.fetch_add(1) + 1 >= limit) raise(SIGKILL);
}
#else
void KillPoint(const char*) {}
#endif
