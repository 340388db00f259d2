// fuzz_html_sanitizer.cpp - the sanitizer over any bytes, in any mode.
// links: hv_mail
#include "tests/fuzz/hv_fuzz_html_sanitizer.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string problems = hvfuzz::CheckSanitizerProperties(data, size);
    if (!problems.empty()) {
        fprintf(stderr, "%s", problems.c_str());
        abort();
    }
    return 0;
}
