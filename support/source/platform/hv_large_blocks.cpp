// hv_large_blocks.cpp - huge-page advice for large blocks (see hv_large_blocks.h).
#include "platform/hv_large_blocks.h"

#include <stdint.h>
#include <sys/mman.h>

namespace {

constexpr uintptr_t kPage = 4096;

}  // namespace

void AdviseLargeBlock(void* p, size_t n)
{
    if (!p || n < kLargeBlockBytes) return;
    uintptr_t start = reinterpret_cast<uintptr_t>(p) & ~(kPage - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n + kPage - 1) & ~(kPage - 1);
    // The advice only changes how later faults are served; a refusal (no THP,
    // an old kernel) leaves ordinary pages, so its result is not needed.
    (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}
