// SLA policy choice over cached policy rows: rank order, inactive rows and
// policies, the five conditions, and the wildcard match.
#include <gtest/gtest.h>

#include <string>

#include "db/hv_support_store.h"
#include "store/hv_sla_policy.h"

namespace {

// Checks which SLA policy is chosen for a ticket, without a database: the fixture fills the
// store's cached lists by hand and calls MatchSlaPolicy on them. Rows of the ticket's department
// are tried by displayorder, then by id, and the first active row whose condition holds and whose
// policy is active gives the answer; 0 means none. Initializers of this row type go by position,
// so the member order must stay in step with the case table. The wildcard matching used for
// domains and field values is also tested alone.
struct PolicyRow {
    uint32_t id, dept, order, lot, cond;
    int32_t inactive;
    const char* domain;
    const char* fname;
    const char* fvalue;
};

// Owns the cached lists, the custom fields and the address buffer. The lists are set up before a
// test and released after it, together with the other two.
class SlaPolicy : public ::testing::Test {
protected:
    void SetUp() override { store_.InitLists(); }
    void TearDown() override
    {
        store_.ClearLists();
        FreeQueryCFieldRowList(&fields_);
        email_.Release();
    }
    void Lot(uint32_t id, int32_t inactive)
    {
        SLALotRowNode* lot = AppendSLALotRow(&store_.slaLotList);
        lot->slalotid = id;
        lot->isnotactive = inactive;
    }
    // Replaces the cached rows instead of adding to them, so cases cannot affect each other. The
    // rows keep the order given, which lets a case list them out of rank.
    void Rows(std::initializer_list<PolicyRow> rows)
    {
        FreeDeptSLARowList(&store_.deptSlaList);
        for (const PolicyRow& r : rows) {
            DeptSLARowNode* n = AppendDeptSLARow(&store_.deptSlaList);
            n->deptslaid = r.id;
            n->deptid = r.dept;
            n->displayorder = static_cast<int32_t>(r.order);
            n->slalotid = r.lot;
            n->matchcond = r.cond;
            n->isnotactive = r.inactive;
            AssignCStringToBuffer(&n->matchdomain, r.domain);
            AssignCStringToBuffer(&n->matchfname, r.fname);
            AssignCStringToBuffer(&n->matchfvalue, r.fvalue);
        }
    }
    void Field(const char* name, const char* value)
    {
        QueryCFieldRowNode* f = AppendQueryCFieldRow(&fields_);
        AssignCStringToBuffer(&f->name, name);
        AssignCStringToBuffer(&f->value, value);
    }
    // Returns the slalotid chosen, or 0 for no match. The address buffer is reused from call to
    // call and released in TearDown.
    uint32_t Match(uint32_t dept, int32_t channel, const char* email)
    {
        AssignCStringToBuffer(&email_, email);
        return MatchSlaPolicy(&store_, dept, channel, &email_, &fields_);
    }

    SupportStore store_;
    QueryCFieldRowList fields_;
    TextBuffer email_ = {};
};

TEST_F(SlaPolicy, EdgeCases)
{
    Lot(10, 0);
    Lot(20, 0);
    Lot(30, 1);  // inactive policy
    Field("region", "North-East");
    Field("Region", "");

    struct Case {
        const char* what;
        std::initializer_list<PolicyRow> rows;
        uint32_t dept;
        int32_t channel;
        const char* email;
        uint32_t lot;
    };
    // Condition 1 matches without looking further, 2 wants channel 2, 3 wants channel 1, 4
    // compares the address and 5 a custom field; 9 matches nothing. In the second case ids 7 and 5
    // share displayorder 1, so 5 goes first and lot 20 wins. Field names and values ignore case:
    // Region with north-* finds region with North-East.
    const Case cases[] = {
        {"lower displayorder first", {{1, 3, 2, 10, 1, 0, "", "", ""}, {2, 3, 1, 20, 1, 0, "", "", ""}}, 3, 1, "", 20},
        {"equal order: lower id first",
         {{7, 3, 1, 10, 1, 0, "", "", ""}, {5, 3, 1, 20, 1, 0, "", "", ""}},
         3,
         1,
         "",
         20},
        {"other departments' rows ignored", {{1, 4, 1, 10, 1, 0, "", "", ""}}, 3, 1, "", 0},
        {"inactive policy passed over",
         {{1, 3, 1, 30, 1, 0, "", "", ""}, {2, 3, 2, 10, 2, 0, "", "", ""}},
         3,
         2,
         "",
         10},
        {"inactive row passed over", {{1, 3, 1, 20, 1, 1, "", "", ""}, {2, 3, 2, 10, 1, 0, "", "", ""}}, 3, 1, "", 10},
        {"policy missing from the cache", {{1, 3, 1, 99, 1, 0, "", "", ""}}, 3, 1, "", 0},
        {"e-mail channel", {{1, 3, 1, 10, 2, 0, "", "", ""}}, 3, 1, "", 0},
        {"web form channel", {{1, 3, 1, 10, 3, 0, "", "", ""}}, 3, 1, "", 10},
        {"unknown condition", {{1, 3, 1, 10, 9, 0, "", "", ""}}, 3, 1, "", 0},
        {"domain, any case", {{1, 3, 1, 10, 4, 0, "Example.COM", "", ""}}, 3, 1, "ann@example.com", 10},
        {"domain: not a sub-domain", {{1, 3, 1, 10, 4, 0, "example.com", "", ""}}, 3, 1, "ann@eu.example.com", 0},
        {"*. domain: the sub-domain", {{1, 3, 1, 10, 4, 0, "*.example.com", "", ""}}, 3, 1, "ann@eu.example.com", 10},
        {"*@domain: every mailbox", {{1, 3, 1, 10, 4, 0, "*@example.com", "", ""}}, 3, 1, "bo@example.com", 10},
        {"one full address", {{1, 3, 1, 10, 4, 0, "ann@example.com", "", ""}}, 3, 1, "bo@example.com", 0},
        {"address without a domain", {{1, 3, 1, 10, 4, 0, "example.com", "", ""}}, 3, 1, "ann@", 0},
        {"empty address", {{1, 3, 1, 10, 4, 0, "*", "", ""}}, 3, 1, "", 0},
        {"Region field", {{1, 3, 1, 10, 5, 0, "", "Region", "north-*"}}, 3, 1, "", 10},
        {"any non-empty value of the field", {{1, 3, 1, 10, 5, 0, "", "Region", "*"}}, 3, 1, "", 10},
        {"field name empty", {{1, 3, 1, 10, 5, 0, "", "", "*"}}, 3, 1, "", 0},
        {"no rows", {}, 3, 1, "", 0},
    };
    for (const Case& c : cases) {
        // Only the rows change between cases; the three policies and the two fields above serve
        // the whole table.
        Rows(c.rows);
        EXPECT_EQ(c.lot, Match(c.dept, c.channel, c.email)) << c.what;
    }

    // Only the empty value of the field: no match.
    FreeQueryCFieldRowList(&fields_);
    Field("region", "");
    Rows({{1, 3, 1, 10, 5, 0, "", "Region", "*"}});
    EXPECT_EQ(0u, Match(3, 1, ""));
    // The row in the cache still has condition 5, so a null field list must simply count as no
    // match.
    EXPECT_EQ(0u, MatchSlaPolicy(&store_, 3, 1, nullptr, nullptr));
}

// The pattern must cover the whole text, ignoring case. For a*c on abcbc the star has to stretch
// over bcb to reach the last c, while abcb ends in b and fails. In *.x.org the dot is literal, so
// x.org alone does not match. A null on either side gives 0.
TEST(WildcardMatch, Patterns)
{
    struct Case {
        const char* pattern;
        const char* text;
        int32_t match;
    } cases[] = {
        {"a*b?d", "AxxBcd", 1},    {"", "anything", 0},     {"*", "", 1}, {"**", "", 1},     {"a", "", 0},
        {"a*c", "abcbc", 1},       {"a*c", "abcb", 0},      {"?", "", 0}, {"a?c", "abc", 1}, {"*b*", "aaa", 0},
        {"*.x.org", "m.x.org", 1}, {"*.x.org", "x.org", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.match, WildcardMatch(c.pattern, c.text)) << c.pattern << " " << c.text;
    EXPECT_EQ(0, WildcardMatch(nullptr, "a"));
    EXPECT_EQ(0, WildcardMatch("*", nullptr));
}

}  // namespace
