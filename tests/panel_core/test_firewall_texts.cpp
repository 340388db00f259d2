// test_firewall_texts.cpp - the firewall's status words, explanatory line and
// summary lines for the cases the panel shows.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "guisource/panelcore/hv_firewall_texts.h"

namespace {

// Checks the firewall wording against findings filled in by hand, so no firewall is inspected.
// TwoPorts and ThreeProblems build a complete FirewallFindings, each test then changes the few
// fields its case needs, and the text builders turn the result into status words, an explanation,
// a hint, summary lines or a hover list. Many expectations compare whole sentences, so a change of
// wording in the builders has to be repeated here.
FirewallFindings TwoPorts(int32_t status0, int32_t status1)
{
    FirewallFindings f;
    memset(&f, 0, sizeof f);
    f.portCount = 2;
    f.ports[0] = 443, f.ports[1] = 80;
    f.kinds[0] = 1, f.kinds[1] = 2;
    f.check.status[0] = status0, f.check.status[1] = status1;
    f.check.activeProfiles = f.check.firewallOnProfiles = 4;
    // Must be set after the memset, because a verdict of 0 would claim an own rule that counts.
    f.check.ownRuleVerdict[0] = f.check.ownRuleVerdict[1] = -1;
    f.resultsValid = 1;
    f.programLocation = 1;
    return f;
}

// The lines may point into the local texts buffer, so they are copied into strings before it goes
// away. allGood starts at 1, and only the builder can clear it.
std::vector<std::string> Summary(const FirewallFindings& f, int32_t* allGood)
{
    char texts[4 * 256];
    const char* lines[4];
    int32_t colours[4], count = 0;
    *allGood = 1;
    BuildFirewallSummaryLines(&f, texts, lines, colours, &count, allGood);
    return std::vector<std::string>(lines, lines + count);
}

TEST(FirewallTexts, SummaryLines)
{
    int32_t good = 0;
    // Two ports with the same outcome share one line.
    EXPECT_EQ(Summary(TwoPorts(1, 1), &good),
              std::vector<std::string>{"Firewall: TCP 443 and 80 were already allowed - no rules were needed."});
    EXPECT_EQ(good, 1);

    FirewallFindings f = TwoPorts(2, 2);
    f.rulesApplied = 1;
    // Result 1 is a rule added and 3 a failure, which takes its reason from ruleHresult at the
    // same index.
    f.ruleResult[0] = 1, f.ruleResult[1] = 3;
    f.ruleHresult[1] = int32_t(0x80070002u);
    EXPECT_EQ(Summary(f, &good), (std::vector<std::string>{"Firewall: inbound rule added for TCP 443.",
                                                           "Firewall: TCP 80 - rule not added: helvnd could not be "
                                                           "located."}));
    // One failed port is enough to clear the flag, although the other got its rule.
    EXPECT_EQ(good, 0);
    // nft's own words stand in for the bare error number.
    f.ruleResult[1] = 3;
    f.ruleHresult[1] = int32_t(0x80004005u);
    snprintf(f.ruleError[1], sizeof f.ruleError[1], "Error: Could not process rule: Operation not supported");
    // The builder adds the closing full stop; the stored error has none.
    EXPECT_EQ(Summary(f, &good)[1],
              "Firewall: TCP 80 - rule not added: Error: Could not process rule: Operation not supported.");
    f.ruleError[1][0] = 0;
    EXPECT_EQ(Summary(f, &good)[1], "Firewall: TCP 80 - rule not added: error 0x80004005.");

    // Result 2 means the rule was there already. The own verdict of 1 then explains why the port
    // is still not allowed: the rule is disabled.
    f = TwoPorts(2, 1);
    f.portCount = 1;
    f.rulesApplied = 1;
    f.ruleResult[0] = 2;
    f.check.ownRuleVerdict[0] = 1;
    EXPECT_EQ(Summary(f, &good),
              std::vector<std::string>{"Firewall: TCP 443 - the Helvane rule exists but is disabled."});

    f = TwoPorts(4, 4);
    EXPECT_EQ(Summary(f, &good), std::vector<std::string>{"Firewall: not checked - TCP 443 and 80 may be blocked."});
}

TEST(FirewallTexts, StatusWordsExplanationAndHints)
{
    int32_t colour = 0;
    EXPECT_STREQ(FirewallStatusWord(2, 0, &colour), "Not allowed by any rule");
    EXPECT_EQ(colour, kFwColourAmber);
    EXPECT_STREQ(FirewallStatusWord(5, 0, &colour), "Closed by a block rule");
    EXPECT_EQ(colour, kFwColourRed);
    // The second argument marks a check in progress and wins over the status, here an allowed
    // port.
    EXPECT_STREQ(FirewallStatusWord(1, 1, &colour), "Checking ...");

    char line[384];
    FirewallFindings f = TwoPorts(4, 4);
    f.check.hresult = int32_t(0x80040154u);
    EXPECT_EQ(FirewallExplanationLine(&f, 0, line), kFwColourAmber);
    EXPECT_STREQ(line,
                 "The firewall settings could not be read (the firewall interface is unavailable), so the ports were "
                 "not checked.");

    f = TwoPorts(6, 2);  // blocked inbound wins, and no rule is offered
    f.check.blockAllProfiles = 4;
    EXPECT_EQ(FirewallExplanationLine(&f, 0, line), kFwColourRed);
    EXPECT_NE(strstr(line, "blocks all incoming connections"), nullptr);
    f.check.status[1] = 6;
    EXPECT_STREQ(FirewallApplyHint(&f),
                 "No rule is offered - an allow rule cannot open a port that is closed as described above.");
    // The assignment reuses f and passes its address, which stays good after the call.
    EXPECT_STREQ(FirewallApplyHint(&(f = TwoPorts(1, 1))),
                 "No firewall rules are needed - every port is already allowed.");
}

}  // namespace

namespace {

// Port 443 not allowed because three rules fail, two of them kept.
FirewallFindings ThreeProblems()
{
    FirewallFindings f;
    memset(&f, 0, sizeof f);
    f.portCount = 1;
    f.ports[0] = 443;
    f.kinds[0] = 1;
    f.check.status[0] = 2;
    f.programLocation = 2;
    f.check.activeProfiles = f.check.firewallOnProfiles = 4;
    f.check.problemCount = 2;
    // One more than the entries kept, so the third rule is known only as a number.
    f.check.problemTotal = 3;
    f.check.problems[0] = {0, 12, 0, "inet filter input #7"};
    f.check.problems[1] = {0, 13, 1, "web from office"};
    return f;
}

}  // namespace

TEST(FirewallTexts, RuleProblemLineAndItsHoverList)
{
    FirewallFindings f = ThreeProblems();
    char line[384], list[1024];
    FirewallExplanationLine(&f, 0, line);
    // Position 0 means that the line starts with this text.
    EXPECT_EQ(std::string(line).find("Rule \"inet filter input #7\" allows TCP 443 but "), 0u) << line;
    // The line shows one of three problems, so two remain, including the one that was not kept.
    EXPECT_NE(std::string(line).find(" - it does not count. (+2 more - hover for the list)"), std::string::npos);
    ASSERT_EQ(FirewallRuleProblemHoverList(&f, 0, list, sizeof list), 1);
    std::string text = list;
    EXPECT_EQ(text.find("These rules allow the port but do not count:\n\"inet filter input #7\" (TCP 443): "), 0u)
        << text;
    EXPECT_NE(text.find("\n\"web from office\" (TCP 443): "), std::string::npos);
    // The tail is 16 characters long. Three problems less the two listed leave one.
    EXPECT_EQ(text.substr(text.size() - 16), "\n... and 1 more.");

    // One problem, a busy check, or another line first: no list.
    f.check.problemTotal = 1;
    // The total decides here, since problemCount is still 2: the line already tells the whole
    // story.
    EXPECT_EQ(FirewallRuleProblemHoverList(&f, 0, list, sizeof list), 0);
    f = ThreeProblems();
    EXPECT_EQ(FirewallRuleProblemHoverList(&f, 1, list, sizeof list), 0);
    // A port closed by a block rule is explained first, so the line is not about these problems.
    f.check.status[0] = 5;
    EXPECT_EQ(FirewallRuleProblemHoverList(&f, 0, list, sizeof list), 0);
}
