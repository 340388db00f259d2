// hv_social_abort.cpp - the social abort flag.
#include "workers/hv_social_abort.h"

#include <atomic>

namespace {
// One lock-free flag shared by all threads of the process, stored as 0 or 1.
std::atomic<int> g_socialAbort{0};
}

void SetSocialAbort(int value)
{
    g_socialAbort.store(value ? 1 : 0);
}

int SocialAbortRequested(void)
{
    return g_socialAbort.load();
}
