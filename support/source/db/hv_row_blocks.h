// hv_row_blocks.h - the blocks that hold the rows of a select, with their texts.
//
// A select used to take one heap allocation per row and one per non-empty text;
// for a list of 50,000 tickets that is a quarter of a million allocations, and
// the fresh memory behind them costs a page fault per 4 KiB. While a select
// attempt runs (RowBlockScope), the row readers of all back ends place each row
// and its texts together in a block of the attempt instead: blocks start small
// and double, so a one-row read stays cheap and a long list takes a handful of
// blocks (the largest with huge pages, platform/hv_large_blocks.h).
//
// Ownership does not change for callers. A node placed in a block holds one
// reference on it (RowNode::rowBlock); deleting the node releases it, and the
// last release frees the block, so nodes may still be moved between lists or
// removed one by one. A placed row's texts borrow the block's bytes
// (TextBuffer::kBorrowed): freeing them is a no-op, changing them moves the text
// into storage of its own, and CopyRow gives a copy that owns its texts.
#pragma once

#include <cstddef>
#include <cstdint>

struct RowBlock;
struct TableDesc;
struct TextBuffer;

// One per select attempt, on the stack of the thread that runs it; nested
// scopes each have their own blocks.
class RowBlockScope {
public:
    RowBlockScope();
    ~RowBlockScope();
    RowBlockScope(const RowBlockScope&) = delete;
    RowBlockScope& operator=(const RowBlockScope&) = delete;

private:
    friend void* TakeRowBlockRoom(size_t bytes, RowBlock** block);
    RowBlockScope* outer;
    RowBlock* fill;   // the block rows go into; the scope holds one reference
    size_t nextSize;  // bytes of the next block
};

// bytes of 16-byte aligned memory from the block of the innermost scope, with
// one reference on that block for the caller (*block); null outside a scope or
// when no block can be allocated.
void* TakeRowBlockRoom(size_t bytes, RowBlock** block);
// Drops one reference; the last frees the block.
void ReleaseRowBlock(RowBlock* block);

// For the row readers: appends a zero row of the description's type to list.
// Inside a scope the node and room bytes after it are placed in the scope's
// block and *room points at those bytes; otherwise (or when no block can be had)
// the node comes from the heap as AppendRow makes it and *room is null.
void* AppendRowForReader(const TableDesc& table, void* list, size_t roomBytes, char** room);

// Room a reader asks for one text of n bytes (its NUL included); 0 for an empty one.
inline size_t RowTextRoom(int64_t n)
{
    return n > 0 ? static_cast<size_t>(n) + 1 : 0;
}

// Points a text field at n bytes of the room (with a NUL after them) and moves
// the room on; the bytes are copied from source unless it is null (the caller
// fills them later). n is above 0.
char* BorrowRoomForText(TextBuffer* field, char** room, const void* source, int32_t n);
