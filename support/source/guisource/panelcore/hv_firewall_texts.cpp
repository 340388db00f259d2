// hv_firewall_texts.cpp - the firewall's words for the panel, on nftables.

#include "guisource/panelcore/hv_firewall_texts.h"

#include <cstdio>
#include <cstring>

namespace {

// Turns the findings of a check into the panel's words: a status per port, one explanation line
// with a hover list, a hint for the apply step and up to four summary lines. The texts depend on
// the order in which statuses are tested, since ports may differ and the first match decides the
// explanation. Port lists all go through FormatPortList, and verdict words come from the same
// table the judgement uses. Nothing here changes the findings; results go into buffers the caller
// supplies.
int AnyStatus(const FirewallFindings* f, int32_t status)
{
    for (int i = 0; i < f->portCount; ++i)
        if (f->check.status[i] == status) return 1;
    return 0;
}

// A missing program comes first, then the firewall tool's own words, then a description of the
// code. The result may point into buffer, which must hold 96 bytes and outlive the use of the
// text.
const char* RuleFailureText(int32_t hresult, const char* toolText, char* buffer)
{
    if (uint32_t(hresult) == 0x80070002u) return "helvnd could not be located";
    if (toolText && toolText[0]) return toolText;
    DescribeFirewallError(hresult, buffer);
    return buffer;
}

}  // namespace

const char* FirewallStatusWord(int32_t status, int busy, int32_t* colour)
{
    // The comma operator sets the colour first and then yields the word as the return value; the
    // cases below work the same way.
    if (busy) return *colour = kFwColourGrey, "Checking ...";
    switch (status) {
    case 1: return *colour = kFwColourGreen, "Allowed by a firewall rule";
    case 2: return *colour = kFwColourAmber, "Not allowed by any rule";
    case 3: return *colour = kFwColourGrey, "Firewall off - no rule needed";
    case 5: return *colour = kFwColourRed, "Closed by a block rule";
    case 6: return *colour = kFwColourRed, "All incoming blocked";
    // Catches the unreadable status 4 as well as 0, a port not checked yet.
    default: return *colour = kFwColourAmber, "Cannot tell";
    }
}

// Lists the ports whose entry in values equals key, or all ports if values is null. Ports 80, 443
// and 8443 with statuses 1, 2, 2 and key 2 give "TCP 443 and 8443" and a count of 2. With no match
// the text is a bare "TCP", so callers look at the count. The buffer must hold 64 bytes.
void FormatPortList(const FirewallFindings* f, const int32_t* values, int32_t key, char* out, int32_t* count)
{
    int32_t listed[3];
    int32_t n = 0;
    for (int i = 0; i < f->portCount && i < 3; ++i)
        if (!values || values[i] == key) listed[n++] = f->ports[i];
    if (n == 0)
        snprintf(out, 64, "TCP");
    else if (n == 1)
        snprintf(out, 64, "TCP %d", listed[0]);
    else if (n == 2)
        snprintf(out, 64, "TCP %d and %d", listed[0], listed[1]);
    else
        snprintf(out, 64, "TCP %d, %d and %d", listed[0], listed[1], listed[2]);
    if (count) *count = n;
}

// Explains problems[0], so at least one problem must be present. The line is rebuilt with shorter
// rule names until it wraps to two lines or fewer.
void FormatRuleProblemLine(const FirewallFindings* f, const FirewallTextMeasure* measure, char* out)
{
    const FirewallCheckResult& c = f->check;
    const FirewallRuleProblem& p = c.problems[0];
    int32_t port = p.portIndex >= 0 && p.portIndex < f->portCount ? f->ports[p.portIndex] : 0;
    // The last two attempts use the same name length; the fourth gains room by shortening the
    // "more" note. Its text is kept even if it still does not fit.
    const int32_t limits[4] = {24, 16, 8, 8};
    for (int attempt = 0; attempt < 4; ++attempt) {
        const bool last = attempt == 3;
        char name[28], more[48] = "";
        TruncateWithEllipsis(p.name, limits[attempt], name);
        // The rule being shown is not counted in the note: a total of 3 gives "+2 more".
        if (c.problemTotal >= 2)
            snprintf(more, sizeof more, last ? " (+%d more)" : " (+%d more - hover for the list)", c.problemTotal - 1);
        snprintf(out, 384, "Rule \"%s\" allows TCP %d but %s - it does not count.%s", name, port,
                 FirewallVerdictText(p.verdict, c.serviceSidState), more);
        // Without a way to measure, the first and longest form stands.
        if (!measure || !measure->wrappedHeight) return;
        const float width = measure->width < 1 ? 1 : measure->width;
        // The half unit allows for rounding in the measured height, so an exact two-line text is
        // not shortened.
        if (measure->wrappedHeight(out, width, measure->context) <= 2 * measure->fontSize + 0.5f) return;
    }
}

int32_t FirewallExplanationLine(const FirewallFindings* f, int busy, char* out, const FirewallTextMeasure* measure)
{
    const FirewallCheckResult& c = f->check;
    char a[96], b[96];
    // nftables has no network profiles: the words say what was read instead,
    // the input chains' rules for these ports.
    if (busy) {
        snprintf(out, 384, "Reading the nftables rules ...");
        return kFwColourDefault;
    }
    // Comes before the other statuses because a failed read marks every port with it. The
    // provider's own words are preferred, and a is filled only when there are none.
    if (AnyStatus(f, 4)) {
        if (!c.errorText[0]) DescribeFirewallError(c.hresult, a);
        snprintf(out, 384, "The firewall settings could not be read (%s), so the ports were not checked.",
                 c.errorText[0] ? c.errorText : a);
        return kFwColourAmber;
    }
    if (AnyStatus(f, 3)) {
        snprintf(out, 384, "%s",
                 "No nftables input rule filters incoming connections, so nftables does not block these ports. "
                 "Another firewall, if one is installed, may still block them.");
        return kFwColourDefault;
    }
    // Blocking statuses come before the policy and rule explanations below, since adding or
    // mending an allow rule would not open such a port.
    if (AnyStatus(f, 6)) {
        snprintf(out, 384, "%s",
                 "The firewall blocks all incoming connections, allowed apps included - clear that setting in nft.");
        return kFwColourRed;
    }
    if (AnyStatus(f, 5)) {
        FormatPortList(f, c.status, 5, b, nullptr);
        if (c.blockRuleName[0])
            snprintf(out, 384,
                     "Block rule \"%s\" closes %s to helvnd, and no allow rule can override it - disable or delete it "
                     "in nft.",
                     c.blockRuleName, b);
        else
            snprintf(out, 384,
                     "A block rule closes %s to helvnd, and no allow rule can override it - disable or delete it in "
                     "nft.",
                     b);
        return kFwColourRed;
    }
    if (c.localPolicyModifyState == 1) {
        snprintf(out, 384, "%s",
                 "Group Policy controls the firewall, so rules added on this computer do not take effect.");
        return kFwColourAmber;
    }
    // Tested before the rule problems: with no program path AllowVerdict cannot return 0, so the
    // missing path explains more than any single rule would.
    if (AnyStatus(f, 2) && f->programLocation == 0) {
        snprintf(out, 384, "%s",
                 f->serviceInstalled == 0
                     ? "The support service is not installed and helvnd is not beside this program, so no firewall "
                       "rule can be matched to it and none counts."
                     : "The support service's program path could not be read, so no firewall rule can be matched to "
                       "its helvnd and none of them counts.");
        return kFwColourAmber;
    }
    if (AnyStatus(f, 2) && c.problemCount > 0) {
        FormatRuleProblemLine(f, measure, out);
        return kFwColourAmber;
    }
    snprintf(out, 384, "%s",
             "Checked against the nftables input rules that apply to these ports. Another firewall, if one is "
             "installed, may still block them.");
    return kFwColourDefault;
}

int FirewallRuleProblemHoverList(const FirewallFindings* f, int busy, char* out, int32_t size)
{
    if (size <= 0) return 0;
    out[0] = 0;
    const FirewallCheckResult& c = f->check;
    // A single problem is already told in full by the explanation line.
    if (c.problemTotal <= 1) return 0;
    // Only the rule-problem line has a list, and only it starts so.
    char line[384];
    // Builds the line again without measuring, just to see which explanation was chosen. The
    // comparison ties this function to the opening words in FormatRuleProblemLine, so the two must
    // be changed together or the list disappears.
    FirewallExplanationLine(f, busy, line);
    if (strncmp(line, "Rule \"", 6) != 0) return 0;
    int32_t used = snprintf(out, (size_t)size, "These rules allow the port but do not count:");
    // snprintf returns the length it wanted to write, so used can pass size once the text is cut.
    // The check stops the loop before size - used turns negative and becomes a huge size_t.
    for (int i = 0; i < c.problemCount && i < 4 && used < size; ++i) {
        const FirewallRuleProblem& p = c.problems[i];
        int32_t port = p.portIndex >= 0 && p.portIndex < f->portCount ? f->ports[p.portIndex] : 0;
        used += snprintf(out + used, (size_t)(size - used), "\n\"%s\" (TCP %d): %s", p.name, port,
                         FirewallVerdictText(p.verdict, c.serviceSidState));
    }
    // With a total of 6 and four kept problems this adds "... and 2 more."
    if (c.problemTotal > c.problemCount && used < size)
        snprintf(out + used, (size_t)(size - used), "\n... and %d more.", c.problemTotal - c.problemCount);
    return 1;
}

const char* FirewallApplyHint(const FirewallFindings* f)
{
    // Null means rules can be offered. One unopened port is enough, even if others are closed by a
    // block rule, so this test has to come first.
    if (AnyStatus(f, 2)) return nullptr;
    if (AnyStatus(f, 4)) return "Firewall rules cannot be added because the firewall settings could not be read.";
    if (AnyStatus(f, 3))
        return "No rules are needed while the firewall is off - run Quick Start again if you turn it on.";
    if (AnyStatus(f, 5) || AnyStatus(f, 6))
        return "No rule is offered - an allow rule cannot open a port that is closed as described above.";
    return "No firewall rules are needed - every port is already allowed.";
}

// Appends to what the caller already has: count and allGood must be set beforehand, and allGood is
// only ever cleared here. The entries in lines point into texts, which needs 256 bytes for each of
// four lines and must live as long as they are used.
void BuildFirewallSummaryLines(const FirewallFindings* f, char* texts, const char** lines, int32_t* colours,
                               int32_t* count, int32_t* allGood)
{
    const FirewallCheckResult& c = f->check;
    char list[64];
    int32_t n = 0;
    auto add = [&](int32_t colour, const char* format, auto... args) {
        // A fifth line is dropped without touching allGood, so what is added earlier takes
        // precedence.
        if (*count >= 4) return;
        char* line = texts + 256 * *count;
        snprintf(line, 256, format, args...);
        lines[*count] = line;
        colours[*count] = colour;
        ++*count;
        if (colour != kFwColourSummaryGreen) *allGood = 0;
    };
    if (AnyStatus(f, 4) || !f->resultsValid) {
        FormatPortList(f, nullptr, 0, list, &n);
        add(kFwColourAmber, "Firewall: not checked - %s may be blocked.", list);
        return;
    }
    if (AnyStatus(f, 3)) {
        add(kFwColourSummaryGreen, "%s",
            "Firewall: no nftables input rule filters these ports - no rules were needed.");
        return;
    }
    // From here on several lines may apply at once, because each port has its own status. Closed
    // ports are reported first so the limit of four cannot push them out.
    FormatPortList(f, c.status, 6, list, &n);
    if (n)
        add(kFwColourRed, "Firewall: %s %s closed - all incoming connections are blocked.", list,
            n == 1 ? "is" : "are");
    FormatPortList(f, c.status, 5, list, &n);
    if (n) add(kFwColourRed, "Firewall: %s %s closed by a block rule for helvnd.", list, n == 1 ? "is" : "are");
    FormatPortList(f, c.status, 2, list, &n);
    // Once creation was tried, an unopened port is described by its rule result below instead.
    if (n && !f->rulesApplied)
        add(kFwColourAmber, "Firewall: no rules were added, as you chose. %s may be blocked.", list);
    // The same list builder runs over the creation results, where 1 means the rule was created.
    FormatPortList(f, f->ruleResult, 1, list, &n);
    if (n) {
        if (c.localPolicyModifyState == 1)
            add(kFwColourAmber, "Firewall: rule%s added for %s, but Group Policy ignores %s.", n == 1 ? "" : "s", list,
                n == 1 ? "it" : "them");
        else
            add(kFwColourSummaryGreen, "Firewall: inbound rule%s added for %s.", n == 1 ? "" : "s", list);
    }
    for (int i = 0; i < f->portCount; ++i) {
        char reason[96];
        if (f->ruleResult[i] == 2) {
            // This verdict comes from the check made before creation was tried. A negative value
            // means the listing met no rule of that name, although the provider said one exists.
            int32_t v = c.ownRuleVerdict[i];
            if (v < 0) {
                add(kFwColourAmber, "Firewall: TCP %d - the Helvane rule for this port exists but does not open it.",
                    f->ports[i]);
                continue;
            }
            const char* why =
                v == 0   ? "misses an input chain that drops the port"
                : v == 8 ? (c.serviceSidState != 0 ? "names a service, SID unknown" : "names a service with no SID")
                         : FirewallVerdictText(v, c.serviceSidState);
            add(kFwColourAmber, "Firewall: TCP %d - the Helvane rule exists but %s.", f->ports[i], why);
        } else if (f->ruleResult[i] == 3) {
            // The failure text may live in reason, which stays valid through this call; add copies
            // it into the line at once.
            add(kFwColourRed, "Firewall: TCP %d - rule not added: %s.", f->ports[i],
                RuleFailureText(f->ruleHresult[i], f->ruleError[i], reason));
        }
    }
    // The closing words about no rules being needed appear only if every port was already allowed,
    // so a mixed result does not claim it.
    FormatPortList(f, c.status, 1, list, &n);
    if (n) {
        if (c.localPolicyModifyState == 1)
            add(kFwColourAmber, "Firewall: %s %s allow rule%s, but Group Policy may ignore %s.", list,
                n == 1 ? "has" : "have", n == 1 ? "" : "s", n == 1 ? "it" : "them");
        else
            add(kFwColourSummaryGreen, "Firewall: %s %s already allowed%s.", list, n == 1 ? "was" : "were",
                n == f->portCount ? " - no rules were needed" : "");
    }
}
