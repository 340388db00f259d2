// Tests of ChunkBuffer block filling, the byte limit window, copying out, and the
// release of list nodes and index cache by PlainList::Clear.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/hv_chunk_buffer.h"

namespace {

// Checks the links, count and terminators, and returns each block's used count.
std::vector<int32_t> BlockSizes(const ChunkBuffer& b)
{
    // The terminator check reads data[used], so a block with used at kSize needs one byte more
    // than its 1024 of text.
    std::vector<int32_t> sizes;
    int32_t total = 0;
    const ChunkBlock* previous = nullptr;
    for (const ChunkBlock* block = b.blocks.first; block; block = block->next) {
        EXPECT_EQ(block->previous, previous);
        EXPECT_EQ(block->data[block->used], '\0');
        if (block->next) {
            EXPECT_EQ(block->used, ChunkBlock::kSize) << "only the last block may be partial";
        }
        sizes.push_back(block->used);
        total += block->used;
        previous = block;
    }
    // previous has ended on the last node visited, or stayed null for an empty list, so one
    // comparison covers both ends of the range.
    EXPECT_EQ(b.blocks.last, previous);
    EXPECT_EQ(b.blocks.count, static_cast<int32_t>(sizes.size()));
    EXPECT_EQ(b.total, total);
    return sizes;
}

// The text repeats after 53 characters, and 1024 is no multiple of 53, so a lost or swapped block
// changes it. It runs from 'A' to 'u' and never holds '#', which CopyOut uses as its marker.
std::string Pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('A' + (i * 7) % 53);
    return s;
}

TEST(ChunkBuffer, AppendFillsBlocksAndTrimsToLimit)
{
    struct AppendCase {
        const char* name;
        uint32_t limit;
        std::vector<int32_t> appends;
        std::vector<int32_t> blocks;
    };
    // A limit of 0 trims nothing. Otherwise whole blocks go from the front: 3,000 bytes fill 1024,
    // 1024 and 952, and dropping one block leaves 1976, within 2,048. With limit 100 the single
    // block of 200 goes, leaving nothing.
    const AppendCase cases[] = {
        {"2,500 bytes", 0, {2500}, {1024, 1024, 452}},
        {"one byte after a full block", 0, {1024, 1}, {1024, 1}},
        {"small pieces fill across blocks", 0, {1000, 100, 10}, {1024, 86}},
        {"nothing for 0 or negative", 0, {0, -5}, {}},
        {"limit 2,048 with 3,000 bytes", 2048, {3000}, {1024, 952}},
        {"limit 100 with 200 bytes", 100, {200}, {}},
        {"limit reached exactly keeps all", 2048, {2048}, {1024, 1024}},
        {"limit passed by one byte", 2048, {1024, 1024, 1}, {1024, 1}},
    };
    for (const AppendCase& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkBuffer b;
        b.Init(c.limit);
        std::string all;
        for (int32_t n : c.appends) {
            // Cutting each piece from one longer pattern makes the pieces join without a seam:
            // after 1000 bytes, the piece of 100 holds characters 1000 to 1099. For n of 0 or less
            // the piece is empty, but Append still gets the raw n.
            const std::string piece = n > 0 ? Pattern(static_cast<size_t>(n) + all.size()).substr(all.size()) : "";
            EXPECT_EQ(b.Append(piece.data(), n), 0);
            all += piece;
        }
        EXPECT_EQ(BlockSizes(b), c.blocks);
        // What is kept is the newest data, in order.
        std::string out(static_cast<size_t>(b.total), '\0');
        EXPECT_EQ(b.CopyOut(&out[0], b.total), b.total);
        EXPECT_EQ(out, all.substr(all.size() - static_cast<size_t>(b.total)));
        b.Free();
        EXPECT_EQ(b.blocks.first, nullptr);
        EXPECT_EQ(b.total, 0);
    }
}

TEST(ChunkBuffer, CopyOut)
{
    ChunkBuffer b;
    b.Init();
    const std::string data = Pattern(3000);
    b.Append(data.data(), 3000);
    struct CopyCase {
        int32_t n;
        int32_t copied;
    };
    // The copied count is n held between 0 and the 3000 stored; 1500 crosses a block edge, taking
    // 1024 and then 476.
    const CopyCase cases[] = {{0, 0}, {-1, 0}, {1, 1}, {1024, 1024}, {1500, 1500}, {3000, 3000}, {5000, 3000}};
    for (const CopyCase& c : cases) {
        // 6000 is more than the largest request, so the marker byte just after the copy exists in
        // each case.
        std::string out(6000, '#');
        EXPECT_EQ(b.CopyOut(&out[0], c.n), c.copied) << c.n;
        EXPECT_EQ(out.substr(0, static_cast<size_t>(c.copied)), data.substr(0, static_cast<size_t>(c.copied)));
        EXPECT_EQ(out[static_cast<size_t>(c.copied)], '#') << "nothing written past the copy";
    }
    EXPECT_EQ(b.CopyOut(nullptr, 10), 0);
    EXPECT_EQ(BlockSizes(b), (std::vector<int32_t>{1024, 1024, 952}));  // unchanged
    b.Free();

    ChunkBuffer empty{};
    char one;
    EXPECT_EQ(empty.CopyOut(&one, 1), 0);
}

TEST(ChunkBuffer, RefusesATotalPastInt32)
{
    ChunkBuffer b;
    b.Init();
    b.Append("abc", 3);
    // Three more bytes would make INT32_MAX + 1. Only total is changed; the list still holds one
    // block of 3 bytes, which Free releases.
    b.total = INT32_MAX - 2;  // stands for a buffer already holding almost 2 GiB
    EXPECT_EQ(b.Append("xyz", 3), -1);
    EXPECT_EQ(b.total, INT32_MAX - 2);
    b.Free();
}

TEST(PlainList, ClearFreesNodesAndIndexCache)
{
    for (bool withCache : {false, true}) {
        SCOPED_TRACE(withCache ? "with index cache" : "without index cache");
        ChunkBuffer b;
        b.Init();
        const std::string data = Pattern(3000);
        b.Append(data.data(), 3000);
        // Without a cache this 7 is a marker that Clear must leave alone; with one, Clear sets the
        // count to -1.
        b.blocks.cachedCount = 7;
        if (withCache) {
            // One entry for each of the three blocks that 3000 bytes take. The entries stay unset,
            // so Clear may release the array but not read through it.
            b.blocks.indexCache = static_cast<ChunkBlock**>(std::malloc(3 * sizeof(ChunkBlock*)));
            b.blocks.cachedCount = 3;
        }
        EXPECT_EQ(PlainList::Clear(&b.blocks), 0);
        EXPECT_EQ(b.blocks.first, nullptr);
        EXPECT_EQ(b.blocks.last, nullptr);
        EXPECT_EQ(b.blocks.count, 0);
        EXPECT_EQ(b.blocks.indexCache, nullptr);
        EXPECT_EQ(b.blocks.cachedCount, withCache ? -1 : 7);
        // The blocks are gone, so the buffer is usable again once its total is reset.
        b.total = 0;
        // Clear works on the list alone and does not know the buffer's total, hence the reset by
        // hand before this append.
        b.Append("z", 1);
        EXPECT_EQ(BlockSizes(b), std::vector<int32_t>{1});
        b.Free();
    }
    PlainListHeader<ChunkBlock> empty{};
    EXPECT_EQ(PlainList::Clear(&empty), 0);
    // The type is spelled out because it cannot be deduced from nullptr.
    EXPECT_EQ(PlainList::Clear<PlainListHeader<ChunkBlock>>(nullptr), 0);
}

}  // namespace
