// hv_test_setting.h - limits that a test build may lower from the environment,
// so that a test sees a time limit act without waiting it out. Only builds
// with the test suites compile the reading in (as the kill points); elsewhere
// every limit is the one the code names.
#pragma once

#include <stdint.h>

// The environment variable name as a whole number above 0 in a test build;
// otherwise (and when it is unset or not such a number) fallback.
uint64_t TestBuildSetting(const char* name, uint64_t fallback);
