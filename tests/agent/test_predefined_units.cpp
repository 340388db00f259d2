// Predefined reply rules and the folder order, without a server.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include <string>
#include <vector>

#include "agent/hv_predefined_rules.h"
#include "agent/hv_reply_folder_order.h"
#include "core/hv_digits_token.h"

// Allocation through operator new fails while this is set, so the code's
// answer to running out of memory can be shown. Plain malloc and free below
// keep every new and delete of the program matched.
std::atomic<bool> g_failNew{false};

// A zero-byte request becomes one byte because malloc(0) may return null, which would be taken
// here for exhausted memory.
void* operator new(size_t n)
{
    if (g_failNew.load()) throw std::bad_alloc();
    void* p = malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
void* operator new[](size_t n)
{
    // Going through the single-object form keeps the failure switch and the zero-size rule in one
    // place.
    return operator new(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept
{
    // The nothrow forms report failure by null instead of an exception, so code using either style
    // of new meets the simulated shortage.
    if (g_failNew.load()) return nullptr;
    return malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept
{
    return operator new(n, t);
}
void operator delete(void* p) noexcept
{
    free(p);
}
void operator delete[](void* p) noexcept
{
    free(p);
}
void operator delete(void* p, size_t) noexcept
{
    free(p);
}
void operator delete[](void* p, size_t) noexcept
{
    free(p);
}
// The language calls this form when a constructor throws during a nothrow new; it has to release
// with free like the others.
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    free(p);
}

namespace {

// The count is of copies, not bytes: 200 copies of the three-byte euro sign make a 600-byte
// string.
std::string Repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(PredefinedRules, TitlesAndBodies)
{
    // A null message means the reply is accepted; EXPECT_STREQ treats two nulls as equal and null
    // against text as a mismatch. The title limit counts code points: 200 euro signs (600 bytes)
    // pass, and so do 150 emoji, although they take 300 UTF-16 units. The body rows sit on both
    // sides of the limit, with 60000 accepted and 60001 refused.
    const struct {
        std::string title, body;
        const char* message;
    } kCases[] = {
        {Repeat("\xe2\x82\xac", 200), "x", nullptr},
        {Repeat("\xe2\x82\xac", 201), "x", "The title is too long - keep it to 200 characters."},
        {Repeat("\xf0\x9f\x98\x80", 150), "x", nullptr},
        {Repeat("a", 201), "x", "The title is too long - keep it to 200 characters."},
        {" \t \t ", "x", "Give the reply a title."},
        {"Hi", "", "The reply text is empty - type the text to save first."},
        {"Hi", " \n\t", "The reply text is empty - type the text to save first."},
        {"Hi", std::string(60000, 'b'), nullptr},
        {"Hi", std::string(60001, 'b'), "The reply text is too long to save - keep it under 60,000 characters."},
    };
    for (const auto& c : kCases) {
        const char* got = ValidatePredefinedReply(c.title.c_str(), c.body.c_str());
        EXPECT_STREQ(c.message, got) << c.title.size() << " " << c.body.size();
    }
    // Blanks at the ends go, while a tab between words turns into a space, so the words stay
    // apart.
    EXPECT_EQ("Two words", NormalizeReplyTitle("  \tTwo\twords \n"));
    EXPECT_EQ("", NormalizeReplyTitle(" \t "));
}

TEST(PredefinedRules, ContentTokenAndScopes)
{
    // FNV-1a 64 from the standard basis: "a" then the separator 0x1F and an empty body.
    uint64_t h = 0xaf63dc4c8601ec8cULL;  // FNV-1a 64 of "a"
    // One more FNV-1a step: xor the byte in, then multiply by the 64-bit prime, wrapping modulo
    // 2^64. The empty body adds no further step.
    h = (h ^ 0x1F) * 0x100000001b3ULL;
    EXPECT_EQ(h, ReplyContentToken("a", ""));
    uint64_t base = ReplyContentToken("Title", "Body text");
    EXPECT_EQ(base, ReplyContentToken("Title", "Body text"));
    EXPECT_NE(base, ReplyContentToken("Title", "Body texT"));
    // Without the separator both pairs would feed the same bytes "abc" and get the same token.
    EXPECT_NE(ReplyContentToken("ab", "c"), ReplyContentToken("a", "bc"));
    CannedReplyRow row;
    ClearCannedReplyRow(&row);
    row.sid = 7;
    row.deptid = 3;
    row.title.AppendCStr("Title");
    row.body.AppendCStr("Body text");
    ReplyVersionGuard g;
    // The guard carries the row's values as text, and its token must equal the one computed
    // straight from the same title and body.
    MakeReplyVersionGuard(&row, &g);
    EXPECT_STREQ("7", g.expsid);
    EXPECT_STREQ("3", g.expdept);
    char hex[24];
    // Padding with zeros to 16 digits matters for a token whose top digits are zero; an unpadded
    // form would differ from the guard's text.
    snprintf(hex, sizeof hex, "%016llx", (unsigned long long)base);
    EXPECT_STREQ(hex, g.exptok);
    EXPECT_EQ(16u, strlen(g.exptok));
    FreeCannedReplyRowStrings(&row);

    // A scope is "d" and a decimal department number with no leading zero and nothing after it.
    // Zero is refused, and so is 4294967295, the greatest 32-bit value, which leaves 4294967294 as
    // the highest accepted. The eleven-digit row shows that a number too big for 32 bits is
    // refused instead of wrapping to some other department.
    const struct {
        const char* value;
        int ok;
        uint32_t dept;
    } kScopes[] = {{"d1", 1, 1},   {"d12", 1, 12},         {"d0", 0, 0},
                   {"d12x", 0, 0}, {"d4294967295", 0, 0},  {"d4294967294", 1, 4294967294u},
                   {"d01", 0, 0},  {"d99999999999", 0, 0}, {"all", 0, 0}};
    for (const auto& s : kScopes) {
        uint32_t dept = 0;
        EXPECT_EQ(s.ok, ParseDeptScope(s.value, &dept)) << s.value;
        // The output is compared on success alone, so these cases promise nothing about its value
        // after a refusal.
        if (s.ok) EXPECT_EQ(s.dept, dept) << s.value;
    }
    // A nonzero first argument makes the reply personal whatever the department, here 2; with
    // zero, the department decides between the two shared texts.
    EXPECT_EQ("personal", ReplyScopeAuditText(5, 2));
    EXPECT_EQ("shared, department 2", ReplyScopeAuditText(0, 2));
    EXPECT_EQ("shared, every department", ReplyScopeAuditText(0, 0));
    EXPECT_EQ(200, PredefinedReplyLimitOf(5));
    EXPECT_EQ(500, PredefinedReplyLimitOf(0));
}

// Writes each node as its id, its children in parentheses if it has some, then a blank. The blank
// follows the last child too, so folder 1 holding 2 and 3 reads "1(2 3 ) ".
std::string Shape(const ReplyFolderList& level)
{
    std::string out;
    for (const ReplyFolderNode* n : level) {
        out += std::to_string(n->crfolderid);
        if (!n->children.empty()) out += "(" + Shape(n->children) + ")";
        out += " ";
    }
    return out;
}

TEST(ReplyFolderOrder, TreeFromAnyParentLinks)
{
    const struct {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> rows;  // (parent, id) in load order
        const char* shape;
    } kCases[] = {
        {"parent first", {{0, 1}, {1, 2}, {1, 3}}, "1(2 3 ) "},
        {"child before its parent", {{4, 5}, {0, 1}, {0, 4}, {4, 6}}, "1 4(5 6 ) "},
        {"missing parent after the regular folders", {{9, 7}, {7, 8}, {0, 1}}, "1 7(8 ) "},
        {"cycle to the top, each with its children", {{11, 10}, {10, 11}, {0, 1}, {11, 12}}, "1 10(11(12 ) ) "},
        {"duplicate id dropped", {{0, 1}, {0, 2}, {2, 1}}, "1 2 "},
        {"id 0 and beyond 31 bits ignored", {{0, 0}, {0, 0x80000000u}, {0, 3}}, "3 "},
    };
    for (const auto& c : kCases) {
        ReplyFolderTree tree;
        tree.Init();
        // Keys rise in load order, and a row that the tree drops still uses one up.
        int32_t key = 1;
        for (const auto& r : c.rows) tree.Insert(r.first, r.second, key++);
        // This has to wait until the rows are all in, since a parent may load after its child, as
        // folder 4 does after 5. Folder 7, whose parent 9 never comes, then ends up behind folder
        // 1 although it loaded first.
        tree.AdoptOrphans();
        EXPECT_EQ(c.shape, Shape(tree.root)) << c.name;
        ReplyFolderOrder order;
        FlattenReplyFolders(tree.root, &order);
        if (std::string(c.name) == "parent first") {
            ASSERT_EQ(3u, order.size());
            // Positions count from 1, which leaves 0 free to mean that the id is not in the order.
            EXPECT_EQ(1, ReplyFolderPosition(order, 1));
            EXPECT_EQ(2, ReplyFolderPosition(order, 2));
            EXPECT_EQ(3, ReplyFolderPosition(order, 3));
            EXPECT_EQ(0, ReplyFolderPosition(order, 0));
        }
        tree.Destroy();
        EXPECT_TRUE(tree.root.empty() && tree.index.empty());
    }
}

// The nodes are allocated here and the list holds plain pointers, so the caller must delete them.
ReplyFolderList Keys(std::vector<int32_t> keys)
{
    ReplyFolderList list;
    for (int32_t k : keys) {
        ReplyFolderNode* n = new ReplyFolderNode;
        n->orderKey = k;
        list.push_back(n);
    }
    return list;
}

std::vector<int32_t> KeysOf(const ReplyFolderList& list)
{
    std::vector<int32_t> out;
    for (const ReplyFolderNode* n : list) out.push_back(n->orderKey);
    return out;
}

// Own replies in folder order; with no memory for the working list the
// collection says so (the panel then answers "This list could not be shown")
// instead of giving an empty list that would read as "no replies".
TEST(ReplyFolderOrder, CollectRepliesOfClassAnswersOutOfMemory)
{
    ReplyFolderTree tree;
    tree.Init();
    tree.Insert(0, 7, 1);
    tree.Insert(0, 5, 2);
    ReplyFolderOrder order;
    FlattenReplyFolders(tree.root, &order);
    // The order is used after its tree is gone, so it must not depend on the tree's nodes.
    tree.Destroy();
    CannedReplyRowList replies;
    InitRowList(&replies);
    const uint32_t folders[] = {5, 7, 0, 5};
    for (int i = 0; i < 4; ++i) {
        CannedReplyRowNode* r = AppendCannedReplyRow(&replies);
        r->crid = (uint32_t)(i + 1);
        r->sid = 9;
        r->crfolderid = folders[i];
    }
    std::vector<ReplyClassEntry> entries;
    ASSERT_EQ(4, CollectRepliesOfClass(nullptr, 9, &replies, order, kReplyOwn, &entries));
    std::vector<uint32_t> crids;
    for (const ReplyClassEntry& e : entries) crids.push_back((uint32_t)e.reply->crid);
    // Folder 7 was inserted first and has position 1, folder 5 position 2, and folder 0 position
    // 0. Reply 3 therefore leads, then reply 2, and replies 1 and 4, both in folder 5, keep their
    // load order.
    EXPECT_EQ((std::vector<uint32_t>{3, 2, 1, 4}), crids);

    std::vector<ReplyClassEntry> fresh = {{nullptr, 0}};  // a stale entry must not survive
    // Spare capacity could let the collection finish without allocating, and the shortage would
    // then go unnoticed.
    fresh.shrink_to_fit();
    g_failNew = true;
    int32_t collected = CollectRepliesOfClass(nullptr, 9, &replies, order, kReplyOwn, &fresh);
    // The switch affects the whole program, so it goes off before the checks, which may allocate
    // for their own messages.
    g_failNew = false;
    EXPECT_EQ(-1, collected);
    EXPECT_TRUE(fresh.empty());
    FreeCannedReplyRowList(&replies);
}

TEST(ReplyFolderOrder, OrderKeyBetween)
{
    // previous and next are indexes into keys, with -1 for no neighbour. In {3, 4} no whole number
    // lies between, so both grow tenfold and 35 is the midpoint of 30 and 40. With {3, 3, 4} that
    // would leave two equal keys, hence 10, 20, 30 and the midpoint 25. In the last row the two
    // keys add up to 3999999990, more than int32_t holds, yet the midpoint must come out exact.
    const struct {
        std::vector<int32_t> keys;
        int previous, next;
        int32_t key;
        std::vector<int32_t> after;
    } kCases[] = {
        {{5}, 0, -1, 15, {5}},                                                 // no next: p + 10
        {{10, 20}, 0, 1, 15, {10, 20}},                                        // room: the midpoint
        {{4}, -1, 0, 2, {4}},                                                  // none before: from 0
        {{3, 3, 4}, 1, 2, 25, {10, 20, 30}},                                   // equal neighbours: renumbered
        {{3, 4}, 0, 1, 35, {30, 40}},                                          // no room: x10
        {{200000001, 200000002}, 0, 1, 15, {10, 20}},                          // no room and too big: renumbered
        {{199999999, 200000000}, 0, 1, 1999999995, {1999999990, 2000000000}},  // greatest at the bound: x10
    };
    for (const auto& c : kCases) {
        ReplyFolderList list = Keys(c.keys);
        EXPECT_EQ(c.key, OrderKeyBetween(&list, c.previous, c.next)) << c.keys[0];
        // The call may rewrite keys in the list itself, so they are read back afterwards and
        // compared in list order.
        EXPECT_EQ(c.after, KeysOf(list)) << c.keys[0];
        for (ReplyFolderNode* n : list) delete n;
    }
}

}  // namespace
