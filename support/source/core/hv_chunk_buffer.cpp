// core/ - the ground floor above the platform: text and chunk buffers, text conversions, JSON text,
// the log, the configuration file and record, sealing of secrets, data and knowledge folders.
//
// hv_chunk_buffer.cpp - ChunkBuffer operations (see hv_chunk_buffer.h).
// Stored bytes never move: an append costs at most one allocation per 1,024 bytes.
#include "core/hv_chunk_buffer.h"

#include <climits>
#include <cstdlib>
#include <cstring>

ChunkBuffer* ChunkBuffer::Init(uint32_t byteLimit)
{
    spare = 0;
    total = 0;
    blocks.first = nullptr;
    blocks.last = nullptr;
    blocks.count = 0;
    blocks.indexCache = nullptr;
    blocks.cachedCount = -1;
    limit = byteLimit;
    return this;
}

void ChunkBuffer::Free()
{
    PlainList::Clear(&blocks);
    blocks.count = 0;
    blocks.cachedCount = -1;
    total = 0;
}

ChunkBlock* ChunkBuffer::AddBlock(PlainListHeader<ChunkBlock>* list)
{
    if (!list) return nullptr;
    ChunkBlock* block = static_cast<ChunkBlock*>(std::malloc(sizeof(ChunkBlock)));
    if (!block) return nullptr;
    block->data[0] = 0;
    block->used = 0;
    block->spare = 0;
    block->previous = list->last;
    block->next = nullptr;
    if (list->last) {
        list->last->next = block;
    } else {
        list->first = block;
    }
    list->last = block;
    list->count++;
    list->cachedCount = -1;
    return block;
}

int32_t ChunkBuffer::Append(const void* bytes, int32_t length)
{
    if (length <= 0 || !bytes) return 0;
    // The total is a signed 32-bit count; refuse what would overflow it.
    if (total > INT32_MAX - length) return -1;
    const char* p = static_cast<const char*>(bytes);
    int32_t result = 0;
    ChunkBlock* block = blocks.last;
    if (!block) block = AddBlock(&blocks);
    while (block && length > 0) {
        if (block->used == ChunkBlock::kSize) {
            block = AddBlock(&blocks);
            if (!block) break;
        }
        int32_t room = ChunkBlock::kSize - block->used;
        const int32_t take = length < room ? length : room;
        std::memcpy(block->data + block->used, p, static_cast<size_t>(take));
        block->used += take;
        block->data[block->used] = 0;
        total += take;
        p += take;
        length -= take;
    }
    if (length > 0) result = -1;  // a block could not be allocated
    TrimToLimit();
    return result;
}

int32_t ChunkBuffer::CopyOut(void* destination, int32_t n) const
{
    if (!destination || n <= 0) return 0;
    char* w = static_cast<char*>(destination);
    int32_t copied = 0;
    for (const ChunkBlock* block = blocks.first; block && copied < n; block = block->next) {
        const int32_t want = n - copied;
        const int32_t take = block->used < want ? block->used : want;
        std::memcpy(w + copied, block->data, static_cast<size_t>(take));
        copied += take;
    }
    return copied;
}

int32_t ChunkBuffer::TrimToLimit()
{
    if (limit == 0) return 0;
    while (blocks.first && static_cast<int64_t>(total) > static_cast<int64_t>(limit)) {
        ChunkBlock* block = blocks.first;
        total -= block->used;
        blocks.first = block->next;
        if (blocks.first) {
            blocks.first->previous = nullptr;
        } else {
            blocks.last = nullptr;
        }
        std::free(block);
        blocks.count--;
        blocks.cachedCount = -1;
    }
    return 0;
}
