// Parameter lists and the shared list header: positional access through the
// index cache, appends of each kind, unlinking, and freeing back to empty.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/hv_param_list.h"

namespace {

// Follows the next links and leaves the index cache alone, so it can serve as an independent check
// on the list.
std::vector<ParamNode*> Walk(ParamList* list)
{
    std::vector<ParamNode*> nodes;
    for (ParamNode* n = list->first; n; n = n->next) nodes.push_back(n);
    return nodes;
}

// Links in both directions agree with count and with first/last.
void ExpectConsistent(ParamList* list)
{
    std::vector<ParamNode*> forward = Walk(list);
    // A failed ASSERT leaves only this helper, and the calling test carries on.
    ASSERT_EQ(static_cast<int32_t>(forward.size()), list->count);
    std::vector<ParamNode*> backward;
    // Each node goes in at the front, so walking back from last gives the same order as the
    // forward walk when the links agree.
    for (ParamNode* n = list->last; n; n = n->previous) backward.insert(backward.begin(), n);
    EXPECT_EQ(forward, backward);
    if (list->count == 0) {
        EXPECT_EQ(list->first, nullptr);
        EXPECT_EQ(list->last, nullptr);
    }
}

TEST(DbuParamList, PositionalAccessRebuildsAfterEveryChange)
{
    ParamList list;
    InitRowList(&list);
    EXPECT_EQ(ParamListAt(&list, 0), nullptr);

    ParamNode* a = ParamListAppendNumber(&list, ParamKindInt32, 1);
    ParamNode* b = ParamListAppendNumber(&list, ParamKindInt64, 2);
    EXPECT_EQ(ParamListAt(&list, 0), a);
    EXPECT_EQ(ParamListAt(&list, 1), b);
    // The lookups above built the cache, so it now covers both nodes. A value of -1 marks it as
    // stale, to be rebuilt by the next lookup.
    EXPECT_EQ(list.cachedCount, 2);
    EXPECT_EQ(ParamListAt(&list, 2), nullptr);  // index == count
    EXPECT_EQ(ParamListAt(&list, -1), nullptr);

    // An append after the cache was built marks it stale; the next lookup sees the new node.
    ParamNode* c = ParamListAppendNumber(&list, ParamKindUInt64, 3);
    EXPECT_EQ(list.cachedCount, -1);
    EXPECT_EQ(ParamListAt(&list, 2), c);
    EXPECT_EQ(ParamListAt(&list, 0), a);

    // So does an unlink in the middle.
    RowListUnlink(&list, b);
    // Unlinking only takes the node out of the list. The caller then owns it, and ParamListFree
    // will no longer reach it.
    free(b);
    EXPECT_EQ(list.cachedCount, -1);
    // With b gone, c moves from index 2 to 1. A stale cache would still return the freed node
    // here.
    EXPECT_EQ(ParamListAt(&list, 1), c);
    EXPECT_EQ(ParamListAt(&list, 2), nullptr);
    ExpectConsistent(&list);
    ParamListFree(&list);
}

TEST(DbuParamList, UnlinkKeepsLinksConsistentAtEveryPosition)
{
    // Positions 0, 1 and 2 cover the first node, a middle one and the last, where first, the
    // neighbours' links or last must be changed.
    for (int remove = 0; remove < 3; remove++) {
        SCOPED_TRACE(remove);
        ParamList list;
        InitRowList(&list);
        ParamNode* nodes[3];
        for (int i = 0; i < 3; i++) nodes[i] = ParamListAppendNumber(&list, ParamKindInt32, i);
        RowListUnlink(&list, nodes[remove]);
        free(nodes[remove]);
        ExpectConsistent(&list);
        EXPECT_EQ(list.count, 2);
        ParamListFree(&list);
    }
}

TEST(DbuParamList, AppendKinds)
{
    ParamList list;
    InitRowList(&list);

    TextBuffer empty = {};
    // An empty buffer with a null data pointer is accepted and gives a text parameter of length 0.
    ParamNode* e = ParamListAppendText(&list, &empty);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, ParamKindText);
    EXPECT_EQ(e->text.length, 0);
    EXPECT_EQ(e->number, 0);

    // The node owns a copy: changing the source afterwards does not reach it.
    TextBuffer source = {};
    source.Assign("abc", 3);
    ParamNode* t = ParamListAppendText(&list, &source);
    source.Assign("xyz", 3);
    EXPECT_EQ(std::string(t->text.data, t->text.length), "abc");
    source.Release();

    // The zero byte in the middle shows that the length argument decides how much is copied, since
    // a string copy would stop after one byte.
    const char blob[] = {'a', 0, 'b'};
    ParamNode* bin = ParamListAppendBytes(&list, ParamKindBinary, blob, 3);
    EXPECT_EQ(bin->kind, ParamKindBinary);
    ASSERT_EQ(bin->text.length, 3);
    EXPECT_EQ(memcmp(bin->text.data, blob, 3), 0);

    ParamNode* fresh = ParamListAppend(&list);
    EXPECT_EQ(fresh->kind, 0);
    EXPECT_EQ(fresh->text.data, nullptr);

    // The four nodes are the empty text, "abc", the binary value and the bare node.
    EXPECT_EQ(list.count, 4);
    ExpectConsistent(&list);
    ParamListFree(&list);
}

TEST(DbuParamList, FreeLeavesTheHeaderAsInitMadeIt)
{
    // Zero covers freeing a list that has neither nodes nor a cache. One and five cover lists
    // whose cache has been built.
    for (int n : {0, 1, 5}) {
        SCOPED_TRACE(n);
        ParamList list;
        InitRowList(&list);
        for (int i = 0; i < n; i++) ParamListAppendCStr(&list, "value");
        ParamListAt(&list, 0);  // builds the cache when there are nodes
        EXPECT_EQ(ParamListFree(&list), 0);
        EXPECT_EQ(list.first, nullptr);
        EXPECT_EQ(list.last, nullptr);
        EXPECT_EQ(list.count, 0);
        EXPECT_EQ(list.indexCache, nullptr);
        EXPECT_EQ(list.cachedCount, -1);
        // Usable again.
        ASSERT_NE(ParamListAppendCStr(&list, "again"), nullptr);
        // Shows that the cache is rebuilt for the new node and holds nothing from before the free.
        EXPECT_EQ(ParamListAt(&list, 0), list.first);
        ParamListFree(&list);
    }
}

TEST(DbuParamList, SelectContextStartsEmpty)
{
    SelectContext context;
    context.statement.data = nullptr;
    // These leftovers differ from the initial state, so a field that InitSelectContext failed to
    // reset would show up below.
    context.statement.length = 7;
    context.params.count = 3;
    context.params.cachedCount = 3;
    // A lambda without captures converts to a plain function pointer, which gives the callback
    // field a non-null value to be cleared.
    context.storedRowCheck = [](CDBU*, TextBuffer*, ParamList*, uint64_t*) -> int32_t { return 1; };
    InitSelectContext(&context);
    EXPECT_EQ(context.statement.data, nullptr);
    EXPECT_EQ(context.statement.length, 0);
    EXPECT_EQ(context.params.first, nullptr);
    EXPECT_EQ(context.params.count, 0);
    EXPECT_EQ(context.params.cachedCount, -1);
    EXPECT_EQ(context.storedRowCheck, nullptr);
}

}  // namespace
