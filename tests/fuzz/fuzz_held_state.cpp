// Knowledge files: the held-chunk state reader and the name rules on any bytes.
// links: hv_search hv_knowledge
#include "tests/fuzz/hv_fuzz_knowledge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    hvfuzz::CheckHeldState(data, size);
    return 0;
}
