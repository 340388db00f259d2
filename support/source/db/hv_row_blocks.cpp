// hv_row_blocks.cpp - row blocks, the select attempt's scope and the placement
// of a reader's row (see hv_row_blocks.h).
#include "db/hv_row_blocks.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "core/hv_text_buffer.h"
#include "db/hv_column_types.h"
#include "platform/hv_large_blocks.h"

struct RowBlock {
    std::atomic<int64_t> refs;
    size_t size;     // whole block, header included
    size_t used;     // bytes handed out, header included
    RowBlock* next;  // in the cache of free blocks
};

namespace {

constexpr size_t kAlign = 16;
constexpr size_t kHeader = (sizeof(RowBlock) + kAlign - 1) & ~(kAlign - 1);
constexpr size_t kFirstBlock = 16u << 10;
constexpr size_t kLargestBlock = 8u << 20;

// Free blocks of a long read kept for the next one: their pages are already
// backed, so a page answered again and again does not fault its rows in anew
// (a thread's malloc arena would hand the memory back to the system between
// requests). Blocks smaller than kCachedBlock come and go with malloc.
constexpr size_t kCachedBytes = 32u << 20;
constexpr size_t kCachedBlock = 64u << 10;

thread_local RowBlockScope* t_scope = nullptr;

std::mutex g_cacheLock;
RowBlock* g_cache = nullptr;  // newest first
size_t g_cachedBytes = 0;

// A cached block of at least size bytes (the smallest that fits), or null.
void* TakeCachedBlock(size_t size, size_t* got)
{
    std::lock_guard<std::mutex> lock(g_cacheLock);
    RowBlock** best = nullptr;
    for (RowBlock** b = &g_cache; *b; b = &(*b)->next)
        if ((*b)->size >= size && (!best || (*b)->size < (*best)->size)) best = b;
    if (!best) return nullptr;
    RowBlock* block = *best;
    *best = block->next;
    g_cachedBytes -= block->size;
    *got = block->size;
    return block;
}

// Keeps a free block while the cache has room; false when it is full or the
// block is small.
bool CacheBlock(RowBlock* block)
{
    if (block->size < kCachedBlock) return false;
    std::lock_guard<std::mutex> lock(g_cacheLock);
    if (g_cachedBytes + block->size > kCachedBytes) return false;
    block->next = g_cache;
    g_cache = block;
    g_cachedBytes += block->size;
    return true;
}

size_t Aligned(size_t n)
{
    return (n + kAlign - 1) & ~(kAlign - 1);
}

RowBlock* NewRowBlock(size_t size)
{
    if (size >= kCachedBlock) {
        size_t got = 0;
        if (void* cached = TakeCachedBlock(size, &got)) {
            RowBlock* block = static_cast<RowBlock*>(cached);  // its size as when it was made
            block->refs.store(1, std::memory_order_relaxed);
            block->used = kHeader;
            block->next = nullptr;
            return block;
        }
    }
    void* memory = malloc(size);
    if (!memory) return nullptr;
    AdviseLargeBlock(memory, size);
    RowBlock* block = new (memory) RowBlock;
    block->next = nullptr;
    block->refs.store(1, std::memory_order_relaxed);
    block->size = size;
    block->used = kHeader;
    return block;
}

}  // namespace

RowBlockScope::RowBlockScope() : outer(t_scope), fill(nullptr), nextSize(kFirstBlock)
{
    t_scope = this;
}

RowBlockScope::~RowBlockScope()
{
    if (fill) ReleaseRowBlock(fill);
    t_scope = outer;
}

void* TakeRowBlockRoom(size_t bytes, RowBlock** block)
{
    RowBlockScope* scope = t_scope;
    if (!scope || !block) return nullptr;
    size_t need = Aligned(bytes);
    RowBlock* fill = scope->fill;
    if (!fill || fill->size - fill->used < need) {
        size_t size = scope->nextSize;
        if (size < kHeader + need) size = kHeader + need;  // a row larger than any block gets its own
        RowBlock* fresh = NewRowBlock(size);
        if (!fresh) return nullptr;
        if (fill) ReleaseRowBlock(fill);
        scope->fill = fill = fresh;
        if (scope->nextSize < kLargestBlock) scope->nextSize *= 2;
    }
    void* room = reinterpret_cast<char*>(fill) + fill->used;
    fill->used += need;
    fill->refs.fetch_add(1, std::memory_order_relaxed);
    *block = fill;
    return room;
}

void ReleaseRowBlock(RowBlock* block)
{
    if (!block || block->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (CacheBlock(block)) return;
    block->~RowBlock();
    free(block);
}

void* AppendRowForReader(const TableDesc& table, void* list, size_t roomBytes, char** room)
{
    *room = nullptr;
    if (table.place && table.nodeSize > 0) {
        size_t nodeBytes = Aligned(table.nodeSize);
        RowBlock* block = nullptr;
        if (void* memory = TakeRowBlockRoom(nodeBytes + roomBytes, &block)) {
            *room = static_cast<char*>(memory) + nodeBytes;
            return table.place(list, memory, block);
        }
    }
    return table.append(list);
}

char* BorrowRoomForText(TextBuffer* field, char** room, const void* source, int32_t n)
{
    char* text = *room;
    if (source) memcpy(text, source, static_cast<size_t>(n));
    text[n] = 0;
    *room = text + n + 1;
    field->Borrow(text, n);
    return text;
}
