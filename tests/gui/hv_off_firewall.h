// hv_off_firewall.h - a firewall stand-in for panel tests: the firewall is
// off, every port is reachable and nothing is ever added.
#pragma once

#include <string.h>

#include "guisource/panelcore/hv_firewall_check.h"

class OffFirewall : public FirewallProvider {
public:
    int32_t ReadPolicy(FirewallPolicyInfo* policy) override
    {
        memset(policy, 0, sizeof *policy);
        policy->currentProfiles = 4;
        policy->localPolicyModifyState = 0;
        policy->serviceSidState = 1;
        return 0;
    }
    int32_t ListRules(FirewallRuleVisitor, void*) override { return 0; }
    int32_t AddRule(int32_t, const char*, const char*, char*, int32_t) override
    {
        added++;
        return 0;
    }
    int added = 0;
};
