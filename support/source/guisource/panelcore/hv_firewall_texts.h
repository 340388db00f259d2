#pragma once
// hv_firewall_texts.h - everything the panel says about the firewall: port
// status words, the explanatory line and the "Firewall: ..." summary lines,
// worded from one check's findings and the rules created after it.

#include <cstdint>

#include "guisource/panelcore/hv_firewall_check.h"

// Colours of the firewall texts.
enum FirewallTextColour {
    kFwColourDefault = 0,
    kFwColourGreen,         // 0, 120, 60
    kFwColourAmber,         // 176, 108, 0
    kFwColourGrey,          // 90, 90, 90
    kFwColourRed,           // 190, 40, 40
    kFwColourSummaryGreen,  // 30, 102, 64
};

// What the texts read: the port list, one check and the rule creation.
struct FirewallFindings {
    int32_t portCount;
    int32_t ports[3];
    int32_t kinds[3];
    int32_t ruleResult[3];  // 0 none, 1 created, 2 existed, 3 failed
    int32_t ruleHresult[3];
    char ruleError[3][96];  // the firewall tool's words on a failed rule, or ""
    int32_t resultsValid;
    int32_t rulesApplied;
    int32_t programLocation;
    int32_t serviceInstalled;
    FirewallCheckResult check;
};

const char* FirewallStatusWord(int32_t status, int busy, int32_t* colour);
// "TCP", "TCP 443", "TCP 443 and 80", "TCP 443, 80 and 8080" (64 bytes).
void FormatPortList(const FirewallFindings* f, const int32_t* values, int32_t key, char* out, int32_t* count);
// How the panel measures a text wrapped at a width, so that a line can be
// shortened to fit the room it is drawn in.
struct FirewallTextMeasure {
    float (*wrappedHeight)(const char* text, float wrapWidth, void* context);
    void* context;
    float width;     // the room the line is drawn in
    float fontSize;  // one line's height
};

// The line for the first rule problem (384 bytes): the rule name is cut to 24,
// 16, 8 and 8 bytes, the last try with the short "more" suffix, and the first
// try that fits in two lines of the measure is kept (the last in any case).
// Without a measure the first try stands.
void FormatRuleProblemLine(const FirewallFindings* f, const FirewallTextMeasure* measure, char* out);
// The status section's explanatory line (384 bytes); returns its colour.
int32_t FirewallExplanationLine(const FirewallFindings* f, int busy, char* out,
                                const FirewallTextMeasure* measure = nullptr);
// The tooltip of the rule-problem line: 1 with the list in out (size bytes)
// when that line is the explanation and more than one rule fails, else 0.
int FirewallRuleProblemHoverList(const FirewallFindings* f, int busy, char* out, int32_t size);
// The apply section's hint when no rule is offered, or null when one is.
const char* FirewallApplyHint(const FirewallFindings* f);
// Appends summary lines at *count (at most 4); texts holds 256 bytes a line.
void BuildFirewallSummaryLines(const FirewallFindings* f, char* texts, const char** lines, int32_t* colours,
                               int32_t* count, int32_t* allGood);

// Said after rules were added: nft changes only the running ruleset.
inline constexpr const char kFirewallRulesLastText[] =
    "Rules added here last until the firewall configuration is reloaded - add them to your saved firewall "
    "configuration to keep them.";
