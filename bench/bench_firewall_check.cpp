// The firewall check of three ports over 10,000 rules read from a provider
// that hands out rules already in memory, against a loop that only reads the
// same rules and compares their port lists, in the same run. The peak
// resident size before and after the timed runs shows whether memory stays
// flat.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "guisource/panelcore/hv_firewall_check.h"

namespace {

// Compares InspectFirewallForPorts with a plain walk over the same rules. Both go through the one
// MemoryProvider from Provider(), whose rules are built on first use and then stay unchanged, so
// neither benchmark pays for producing them. The walk hands CountCovering to ListRules as a
// visitor and collects its counts in a Tally.
const char kProgram[] = "/opt/helvane/helvnd";

class MemoryProvider : public FirewallProvider {
public:
    MemoryProvider()
    {
        static const char* const kPorts[] = {"80, 400-500", "8000-9000", "22",           "3389", "443",
                                             "1-1024",      "8443",      "25, 587, 993", ""};
        static const char* const kPrograms[] = {"", "/usr/sbin/sshd", kProgram, "/usr/bin/other"};
        // The fields cycle at different lengths to mix the combinations. Rule 0 is disabled, with
        // ports "80, 400-500", direction 2 and protocol 17; rule 1 is enabled, with "8000-9000",
        // direction 1 and protocol 6.
        for (int i = 0; i < 10000; ++i) {
            names_.push_back("Rule " + std::to_string(i));
            FirewallRuleInfo r = {};
            r.localPorts = kPorts[i % 9];
            r.remotePorts = "";
            r.program = kPrograms[i % 4];
            r.serviceName = "";
            r.remoteAddresses = i % 7 == 0 ? "10.0.0.0/8" : "*";
            r.localAddresses = "*";
            r.interfaceTypes = "All";
            r.enabled = i % 5 != 0;
            r.direction = i % 3 == 0 ? 2 : 1;
            r.action = i % 11 == 0 ? 0 : 1;
            r.protocol = i % 13 == 0 ? 17 : 6;
            r.profiles = 0x7FFFFFFF;
            rules_.push_back(r);
        }
        // Name pointers are taken only once names_ has stopped growing. A reallocation moves the
        // strings, and a short one such as "Rule 0" keeps its characters inside the string object,
        // so an earlier c_str() would dangle.
        for (size_t i = 0; i < rules_.size(); ++i) rules_[i].name = names_[i].c_str();
    }
    int32_t ReadPolicy(FirewallPolicyInfo* policy) override
    {
        *policy = FirewallPolicyInfo();
        policy->currentProfiles = 4;
        policy->enabledProfiles = 7;
        policy->serviceSidState = 1;
        return 0;
    }
    int32_t ListRules(FirewallRuleVisitor visit, void* context) override
    {
        // Visitors get a pointer to the stored rule itself, in index order, without a copy.
        for (const FirewallRuleInfo& r : rules_) visit(&r, context);
        return 0;
    }
    // Reports 0 without storing anything, so the set stays at 10,000 rules.
    int32_t AddRule(int32_t, const char*, const char*, char*, int32_t) override { return 0; }

private:
    std::vector<std::string> names_;
    std::vector<FirewallRuleInfo> rules_;
};

MemoryProvider& Provider()
{
    static MemoryProvider provider;
    return provider;
}

const int32_t kPortsChecked[3] = {443, 80, 8443};
// Paired with kPortsChecked by index: 443 has kind 1, 80 has kind 2 and 8443 has kind 1.
const int32_t kKinds[3] = {1, 2, 1};

long PeakKb()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    // A high-water mark, in kilobytes on Linux, which never goes down.
    return usage.ru_maxrss;
}

void BM_FirewallCheck(benchmark::State& state)
{
    MemoryProvider& provider = Provider();
    FirewallCheckResult result;
    // One untimed call first, so that memory needed by any single check is already part of the
    // starting peak.
    InspectFirewallForPorts(&provider, kPortsChecked, kKinds, 3, kProgram, &result);
    long before = PeakKb();
    for (auto _ : state) {
        InspectFirewallForPorts(&provider, kPortsChecked, kKinds, 3, kProgram, &result);
        benchmark::DoNotOptimize(result.status[0]);
    }
    state.counters["peak_kb_growth"] = double(PeakKb() - before);
}
BENCHMARK(BM_FirewallCheck)->Unit(benchmark::kMicrosecond);

struct Tally {
    int covered[3];
};

void CountCovering(const FirewallRuleInfo* rule, void* context)
{
    Tally* t = static_cast<Tally*>(context);
    // Only the port list is looked at. Rule 5, "1-1024", is compared although 5 % 5 == 0 leaves it
    // disabled.
    for (int i = 0; i < 3; ++i) t->covered[i] += PortListCovers(rule->localPorts, kPortsChecked[i]);
}

void BM_ReadAndComparePortLists(benchmark::State& state)
{
    MemoryProvider& provider = Provider();
    for (auto _ : state) {
        // Starts from zero in each iteration, so counts do not add up across iterations.
        Tally t = {};
        FirewallPolicyInfo policy;
        provider.ReadPolicy(&policy);
        provider.ListRules(CountCovering, &t);
        benchmark::DoNotOptimize(t.covered[0]);
    }
}
BENCHMARK(BM_ReadAndComparePortLists)->Unit(benchmark::kMicrosecond);

}  // namespace
