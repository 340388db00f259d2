// The firewall check of three ports over 2,000 nft rules, against
// "nft -j list ruleset" alone, in the same run. The process moves into a
// network namespace of its own first, so the machine's firewall is never
// read or touched (root only; otherwise the bench says it skipped).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "guisource/panelcore/hv_nft_firewall.h"
#include "platform/hv_child_process.h"
#include "platform/hv_files.h"

namespace {

const char kNft[] = "/usr/sbin/nft";

// A dropping input chain of 2,000 rules: plain accepts of other ports, rules
// limited by address or interface, UDP rules and a few drops, so each
// checked port walks the whole chain.
std::string Ruleset()
{
    std::string text = "table inet filter {\n chain input {\n  type filter hook input priority 0; policy drop;\n"
                       "  ct state established,related accept\n";
    for (int i = 0; i < 1999; ++i) {
        std::string port = std::to_string(10000 + i);
        switch (i % 5) {
        case 0: text += "  tcp dport " + port + " accept\n"; break;
        case 1: text += "  ip saddr 10.1." + std::to_string(i % 250) + ".0/24 tcp dport 443 accept\n"; break;
        case 2: text += "  iifname \"eth" + std::to_string(i % 9) + "\" tcp dport 80 accept\n"; break;
        case 3: text += "  udp dport " + port + " accept\n"; break;
        default: text += "  tcp dport " + port + " drop\n"; break;
        }
    }
    return text + " }\n}\n";
}

// 0 ready, else why not.
const char* Ready()
{
    static const char* why = []() -> const char* {
        if (geteuid() != 0) return "a network namespace needs root";
        if (access(kNft, X_OK) != 0) return "nft is not installed";
        if (unshare(CLONE_NEWNET) != 0) return "unshare(CLONE_NEWNET) failed";
        char folder[] = "/tmp/hv_nftbench_XXXXXX";
        if (!mkdtemp(folder)) return "no temporary folder";
        std::string path = std::string(folder) + "/rules.nft", text = Ruleset();
        if (ReplaceFileSafely(path.c_str(), text.data(), text.size(), 0600) != 0) return "ruleset not written";
        const char* argv[] = {"nft", "-f", path.c_str(), nullptr};
        int rc = RunProgramAndWait(kNft, argv);
        unlink(path.c_str());
        rmdir(folder);
        setenv("HELVN_NFT", kNft, 1);
        return rc == 0 ? nullptr : "the ruleset did not load";
    }();
    return why;
}

const int32_t kPorts[3] = {443, 80, 8443};
const int32_t kKinds[3] = {1, 2, 1};

void BM_NftFirewallCheck(benchmark::State& state)
{
    if (const char* why = Ready()) {
        state.SkipWithError(why);
        return;
    }
    auto provider = MakeNftFirewallProvider();
    FirewallCheckResult result;
    for (auto _ : state) {
        InspectFirewallForPorts(provider.get(), kPorts, kKinds, 3, "/opt/helvane/helvnd", &result);
        if (result.hresult != 0) state.SkipWithError(result.errorText);
    }
}
BENCHMARK(BM_NftFirewallCheck)->Unit(benchmark::kMillisecond);

void BM_NftListRulesetOnly(benchmark::State& state)
{
    if (const char* why = Ready()) {
        state.SkipWithError(why);
        return;
    }
    std::string out;
    const char* argv[] = {"nft", "-j", "list", "ruleset", nullptr};
    for (auto _ : state) {
        if (RunProgramCaptured(kNft, argv, &out, 64u << 20) != 0) state.SkipWithError("nft failed");
        benchmark::DoNotOptimize(out.size());
    }
}
BENCHMARK(BM_NftListRulesetOnly)->Unit(benchmark::kMillisecond);

}  // namespace
