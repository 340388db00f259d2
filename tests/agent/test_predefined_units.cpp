// Predefined reply rules and the folder order, without a server.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "agent/hv_predefined_rules.h"
#include "agent/hv_reply_folder_order.h"
#include "core/hv_digits_token.h"

namespace {

std::string Repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(PredefinedRules, TitlesAndBodies)
{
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
    EXPECT_EQ("Two words", NormalizeReplyTitle("  \tTwo\twords \n"));
    EXPECT_EQ("", NormalizeReplyTitle(" \t "));
}

TEST(PredefinedRules, ContentTokenAndScopes)
{
    // FNV-1a 64 from the standard basis: "a" then the separator 0x1F and an empty body.
    uint64_t h = 0xaf63dc4c8601ec8cULL;  // FNV-1a 64 of "a"
    h = (h ^ 0x1F) * 0x100000001b3ULL;
    EXPECT_EQ(h, ReplyContentToken("a", ""));
    uint64_t base = ReplyContentToken("Title", "Body text");
    EXPECT_EQ(base, ReplyContentToken("Title", "Body text"));
    EXPECT_NE(base, ReplyContentToken("Title", "Body texT"));
    EXPECT_NE(ReplyContentToken("ab", "c"), ReplyContentToken("a", "bc"));
    CannedReplyRow row;
    ClearCannedReplyRow(&row);
    row.sid = 7;
    row.deptid = 3;
    row.title.AppendCStr("Title");
    row.body.AppendCStr("Body text");
    ReplyVersionGuard g;
    MakeReplyVersionGuard(&row, &g);
    EXPECT_STREQ("7", g.expsid);
    EXPECT_STREQ("3", g.expdept);
    char hex[24];
    snprintf(hex, sizeof hex, "%016llx", (unsigned long long)base);
    EXPECT_STREQ(hex, g.exptok);
    EXPECT_EQ(16u, strlen(g.exptok));
    FreeCannedReplyRowStrings(&row);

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
        if (s.ok) EXPECT_EQ(s.dept, dept) << s.value;
    }
    EXPECT_EQ("personal", ReplyScopeAuditText(5, 2));
    EXPECT_EQ("shared, department 2", ReplyScopeAuditText(0, 2));
    EXPECT_EQ("shared, every department", ReplyScopeAuditText(0, 0));
    EXPECT_EQ(200, PredefinedReplyLimitOf(5));
    EXPECT_EQ(500, PredefinedReplyLimitOf(0));
}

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
        int32_t key = 1;
        for (const auto& r : c.rows) tree.Insert(r.first, r.second, key++);
        tree.AdoptOrphans();
        EXPECT_EQ(c.shape, Shape(tree.root)) << c.name;
        ReplyFolderOrder order;
        FlattenReplyFolders(tree.root, &order);
        if (std::string(c.name) == "parent first") {
            ASSERT_EQ(3u, order.size());
            EXPECT_EQ(1, ReplyFolderPosition(order, 1));
            EXPECT_EQ(2, ReplyFolderPosition(order, 2));
            EXPECT_EQ(3, ReplyFolderPosition(order, 3));
            EXPECT_EQ(0, ReplyFolderPosition(order, 0));
        }
        tree.Destroy();
        EXPECT_TRUE(tree.root.empty() && tree.index.empty());
    }
}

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

TEST(ReplyFolderOrder, OrderKeyBetween)
{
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
        EXPECT_EQ(c.after, KeysOf(list)) << c.keys[0];
        for (ReplyFolderNode* n : list) delete n;
    }
}

}  // namespace
