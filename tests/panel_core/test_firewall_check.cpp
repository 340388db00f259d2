// test_firewall_check.cpp - the per-port firewall judgement against rules read
// from a JSON fixture, one table of cases.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/hv_json_text.h"
#include "core/hv_text_buffer.h"
#include "guisource/panelcore/hv_firewall_check.h"
#include "platform/hv_files.h"

namespace {

// Tests the per-port firewall judgement with rules and policies that never touch a real firewall.
// A FixtureFirewall copies one named set from the JSON fixture into StoredRule entries, and
// InspectFirewallForPorts reads them back through ReadPolicy and ListRules, with the policy coming
// from PublicOn. One table compares status, problem counts and first verdict per set. The later
// tests cover problem order, own rules, a firewall that is off, and the helpers for port lists,
// placeholders, error texts and names.
struct StoredRule {
    std::string set, name, localPorts, remotePorts, program, serviceName, remoteAddresses, localAddresses;
    int32_t enabled = 1, action = 1, protocol = 6, profiles = 7;
};

// A field that is missing or cannot be read gives an empty string, so a fixture object needs to
// list only the fields its case is about. The text is copied into out before the buffer is
// released.
std::string FieldText(const std::string& object, const char* name)
{
    TextBuffer value;
    value.Init();
    std::string out;
    if (JsonGetString(object.c_str(), name, &value)) out = value.CStr();
    value.Release();
    return out;
}

// A plain text search for the quoted name directly followed by a colon, so a blank between the two
// in the fixture makes the field count as absent. A value that is not a number reads as 0, not as
// the fallback.
int32_t FieldNumber(const std::string& object, const char* name, int32_t fallback)
{
    std::string key = std::string("\"") + name + "\":";
    size_t at = object.find(key);
    if (at == std::string::npos) return fallback;
    return int32_t(strtol(object.c_str() + at + key.size(), nullptr, 10));
}

// Rules of one named set from the fixture, with a policy given by the test.
class FixtureFirewall : public FirewallProvider {
public:
    // A fixture that cannot be opened leaves text empty and therefore rules_ empty. The
    // constructor reports nothing; the table test notices through RuleCount.
    FixtureFirewall(const char* set, FirewallPolicyInfo policy) : policy_(policy)
    {
        std::string path = std::string(HV_FIXTURE_DIR) + "/firewall_rules.json";
        FILE* f = fopen(path.c_str(), "rb");
        std::string text;
        char chunk[4096];
        size_t n;
        while (f && (n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
        if (f) fclose(f);
        // cursor, start and end are pointers into text, so text must not change until the loop is
        // done.
        const char* cursor = text.c_str();
        const char* start;
        const char* end;
        while (JsonNextObject(&cursor, text.c_str() + text.size(), &start, &end)) {
            std::string o(start, end);
            if (FieldText(o, "set") != set) continue;
            StoredRule r;
            r.name = FieldText(o, "name");
            r.localPorts = FieldText(o, "localPorts");
            r.remotePorts = FieldText(o, "remotePorts");
            r.program = FieldText(o, "program");
            r.serviceName = FieldText(o, "serviceName");
            r.remoteAddresses = FieldText(o, "remoteAddresses");
            r.localAddresses = FieldText(o, "localAddresses");
            // The fallbacks repeat the defaults of StoredRule; keep the two in step.
            r.enabled = FieldNumber(o, "enabled", 1);
            r.action = FieldNumber(o, "action", 1);
            r.protocol = FieldNumber(o, "protocol", 6);
            r.profiles = FieldNumber(o, "profiles", 7);
            rules_.push_back(r);
        }
    }
    int32_t ReadPolicy(FirewallPolicyInfo* policy) override
    {
        *policy = policy_;
        return 0;
    }
    // Rules are visited in fixture order, which the problem order test depends on. The info holds
    // pointers into rules_, so they are good only while this provider lives and its rules stay
    // unchanged.
    int32_t ListRules(FirewallRuleVisitor visit, void* context) override
    {
        for (const StoredRule& r : rules_) {
            // The values are matched to the fields by position. The empty string, the 1 and the
            // two zeros are the same for every rule, so a fixture cannot vary them.
            FirewallRuleInfo info = {r.name.c_str(),
                                     r.localPorts.c_str(),
                                     r.remotePorts.c_str(),
                                     r.program.c_str(),
                                     r.serviceName.c_str(),
                                     r.remoteAddresses.c_str(),
                                     r.localAddresses.c_str(),
                                     "",
                                     r.enabled != 0,
                                     1,
                                     r.action,
                                     r.protocol,
                                     0,
                                     0,
                                     r.profiles};
            visit(&info, context);
        }
        return 0;
    }
    // Stores nothing, so a rule added through this provider would not appear in a later ListRules.
    int32_t AddRule(int32_t, const char*, const char*, char*, int32_t) override { return 0; }
    // Tells a misspelled set name or a missing fixture from a set whose rules were judged.
    size_t RuleCount() const { return rules_.size(); }

private:
    FirewallPolicyInfo policy_;
    std::vector<StoredRule> rules_;
};

// The current profile 4 is one of the bits in the enabled mask 7, which makes the firewall count
// as on. The memset leaves every field not named here at zero.
FirewallPolicyInfo PublicOn(int32_t sidState = 1, int32_t modifyState = 0)
{
    FirewallPolicyInfo p;
    memset(&p, 0, sizeof p);
    p.currentProfiles = 4;
    p.enabledProfiles = 7;
    p.localPolicyModifyState = modifyState;
    p.serviceSidState = sidState;
    return p;
}

struct CheckCase {
    // A set name and the expected outcome. A firstVerdict of -1 means that no problem is expected
    // and the problem entries are not looked at.
    const char* set;
    FirewallPolicyInfo policy;
    int32_t status;
    int32_t problemCount, problemTotal;
    int32_t firstVerdict, firstGeneric;  // first problem, when any
};

TEST(FirewallCheck, FixtureCasesOnPort443)
{
    // Some sets differ from a neighbour in one respect: "block" closes the port while
    // "disabledblock" leaves it allowed. "five" has five failing rules but keeps only four, hence
    // the counts 4 and 5.
    const CheckCase cases[] = {
        {"range", PublicOn(), kFwAllowed, 0, 0, -1, -1},
        {"rpc", PublicOn(), kFwNotAllowed, 0, 0, -1, -1},  // verdict 5 lists nothing
        {"nosid", PublicOn(0), kFwNotAllowed, 1, 1, 8, 0},
        {"noprogram", PublicOn(), kFwNotAllowed, 1, 1, 9, 1},
        {"anyport", PublicOn(), kFwNotAllowed, 0, 0, -1, -1},
        {"five", PublicOn(), kFwNotAllowed, 4, 5, 11, 0},
        {"block", PublicOn(), kFwBlockRule, 0, 0, -1, -1},
        {"disabledblock", PublicOn(), kFwAllowed, 0, 0, -1, -1},
        {"modify2", PublicOn(1, 2), kFwBlockAll, 0, 0, -1, -1},
        {"profiles", PublicOn(), kFwNotAllowed, 1, 1, 15, 0},
    };
    int32_t ports[1] = {443}, kinds[1] = {1};
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.set);
        FixtureFirewall firewall(c.set, c.policy);
        // Without this stop, a case such as "rpc", which expects no allowance and no problems,
        // could pass with no rules loaded at all.
        ASSERT_GT(firewall.RuleCount(), 0u);
        FirewallCheckResult r;
        InspectFirewallForPorts(&firewall, ports, kinds, 1, "/opt/helvane/helvnd", &r);
        EXPECT_EQ(r.hresult, 0);
        EXPECT_EQ(r.status[0], c.status);
        EXPECT_EQ(r.problemCount, c.problemCount);
        EXPECT_EQ(r.problemTotal, c.problemTotal);
        if (c.firstVerdict >= 0) {
            EXPECT_EQ(r.problems[0].verdict, c.firstVerdict);
            EXPECT_EQ(r.problems[0].generic, c.firstGeneric);
        }
        // None of these sets holds a rule of the program's own, and -1 stands for that; 0 would
        // mean that one was found and counts.
        EXPECT_EQ(r.ownRuleVerdict[0], -1);
    }
}

TEST(FirewallCheck, FiveProblemsKeepNonGenericFirstAndBlockNameIsCut)
{
    int32_t ports[1] = {443}, kinds[1] = {1};
    FirewallCheckResult r;
    FixtureFirewall five("five", PublicOn());
    InspectFirewallForPorts(&five, ports, kinds, 1, "/opt/helvane/helvnd", &r);
    // Fatal on a mismatch, because the lines below read entries 0 to 3.
    ASSERT_EQ(r.problemCount, 4);
    // The third own rule took the place of the last generic entry.
    EXPECT_STREQ(r.problems[0].name, "Own addr three");
    EXPECT_STREQ(r.problems[1].name, "Own addr one");
    EXPECT_STREQ(r.problems[2].name, "Own addr two");
    EXPECT_STREQ(r.problems[3].name, "Generic one");

    FixtureFirewall block("block", PublicOn());
    InspectFirewallForPorts(&block, ports, kinds, 1, "/opt/helvane/helvnd", &r);
    // The name is cut to 24 characters plus three dots, 27 bytes before the terminator.
    EXPECT_STREQ(r.blockRuleName, "A very long block rule n...");

    // An unknown program path: nothing counts, block rules naming no program still close.
    FixtureFirewall range("range", PublicOn());
    // The same set and policy give kFwAllowed in the table above, so the empty path alone changes
    // the answer.
    InspectFirewallForPorts(&range, ports, kinds, 1, "", &r);
    EXPECT_EQ(r.status[0], kFwNotAllowed);
}

TEST(FirewallCheck, OwnRuleFirewallOffAndFailure)
{
    // Results are kept by position in these arrays: index 0 is port 443 and index 1 is port 80.
    // The own rule helps only the first.
    int32_t ports[2] = {443, 80}, kinds[2] = {1, 2};
    FirewallCheckResult r;
    FixtureFirewall own("own", PublicOn());
    InspectFirewallForPorts(&own, ports, kinds, 2, "/opt/helvane/helvnd", &r);
    EXPECT_EQ(r.status[0], kFwAllowed);
    EXPECT_EQ(r.ownRuleVerdict[0], 0);
    EXPECT_EQ(r.ownRuleVerdict[1], -1);
    EXPECT_EQ(r.status[1], kFwNotAllowed);

    FirewallPolicyInfo off = PublicOn();
    // 3 lacks the bit 4 of the current profile, so the firewall is off where it matters and the
    // rules no longer decide either port.
    off.enabledProfiles = 3;
    FixtureFirewall offWall("own", off);
    InspectFirewallForPorts(&offWall, ports, kinds, 2, "/opt/helvane/helvnd", &r);
    EXPECT_EQ(r.status[0], kFwOff);
    EXPECT_EQ(r.status[1], kFwOff);
}

TEST(FirewallCheck, PortListsPlaceholdersAndTexts)
{
    // 443 lies within 400-500, and the blank after the comma does no harm.
    EXPECT_TRUE(PortListCovers("80, 400-500", 443));
    EXPECT_TRUE(PortListCovers("", 443));
    EXPECT_TRUE(PortListCovers("any", 443));
    EXPECT_FALSE(PortListCovers("RPC", 443));
    // The trailing letter spoils the whole item; it is not read as 443.
    EXPECT_FALSE(PortListCovers("0443x", 443));
    // Naming is stricter than covering: a wildcard does not name the port, an item equal to it
    // does.
    EXPECT_FALSE(PortListNamesPort("*", 443));
    EXPECT_TRUE(PortListNamesPort("8080,443", 443));

    EnvValueTable table = {1, {"ProgramFiles"}, {"/opt"}};
    char out[64];
    // Names are matched without regard to case.
    EXPECT_EQ(ExpandEnvPlaceholders("%programfiles%/helvnd", &table, 1, out, sizeof out), 1);
    EXPECT_STREQ(out, "/opt/helvnd");
    // A percent sign without a partner is ordinary text and not a failure.
    EXPECT_EQ(ExpandEnvPlaceholders("100% sure", &table, 1, out, sizeof out), 1);
    EXPECT_STREQ(out, "100% sure");
    // An unknown name fails the whole expansion and empties out, so no half-expanded path is left
    // behind.
    EXPECT_EQ(ExpandEnvPlaceholders("%Unknown%/x", &table, 1, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(ExpandEnvPlaceholders("%%", &table, 1, out, sizeof out), 0);
    // The result "/opt/a-long-name" needs 17 bytes with its terminator and only 12 are offered, so
    // the call fails instead of cutting the path.
    EXPECT_EQ(ExpandEnvPlaceholders("%ProgramFiles%/a-long-name", &table, 1, out, 12), 0);

    char text[96];
    DescribeFirewallError(int32_t(0x80070005u), text);
    EXPECT_STREQ(text, "access denied - run as root");
    DescribeFirewallError(int32_t(0x80040154u), text);
    EXPECT_STREQ(text, "the firewall interface is unavailable");
    DescribeFirewallError(int32_t(0x80004005u), text);
    EXPECT_STREQ(text, "error 0x80004005");
    EXPECT_STREQ(FirewallVerdictText(8, 0), "names the Helvane service, which has no service SID");
    EXPECT_STREQ(FirewallVerdictText(16, 1), "fails one of the tests");

    char cut[28];
    // Each character takes two bytes, so a limit of 5 falls inside the third one. The cut backs up
    // to 4 bytes, two whole characters, before the dots.
    TruncateWithEllipsis("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 5, cut);  // no split character
    EXPECT_STREQ(cut, "\xc3\xa9\xc3\xa9...");
    char name[160];
    OwnFirewallRuleName(8443, 1, name, sizeof name);
    EXPECT_STREQ(name, "Helvane Support - HTTPS web interface (TCP 8443)");
}

}  // namespace
