// Search: folding, CJK spacing, tokens, query terms and query on any bytes.
// links: hv_search
#include "tests/search/hv_search_fuzz_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    hvfuzz::CheckSearchText(data, size);
    return 0;
}
