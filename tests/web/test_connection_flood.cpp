// helvnd -console under a connection flood: one loopback address holds 500
// idle connections (over HTTP and HTTPS) and 200 that send a header line
// every two seconds, reconnecting whatever the server drops; a visitor from
// another loopback address keeps asking for pages over both ports and gets
// every one of them. On the release build the slowest page is held to the
// flood tests' ceiling, and where its visitor had cores to spare
// (hvtest::MachineWatch) the pages' p95 to 2 s; the figures against time are
// the benchmark's (bench/bench_connection_flood.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/hv_connection_flood.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_loopback_address.h"
#include "tests/support/hv_slow_clients.h"
#include "tests/support/hv_web_test_client.h"

namespace {

constexpr int kIdle = 500, kSlow = 200;
constexpr double kProbeSeconds = 12;

TEST(ConnectionFlood, AnotherAddressGetsEveryPageWhileOneHoldsSevenHundredConnections)
{
    // The flood's sockets, the probes' and the test's own files.
    long limit = hvtest::EnsureDescriptorLimit(kIdle + kSlow + 300);
    if (limit < kIdle + kSlow + 300)
        GTEST_SKIP() << "the descriptor limit (ulimit -n) is " << limit << "; the flood needs " << kIdle + kSlow + 300;
    std::string attacker = hvtest::PickLoopbackAddress({}), visitor = hvtest::PickLoopbackAddress({});
    ASSERT_FALSE(attacker.empty() || visitor.empty());

    hvtest::WebTempDir dir;
    hvtest::HelvndProcess proc(dir.Path());
    int http = hvtest::FreeLoopbackPort(), https = hvtest::FreeLoopbackPort();
    ASSERT_TRUE(hvtest::StartHelvndOnPorts(&proc, HELVND_PATH, dir.Path(), http, https))
        << hvtest::SlurpFile(proc.Output());
    const auto& pages = hvtest::FloodVisitorPages();
    for (const auto& p : pages)
        ASSERT_EQ(200, hvtest::ProbeFrom(visitor, p.first, p.first ? https : http, p.second,
                                         hvtest::MachineWatch::kProbeDeadlineSeconds)
                           .status)
            << p.second;
    long rssBefore = hvtest::ProcessMemoryKb(proc.Pid(), "VmRSS");

    hvtest::ConnectionFlood::Settings flood;
    flood.from = attacker;
    for (int i = 0; i < kIdle; ++i) flood.idlePorts.push_back(i % 5 == 4 ? https : http);
    flood.slowPorts.assign(kSlow, http);
    hvtest::ConnectionFlood attack(flood);
    attack.Start();
    // The flood is on once the server refuses the attacker's surplus.
    EXPECT_TRUE(proc.WaitForText(proc.LogPath(), "web server: refused connections from " + attacker + ","))
        << hvtest::SlurpFile(proc.LogPath());

    int asked = 0, answered = 0;
    std::vector<double> seconds;
    hvtest::MachineWatch watch;
    double end = hvtest::MonotonicSeconds() + kProbeSeconds;
    while (hvtest::MonotonicSeconds() < end) {
        const auto& p = pages[(size_t)asked % pages.size()];
        hvtest::ProbeResult r = hvtest::ProbeFrom(visitor, p.first, p.first ? https : http, p.second,
                                                  hvtest::MachineWatch::kProbeDeadlineSeconds);
        ++asked;
        answered += r.status == 200;
        EXPECT_EQ(200, r.status) << p.second << " curl " << r.curlCode;
        seconds.push_back(r.seconds);
        usleep(100000);
    }
    long rssDuring = hvtest::ProcessMemoryKb(proc.Pid(), "VmRSS");
    long opened = attack.Opened(), ended = attack.Ended();
    attack.Stop();
    double slowest = hvtest::Quantile(seconds, 1.0);
    EXPECT_EQ(asked, answered);
    if (hvtest::MachineWatch::kTimedBuild) EXPECT_LE(slowest, hvtest::MachineWatch::kCeilingSeconds);
    if (watch.Calm()) EXPECT_LE(hvtest::Quantile(seconds, 0.95), 2.0);
    EXPECT_GT(ended, 0) << "the server dropped none of the attacker's connections";
    printf("visitor: %d of %d pages answered, slowest %.3f s; attacker: %ld connections opened, %ld dropped by the "
           "server; helvnd resident memory %ld kB before the flood, %ld kB during it\n",
           answered, asked, slowest, opened, ended, rssBefore, rssDuring);
    EXPECT_EQ(0, proc.Stop(SIGINT));
}

}  // namespace
