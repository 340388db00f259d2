// Search: the ticket mark reader on any file content.
// links: hv_search
#include "tests/search/hv_search_fuzz_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    hvfuzz::CheckMarkFile(data, size);
    return 0;
}
