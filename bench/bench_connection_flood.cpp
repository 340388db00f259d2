// A release helvnd under a connection flood for 60 seconds: one loopback
// address holds 500 idle connections (four in five over HTTP, the rest over
// HTTPS) and 200 that send one header line every two seconds, reopening
// whatever the server drops after 250 ms; a visitor from another loopback
// address asks for portal and workspace pages one after another over both
// ports the whole time. Reported: how many pages were asked for and answered,
// how many within 1 s, the slowest and the 99th percentile, the attacker's
// connections, and helvnd's resident memory before the flood, after 15, 30 and
// 45 s of it, at its end and at its peak.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/hv_connection_flood.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_loopback_address.h"
#include "tests/support/hv_web_test_client.h"

namespace {

constexpr int kIdle = 500, kSlow = 200;
constexpr double kFloodSeconds = 60;

void BM_PagesDuringConnectionFlood(benchmark::State& state)
{
    if (hvtest::EnsureDescriptorLimit(kIdle + kSlow + 300) < kIdle + kSlow + 300) {
        state.SkipWithError("the descriptor limit (ulimit -n) is too low for 700 connections");
        return;
    }
    std::string attacker = hvtest::PickLoopbackAddress({}), visitor = hvtest::PickLoopbackAddress({});
    hvtest::WebTempDir dir;
    hvtest::HelvndProcess proc(dir.Path());
    int http = hvtest::FreeLoopbackPort(), https = hvtest::FreeLoopbackPort();
    if (attacker.empty() || visitor.empty() ||
        !hvtest::StartHelvndOnPorts(&proc, HELVND_PATH, dir.Path(), http, https)) {
        state.SkipWithError("helvnd did not start");
        return;
    }
    const auto& pages = hvtest::FloodVisitorPages();
    for (const auto& p : pages) hvtest::ProbeFrom(visitor, p.first, p.first ? https : http, p.second, 60);
    double rssBefore = (double)hvtest::ProcessMemoryKb(proc.Pid(), "VmRSS");

    hvtest::ConnectionFlood::Settings flood;
    flood.from = attacker;
    for (int i = 0; i < kIdle; ++i) flood.idlePorts.push_back(i % 5 == 4 ? https : http);
    flood.slowPorts.assign(kSlow, http);
    std::vector<double> seconds;
    std::vector<std::string> failures;
    int asked = 0, answered = 0, withinOne = 0;
    long opened = 0, ended = 0;
    double rssEnd = 0;
    double rssQuarter[4] = {0, 0, 0, 0};  // at 0, 15, 30 and 45 s
    for (auto _ : state) {
        hvtest::ConnectionFlood attack(flood);
        attack.Start();
        // The clock starts once every one of the attacker's connections was opened.
        double ready = hvtest::MonotonicSeconds() + 30;
        while (attack.Opened() < kIdle + kSlow && hvtest::MonotonicSeconds() < ready) usleep(10000);
        double start = hvtest::MonotonicSeconds(), end = start + kFloodSeconds;
        while (hvtest::MonotonicSeconds() < end) {
            int quarter = (int)((hvtest::MonotonicSeconds() - start) * 4 / kFloodSeconds);
            if (quarter < 4 && rssQuarter[quarter] == 0)
                rssQuarter[quarter] = (double)hvtest::ProcessMemoryKb(proc.Pid(), "VmRSS");
            const auto& p = pages[(size_t)asked % pages.size()];
            hvtest::ProbeResult r = hvtest::ProbeFrom(visitor, p.first, p.first ? https : http, p.second, 60);
            ++asked;
            answered += r.status == 200;
            withinOne += r.status == 200 && r.seconds <= 1.0;
            seconds.push_back(r.seconds);
            if (r.status != 200 && failures.size() < 20)
                failures.push_back(p.second + " status " + std::to_string(r.status) + " curl " +
                                   std::to_string(r.curlCode) + " " + r.error);
        }
        rssEnd = (double)hvtest::ProcessMemoryKb(proc.Pid(), "VmRSS");
        opened = attack.Opened();
        ended = attack.Ended();
        attack.Stop();
    }
    double peak = (double)hvtest::ProcessMemoryKb(proc.Pid(), "VmHWM");
    proc.Stop(SIGINT);
    for (const std::string& f : failures) fprintf(stderr, "not answered: %s\n", f.c_str());
    std::sort(seconds.begin(), seconds.end());
    state.counters["pages_asked"] = asked;
    state.counters["pages_answered"] = answered;
    state.counters["within_1s"] = withinOne;
    state.counters["slowest_ms"] = seconds.empty() ? 0 : seconds.back() * 1000;
    state.counters["p99_ms"] = seconds.empty() ? 0 : seconds[seconds.size() * 99 / 100] * 1000;
    state.counters["median_ms"] = seconds.empty() ? 0 : seconds[seconds.size() / 2] * 1000;
    state.counters["attacker_opened"] = (double)opened;
    state.counters["attacker_dropped"] = (double)ended;
    state.counters["rss_before_kB"] = rssBefore;
    for (int q = 1; q < 4; ++q) state.counters["rss_" + std::to_string(q * 15) + "s_kB"] = rssQuarter[q];
    state.counters["rss_end_kB"] = rssEnd;
    state.counters["rss_peak_kB"] = peak;
}
BENCHMARK(BM_PagesDuringConnectionFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
