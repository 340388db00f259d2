// Knowledge files: decode, convert, cut and cache any file bytes.
// links: hv_search hv_knowledge
#include "tests/fuzz/hv_fuzz_knowledge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    hvfuzz::CheckKnowledgeReader(data, size);
    return 0;
}
