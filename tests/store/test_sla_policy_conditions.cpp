// SLA policy choice: rank order of a department's rows, inactive rows and
// policies passed over, the channel, address and custom-field conditions, and
// the wildcard match they use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/hv_support_store.h"
#include "store/hv_sla_policy.h"

namespace {

// Checks three layers of the policy choice with rows built in memory and no database: the wildcard
// matcher, the condition of a single row, and the pick of a policy from a department's rows. The
// first two tests walk tables of cases, while the last fills small stores and compares the policy
// id returned, with 0 standing for no policy. The helper classes own the buffers and list nodes
// they fill and give them back in their destructors, so the pointers passed to the matcher stay
// valid for the length of a case.
TEST(SlaPolicy, WildcardMatch)
{
    // A star takes any run of characters, even none, a question mark takes exactly one, letter
    // case is ignored and the pattern has to cover the whole text. For "a*c" against "abcbc" the
    // star must grow to "bcb": stopping at the first c would leave "bc" over.
    struct Case {
        const char* pattern;
        const char* text;
        int32_t match;
    } cases[] = {
        {"a*b?d", "AxxBcd", 1},
        {"", "anything", 0},
        {nullptr, "x", 0},
        {"x", nullptr, 0},
        {"*", "", 1},
        {"**", "", 1},
        {"?", "", 0},
        {"a", "", 0},
        {"*.example.org", "mail.Example.ORG", 1},
        {"*.example.org", "example.org", 0},
        {"a*c", "abcbc", 1},
        {"a*c", "abcb", 0},
        {"*ab", "aab", 1},
        {"a?c", "ac", 0},
        {"*@x.org", "j@X.org", 1},
        {"exact", "exactly", 0},
        {"ab*", "ab", 1},
    };
    for (const Case& c : cases) {
        // A std::string must not be built from a null pointer, so the trace swaps in a label while
        // the matcher still gets the null itself.
        SCOPED_TRACE(std::string(c.pattern ? c.pattern : "(none)") + " / " + (c.text ? c.text : "(none)"));
        EXPECT_EQ(c.match, WildcardMatch(c.pattern, c.text));
    }
}

// The requester address as the store passes it (none for a null text).
class Email {
public:
    explicit Email(const char* text)
    {
        if (text) text_.AppendCStr(text);
        // Keeps null apart from "": both leave the buffer empty, but an empty text still counts as
        // given, so get() hands out a pointer to an empty buffer.
        given_ = text != nullptr;
    }
    ~Email() { text_.Release(); }
    const TextBuffer* get() const { return given_ ? &text_ : nullptr; }

private:
    TextBuffer text_ = {};
    bool given_ = false;
};

// A SupportStore that is not opened: the tests fill its policy and department row lists directly,
// and MatchSlaPolicy reads nothing else here.
class PolicyStore {
public:
    PolicyStore() { store.InitLists(); }
    ~PolicyStore() { store.ClearLists(); }
    void Policy(uint32_t id, int32_t inactive = 0)
    {
        SLALotRowNode* lot = AppendSLALotRow(&store.slaLotList);
        lot->slalotid = id;
        lot->isnotactive = inactive;
    }
    // Appends in call order, not by displayorder, so a test can add rows out of rank and leave the
    // ordering to the matcher. The list keeps the returned node, through which a caller can still
    // change fields such as isnotactive.
    DeptSLARowNode* Row(uint32_t id, uint32_t dept, int32_t order, uint32_t lot, uint32_t cond, const char* domain = "",
                        const char* fname = "", const char* fvalue = "")
    {
        DeptSLARowNode* r = AppendDeptSLARow(&store.deptSlaList);
        r->deptslaid = id;
        r->deptid = dept;
        r->displayorder = order;
        r->slalotid = lot;
        r->matchcond = cond;
        r->matchdomain.AppendCStr(domain);
        r->matchfname.AppendCStr(fname);
        r->matchfvalue.AppendCStr(fvalue);
        return r;
    }
    SupportStore store;
};

struct Field {
    const char* name;
    const char* value;
};

class FieldList {
public:
    explicit FieldList(const std::vector<Field>& fields)
    {
        for (const Field& f : fields) {
            QueryCFieldRowNode* node = AppendQueryCFieldRow(&list);
            node->name.AppendCStr(f.name);
            node->value.AppendCStr(f.value);
        }
    }
    ~FieldList() { FreeQueryCFieldRowList(&list); }
    QueryCFieldRowList list;
};

TEST(SlaPolicy, ConditionsOfOneRow)
{
    PolicyStore s;
    struct Case {
        const char* name;
        // As the cases show, 1 matches any ticket, 2 and 3 test the channel, 4 the address and 5 a
        // custom field. Other values, 0 included, match nothing.
        uint32_t cond;
        const char* domain;
        const char* fname;
        // A wildcard pattern for the value of a field with the wanted name. An empty value fails
        // even against "*", and a later field of the same name is still tried when an earlier one
        // does not fit.
        const char* fvalue;
        int32_t channel;
        const char* email;
        std::vector<Field> fields;
        int32_t match;
    } cases[] = {
        {"always", 1, "", "", "", 3, "", {}, 1},
        {"e-mail channel", 2, "", "", "", 2, "", {}, 1},
        {"e-mail channel, web ticket", 2, "", "", "", 1, "", {}, 0},
        {"web form", 3, "", "", "", 1, "", {}, 1},
        {"web form, chat ticket", 3, "", "", "", 3, "", {}, 0},
        {"domain, any case", 4, "example.org", "", "", 2, "Jane@EXAMPLE.org", {}, 1},
        {"domain, sub-domain address", 4, "example.org", "", "", 2, "jane@mail.example.org", {}, 0},
        {"*. domain, sub-domain address", 4, "*.example.org", "", "", 2, "jane@mail.example.org", {}, 1},
        {"domain after the last @", 4, "example.org", "", "", 2, "\"a@b\"@example.org", {}, 1},
        {"address without @", 4, "example.org", "", "", 2, "example.org", {}, 0},
        {"nothing after @", 4, "example.org", "", "", 2, "jane@", {}, 0},
        {"empty address", 4, "example.org", "", "", 2, "", {}, 0},
        {"no address", 4, "example.org", "", "", 2, nullptr, {}, 0},
        {"empty domain pattern", 4, "", "", "", 2, "jane@example.org", {}, 0},
        {"*@domain", 4, "*@example.org", "", "", 2, "anyone@example.org", {}, 1},
        {"*@domain, other domain", 4, "*@example.org", "", "", 2, "anyone@example.net", {}, 0},
        {"one address", 4, "boss@example.org", "", "", 2, "Boss@example.org", {}, 1},
        {"one address, another user", 4, "boss@example.org", "", "", 2, "clerk@example.org", {}, 0},
        {"field, name case ignored", 5, "", "Region", "EU-*", 1, "", {{"region", "eu-west"}}, 1},
        {"field, later of two", 5, "", "Region", "EU-*", 1, "", {{"Region", "US"}, {"REGION", "eu-north"}}, 1},
        {"field, empty value", 5, "", "Region", "*", 1, "", {{"Region", ""}}, 0},
        {"field, other name", 5, "", "Region", "*", 1, "", {{"Country", "EU"}}, 0},
        {"field, empty name pattern", 5, "", "", "*", 1, "", {{"", "EU"}}, 0},
        {"field, no fields", 5, "", "Region", "*", 1, "", {}, 0},
        {"unknown condition", 6, "", "", "", 1, "", {}, 0},
        {"condition 0", 0, "", "", "", 1, "", {}, 0},
    };
    uint32_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows pile up in the store until the test ends, which does no harm because just the
        // new row is passed on. No policy 1 exists either: the condition is judged without looking
        // at the policy.
        DeptSLARowNode* row = s.Row(id++, 1, 0, 1, c.cond, c.domain, c.fname, c.fvalue);
        FieldList fields(c.fields);
        Email email(c.email);
        // A case without fields passes a null list instead of an empty one, so that a ticket with
        // no custom field data is covered.
        EXPECT_EQ(c.match, SlaConditionMatches(row, c.channel, email.get(), c.fields.empty() ? nullptr : &fields.list));
    }
}

TEST(SlaPolicy, FirstMatchingRowInRankOrder)
{
    PolicyStore s;
    s.Policy(10);
    s.Policy(20);
    s.Policy(30);
    s.Policy(40, 1);  // inactive policy
    s.Row(1, 7, 2, 10, SlaMatchAlways);
    s.Row(2, 7, 1, 20, SlaMatchAlways);
    EXPECT_EQ(20u, MatchSlaPolicy(&s.store, 7, 1, nullptr, nullptr));  // displayorder 1 first

    PolicyStore tie;
    tie.Policy(10);
    tie.Policy(20);
    // Row 9 is appended before row 3, so a matcher that kept append order on a tie would answer 10
    // instead of 20.
    tie.Row(9, 7, 1, 10, SlaMatchAlways);
    tie.Row(3, 7, 1, 20, SlaMatchAlways);
    EXPECT_EQ(20u, MatchSlaPolicy(&tie.store, 7, 1, nullptr, nullptr));  // equal order: lower deptslaid

    PolicyStore passed;
    passed.Policy(10);
    passed.Policy(40, 1);
    passed.Row(1, 7, 1, 40, SlaMatchAlways);  // policy inactive
    passed.Row(2, 7, 2, 99, SlaMatchAlways);  // policy not cached
    passed.Row(3, 7, 3, 10, SlaMatchAlways)->isnotactive = 1;
    passed.Row(4, 7, 4, 10, SlaMatchEmailChannel);  // the next condition decides
    // This row would rank first with displayorder 0 if the department were ignored. It also leads
    // to policy 10, so it is the 0 expected for channel 1 below, and not the 10 for channel 2,
    // that shows rows 3 and 5 are passed over.
    passed.Row(5, 8, 0, 10, SlaMatchAlways);        // another department
    EXPECT_EQ(10u, MatchSlaPolicy(&passed.store, 7, 2, nullptr, nullptr));
    EXPECT_EQ(0u, MatchSlaPolicy(&passed.store, 7, 1, nullptr, nullptr));  // every row fails
    EXPECT_EQ(0u, MatchSlaPolicy(&passed.store, 3, 2, nullptr, nullptr));  // no rows
}

}  // namespace
