// hv_test_setting.cpp - the test builds' lowered limits.
#include "platform/hv_test_setting.h"

#ifdef HV_TEST_SETTINGS
#include <stdlib.h>

// Reads a limit from the environment as plain decimal text: the first-character test turns away
// the signs and blanks that strtoull would accept, and "10s" or "0" gives fallback.
uint64_t TestBuildSetting(const char* name, uint64_t fallback)
{
    const char* text = getenv(name);
    if (!text || *text < '0' || *text > '9') return fallback;
    char* end = nullptr;
    unsigned long long value = strtoull(text, &end, 10);
    return (*end == 0 && value > 0) ? (uint64_t)value : fallback;
}
#else
uint64_t TestBuildSetting(const char*, uint64_t fallback)
{
    return fallback;
}
#endif
