// hv_chunk_buffer.h - ChunkBuffer, a byte queue of fixed 1,024-byte blocks.
//
// It collects data whose size is open until the end without ever moving what was
// already stored: form values and uploads as the web server delivers them, the text
// of the configuration file while it is written, request bodies read back by pages.
// An optional byte limit turns it into a window over the newest data: whole blocks
// are dropped from the front while the total exceeds the limit.
// The buffer owns its blocks; the owner releases them with PlainList::Clear(&blocks)
// (or ChunkBuffer::Free, which also zeroes the total).
#pragma once

#include <cstdint>

#include "core/hv_plain_list.h"

struct ChunkBlock {
    static constexpr int32_t kSize = 1024;
    char data[kSize + 1];  // the bytes; a NUL follows the used part
    int32_t used;          // 0 to 1,024; only the last block may be partly filled
    uint32_t spare;        // zero
    ChunkBlock* previous;  // toward the first block
    ChunkBlock* next;      // toward the last block
};

struct ChunkBuffer {
    uint32_t spare;  // unused; zero
    int32_t total;   // bytes held in all blocks
    PlainListHeader<ChunkBlock> blocks;
    uint32_t limit;  // 0 = no limit; otherwise the most bytes kept

    // Empty buffer with the given byte limit (a zero-filled buffer is empty with no limit).
    ChunkBuffer* Init(uint32_t byteLimit = 0);
    // Frees every block and zeroes the total; the limit stays.
    void Free();

    // Appends and then trims to the limit. 0, or -1 when a block could not be allocated
    // or the total would pass INT32_MAX (what fitted stays stored).
    int32_t Append(const void* bytes, int32_t length);
    // Copies up to n of the oldest bytes, in order; no terminator. Returns the count.
    int32_t CopyOut(void* destination, int32_t n) const;
    // Drops whole blocks from the front while the total exceeds a non-zero limit.
    int32_t TrimToLimit();
    // New empty block linked as the last one; null when it cannot be allocated.
    static ChunkBlock* AddBlock(PlainListHeader<ChunkBlock>* list);
};
