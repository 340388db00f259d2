// hv_large_blocks.h - huge pages for blocks of several megabytes: row-list blocks
// the storage of long page answers.
//
// Touching fresh memory costs one page fault per 4 KiB page, and on a virtual
// machine each fault is expensive: a 50 MB answer then spends more time in the
// kernel than in being written. Blocks of at least kLargeBlockBytes are asked to
// be backed by 2 MiB pages where the kernel offers transparent huge pages
// (madvise mode or always); elsewhere the advice is a no-op and nothing changes.
#pragma once

#include <stddef.h>

// Blocks this large or larger are worth the advice (they hold at least one
// whole 2 MiB page wherever they start).
inline constexpr size_t kLargeBlockBytes = 4u << 20;

// Advises huge pages for the pages that hold [p, p + n), which may lie in a
// malloc'ed block; the kernel backs their 2 MiB-aligned part with huge pages.
// The whole pages are advised, not only the aligned part: glibc maps a block
// this large on its own, and a mapping split by the advice could no longer
// grow in place (realloc would copy it). Does nothing for a smaller range.
void AdviseLargeBlock(void* p, size_t n);
