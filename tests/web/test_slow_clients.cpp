// helvnd -console against clients that never finish their requests, from
// many loopback addresses at once, over HTTP and HTTPS: bodies that come a
// byte every four seconds or just above the rate floor, slow readers of a
// large download, idle connections (also under a descriptor limit of 1,024),
// half and stalled TLS handshakes. A visitor from another address keeps
// asking for pages and must get every one; the time each took is measured
// and printed, held to a wide ceiling on the release build, and to the exact
// limits there where the visitor had cores to spare
// (hvtest::MachineWatch). Customers on slow links, by contrast, are served:
// slow uploads are stored, a reader that pauses halfway through a large
// download gets all of it. The resident memory and thread count of helvnd
// are read during the floods.
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hv_answered_early.h"
#include "tests/support/hv_browser_script.h"
#include "tests/support/hv_connection_flood.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_loopback_address.h"
#include "tests/support/hv_shaped_link.h"
#include "tests/support/hv_shell_process.h"
#include "tests/support/hv_slow_clients.h"
#include "tests/support/hv_sqlite_file.h"
#include "tests/web/hv_helvnd_uploads.h"
#include "web/hv_connection_limits.h"

namespace {

// The body limits helvnd keeps (web/hv_connection_limits.h): the grace before a body's first bytes.
constexpr double kBodyGraceSeconds = HV_BODY_GRACE_MS / 1000.0;
const char kCutLine[] = "web server: closed connections whose request did not arrive in time";
const char kBodyCutLine[] = "web server: cut request bodies that came too slowly";
// helvnd's 256 workers less the reserve long requests leave free.
constexpr int kLongLimit = 256 - HV_LONG_RESERVE_WORKERS;

std::string AttackerAddress(int group, int index)
{
    return "127.77." + std::to_string(group) + "." + std::to_string(index);
}

using Server = hvtest::UploadServer;

// The visitor's pages in turn for the given time; the seconds each took, and
// the largest thread count and resident memory of the server seen meanwhile.
struct Visit {
    int asked = 0, answered = 0;
    std::vector<double> seconds;
    long threads = 0, rssKb = 0;
    bool calm = false;  // the exact bounds apply (MachineWatch)
};

// With everyPage, a page not answered fails the test at once; otherwise it is
// printed and the caller judges the counts.
void VisitFor(Server* s, const std::string& visitor, double duration, Visit* v, bool everyPage = true)
{
    hvtest::MachineWatch watch;
    const auto& pages = hvtest::FloodVisitorPages();
    double end = hvtest::MonotonicSeconds() + duration;
    while (hvtest::MonotonicSeconds() < end) {
        const auto& p = pages[(size_t)v->asked % pages.size()];
        hvtest::ProbeResult r = hvtest::ProbeFrom(visitor, p.first, p.first ? s->https : s->http, p.second,
                                                  hvtest::MachineWatch::kProbeDeadlineSeconds);
        v->asked++;
        v->answered += r.status == 200;
        if (everyPage)
            EXPECT_EQ(200, r.status) << p.second << " curl " << r.curlCode << " " << r.error;
        else if (r.status != 200)
            printf("not answered: %s (status %d, curl %d %s)\n", p.second.c_str(), r.status, r.curlCode,
                   r.error.c_str());
        v->seconds.push_back(r.seconds);
        if (r.seconds > 2.0)
            printf("slow page: %s, asked %.1f s into the visit, took %.3f s (connected at %.3f s, handshake done at "
                   "%.3f s, first byte at %.3f s)\n",
                   p.second.c_str(), hvtest::MonotonicSeconds() - r.seconds - (end - duration), r.seconds, r.connected,
                   r.handshaken, r.firstByte);
        v->threads = std::max(v->threads, s->Threads());
        v->rssKb = std::max(v->rssKb, s->RssKb());
        usleep(100000);
    }
    v->calm = watch.Calm();
}

// The report, the ceiling the release build keeps, and where the machine was calm
// the bounds: the pages' p95 and, when given, the slowest page.
void Report(const char* what, const Visit& v, double slowestBound = 0)
{
    printf("%s: %d of %d pages answered, p50 %.3f s, p95 %.3f s, slowest %.3f s; helvnd at most %ld threads, "
           "%ld kB resident\n",
           what, v.answered, v.asked, hvtest::Quantile(v.seconds, 0.5), hvtest::Quantile(v.seconds, 0.95),
           hvtest::Quantile(v.seconds, 1.0), v.threads, v.rssKb);
    fflush(stdout);
    if (hvtest::MachineWatch::kTimedBuild)
        EXPECT_LE(hvtest::Quantile(v.seconds, 1.0), hvtest::MachineWatch::kCeilingSeconds) << what;
    if (!v.calm) return;
    EXPECT_LE(hvtest::Quantile(v.seconds, 0.95), 2.0) << what;
    if (slowestBound > 0) EXPECT_LE(hvtest::Quantile(v.seconds, 1.0), slowestBound) << what;
}

using Group = std::vector<std::unique_ptr<hvtest::SlowClients>>;

Group StartGroup(int group, int addresses, int port, bool tls, hvtest::SlowClients::Mode mode)
{
    Group out;
    for (int i = 1; i <= addresses; ++i) {
        hvtest::SlowClients::Settings s;
        s.from = AttackerAddress(group, i);
        s.port = port;
        s.tls = tls;
        s.mode = mode;
        out.emplace_back(new hvtest::SlowClients(s));
        out.back()->Start();
    }
    return out;
}

// Stops every attacker of the groups; the connections the server ended, and
// those opened added to *opened when given.
long StopGroups(std::initializer_list<Group*> groups, long* opened = nullptr)
{
    long ended = 0;
    for (Group* group : groups)
        for (auto& c : *group) {
            if (opened) *opened += c->Opened();
            ended += c->Ended();
            c->Stop();
        }
    return ended;
}

// The thread count stays; resident memory is held to 150 MB on the release
// build (the sanitizer's own bookkeeping is several times that), or to the
// bound given: a running download holds a block of its file.
void CheckProcess(long threadsBefore, const Visit& v, long rssBoundMb = 150)
{
    EXPECT_LE(v.threads, threadsBefore) << "the thread count grew";
    if (hvtest::MachineWatch::kTimedBuild) {
        EXPECT_LT(v.rssKb, rssBoundMb * 1024);
    }
}

// An office behind one address: count downloads at 200 KB/s at once, every
// second one over HTTPS.
std::vector<hvtest::PacedAnswer> OfficeDownloads(const Server& s, const std::string& from, const std::string& path,
                                                 const std::string& token, size_t count)
{
    std::vector<hvtest::PacedAnswer> downloads(count);
    std::vector<std::thread> readers;
    for (size_t i = 0; i < count; ++i)
        readers.emplace_back([&, i] {
            bool tls = i % 2 == 1;
            downloads[i] = hvtest::DownloadPaced(from, tls ? s.https : s.http, tls, path, token, 200 * 1000);
        });
    for (auto& t : readers) t.join();
    return downloads;
}

// A flood test's start: enough descriptors for the attackers, the visitor's
// own address, and the server started (unless it runs) with each of the
// visitor's pages answered once.
class SlowClients : public ::testing::Test {
protected:
    void StartServingTheVisitor(long descriptors)
    {
        long limit = hvtest::EnsureDescriptorLimit(descriptors);
        ASSERT_GE(limit, descriptors);
        visitor_ = hvtest::PickLoopbackAddress({});
        ASSERT_FALSE(visitor_.empty());
        if (s_.proc->Exited()) ASSERT_TRUE(s_.Start()) << hvtest::SlurpFile(s_.proc->Output());
        for (const auto& p : hvtest::FloodVisitorPages())
            ASSERT_EQ(200, hvtest::ProbeFrom(visitor_, p.first, p.first ? s_.https : s_.http, p.second,
                                             hvtest::MachineWatch::kProbeDeadlineSeconds)
                               .status);
        threadsBefore_ = s_.Threads();
    }

    void StartWithFilesAndToken(const std::vector<std::pair<std::string, std::string>>& files, const std::string& token,
                                std::vector<uint64_t>* ids)
    {
        hvtest::StartWithFilesAndToken(&s_, files, token, ids);
    }

    // The visitor's pages for the given seconds while the group floods; then
    // the group stops and the report is printed. The connections the server ended.
    long VisitWhileFlooded(Group* group, double seconds, const char* what, Visit* v)
    {
        VisitFor(&s_, visitor_, seconds, v);
        long ended = StopGroups({group});
        Report(what, *v);
        printf("%s: %ld connections ended by the server\n", what, ended);
        return ended;
    }

    Server s_;
    std::string visitor_;
    long threadsBefore_ = 0;
};

TEST_F(SlowClients, SlowBodiesFromFourAddressesLeaveAFifthServed)
{
    ASSERT_NO_FATAL_FAILURE(StartServingTheVisitor(1500));

    // 4 addresses x 64: two send their bodies over HTTP, two over TLS.
    auto plain = StartGroup(1, 2, s_.http, false, hvtest::SlowClients::kSlowBody);
    auto tls = StartGroup(2, 2, s_.https, true, hvtest::SlowClients::kSlowBody);
    ASSERT_TRUE(s_.proc->WaitForText(s_.proc->LogPath(), kBodyCutLine)) << hvtest::SlurpFile(s_.proc->LogPath());

    Visit v;
    VisitFor(&s_, visitor_, 60, &v);
    long opened = 0;
    long ended = StopGroups({&plain, &tls}, &opened);
    Report("slow bodies, 4 x 64", v, kBodyGraceSeconds + 1.0);
    printf("attackers: %ld connections opened, %ld ended by the server\n", opened, ended);
    EXPECT_EQ(v.asked, v.answered);
    EXPECT_GT(ended, 256) << "the stalled bodies were not cut";
    CheckProcess(threadsBefore_, v);
    EXPECT_EQ(0, s_.proc->Stop(SIGINT));
}

TEST_F(SlowClients, IdleConnectionsAndHalfHandshakesFromManyAddressesLeaveAnotherServed)
{
    ASSERT_NO_FATAL_FAILURE(StartServingTheVisitor(4000));

    // 32 addresses x 64 idle connections, half of the addresses on each port.
    auto idlePlain = StartGroup(3, 16, s_.http, false, hvtest::SlowClients::kIdle);
    auto idleTls = StartGroup(4, 16, s_.https, true, hvtest::SlowClients::kIdle);
    ASSERT_TRUE(s_.proc->WaitForText(s_.proc->LogPath(), kCutLine)) << hvtest::SlurpFile(s_.proc->LogPath());
    Visit idle;
    VisitFor(&s_, visitor_, 15, &idle);
    Report("idle, 32 x 64", idle);

    // Then 8 x 64 half TLS handshakes: half a ClientHello, or a whole one and nothing more.
    auto half = StartGroup(5, 4, s_.https, true, hvtest::SlowClients::kHalfHello);
    auto stalled = StartGroup(6, 4, s_.https, true, hvtest::SlowClients::kStalledHello);
    // On a starved machine the visitor's own TLS client can be cut as a stalled
    // handshake is: every page must be answered only where the machine was calm.
    Visit handshakes;
    VisitFor(&s_, visitor_, 20, &handshakes, false);
    Report("idle 32 x 64 and half handshakes 8 x 64", handshakes);
    long ended = StopGroups({&idlePlain, &idleTls, &half, &stalled});
    printf("attackers: %ld connections ended by the server\n", ended);
    EXPECT_EQ(idle.asked, idle.answered);
    // However loaded the machine, the attack must not shut the visitor out.
    EXPECT_GE(handshakes.answered * 2, handshakes.asked);
    if (handshakes.calm) EXPECT_EQ(handshakes.asked, handshakes.answered);
    CheckProcess(threadsBefore_, idle);
    CheckProcess(threadsBefore_, handshakes);
    EXPECT_EQ(0, s_.proc->Stop(SIGINT));
}

// Request heads that come a byte every 4 s over HTTPS, each after a real
// handshake (a worker takes the connection once its ClientHello is in): from
// 4 addresses of one /24 with 64 connections each, then from 256 /24s with
// one each. While connections wait for a worker they hold at most their part
// of the workers, the longest held giving way, so a visitor from another
// network, asking for pages over HTTP and HTTPS for 60 s, gets every one.
TEST_F(SlowClients, SlowTlsHeadsFromOneNetworkOrFromManyLeaveAnotherServed)
{
    ASSERT_NO_FATAL_FAILURE(StartServingTheVisitor(4000));
    auto oneNetwork = StartGroup(7, 4, s_.https, true, hvtest::SlowClients::kSlowHead);
    ASSERT_TRUE(s_.proc->WaitForText(s_.proc->LogPath(), kCutLine)) << hvtest::SlurpFile(s_.proc->LogPath());
    Visit one;
    VisitFor(&s_, visitor_, 60, &one);
    Report("slow TLS heads, 4 addresses of one /24 x 64", one);
    long ended = StopGroups({&oneNetwork});

    Group manyNetworks;
    for (int i = 0; i < 256; ++i) {
        hvtest::SlowClients::Settings settings;
        settings.from = "127.78." + std::to_string(i) + ".1";
        settings.port = s_.https;
        settings.tls = true;
        settings.mode = hvtest::SlowClients::kSlowHead;
        settings.count = 1;
        manyNetworks.emplace_back(new hvtest::SlowClients(settings));
        manyNetworks.back()->Start();
    }
    long opened = 0;
    Visit many;
    VisitFor(&s_, visitor_, 60, &many);
    Report("slow TLS heads, 256 /24s x 1", many);
    ended += StopGroups({&manyNetworks}, &opened);
    printf("attackers: %ld connections ended by the server, %ld opened by the 256 networks\n", ended, opened);
    EXPECT_EQ(one.asked, one.answered);
    EXPECT_EQ(many.asked, many.answered);
    CheckProcess(threadsBefore_, one);
    CheckProcess(threadsBefore_, many);
    EXPECT_EQ(0, s_.proc->Stop(SIGINT));
}

TEST_F(SlowClients, AReaderThatPausesHalfwayGetsTheWholeDownload)
{
    // A ticket with a 20 MB file and an API token.
    const size_t kSize = 20u * 1000u * 1000u;
    std::string bytes(kSize, 'a');
    for (size_t i = 0; i < kSize; i += 4093) bytes[i] = (char)(i * 31);
    const std::string token = "t0ken-for-the-download";
    std::vector<uint64_t> ids;
    ASSERT_NO_FATAL_FAILURE(StartWithFilesAndToken({{"large.bin", bytes}}, token, &ids));
    uint64_t attachid = ids[0];

    // Both ports at once: each reader stops for 25 s halfway, inside the 30 s
    // a write may make no progress, longer than any socket buffer covers.
    std::string path = "/api/v1/attachments/" + std::to_string(attachid);
    std::string overHttp, overHttps;
    std::thread a([&] { overHttp = hvtest::DownloadPaced("127.0.0.1", s_.http, false, path, token, 0, 25).body; });
    std::thread b([&] { overHttps = hvtest::DownloadPaced("127.0.0.1", s_.https, true, path, token, 0, 25).body; });
    a.join();
    b.join();
    EXPECT_EQ(kSize, overHttp.size());
    EXPECT_TRUE(overHttp == bytes) << "the HTTP download differs";
    EXPECT_EQ(kSize, overHttps.size());
    EXPECT_TRUE(overHttps == bytes) << "the HTTPS download differs";
    EXPECT_EQ(0, s_.proc->Stop(SIGINT));
}

// Long requests from four networks, each in its own /24, 64 connections
// each, two networks over HTTP and two over TLS: first readers of a 6 MB
// download taking 2 KB a second, then support-form bodies sent just above the
// rate floor. Either way a fifth network's pages answer, and a customer of a
// sixth network who started a 100 KB download at 2 KB/s with the flood gets
// it whole: with workers scarce the long requests share their part of the
// workers by network, a further download of a network at its share is
// answered 503 before its head, and no running download is cut short.
TEST_F(SlowClients, LongRequestsFromFourNetworksLeaveAFifthServedAndACustomersDownloadWhole)
{
    std::string large(6u * 1000u * 1000u, 'l'), small = hvtest::FileBytes(100 * 1000, 6);
    const std::string token = "t0ken-for-the-readers";
    std::vector<uint64_t> ids;
    ASSERT_NO_FATAL_FAILURE(StartWithFilesAndToken({{"large.bin", large}, {"small.bin", small}}, token, &ids));
    ASSERT_NO_FATAL_FAILURE(StartServingTheVisitor(1500));
    const std::string largePath = "/api/v1/attachments/" + std::to_string(ids[0]);
    const std::string smallPath = "/api/v1/attachments/" + std::to_string(ids[1]);

    auto startFlood = [&](hvtest::SlowClients::Mode mode, int firstGroup) {
        Group all;
        for (int n = 0; n < 4; ++n) {
            hvtest::SlowClients::Settings c;
            c.from = AttackerAddress(firstGroup + n, 1);
            c.tls = n >= 2;
            c.port = c.tls ? s_.https : s_.http;
            c.mode = mode;
            c.request = "GET " + largePath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                        "\r\nConnection: close\r\n\r\n";
            c.readPerSecond = 2000;
            c.byteEveryMs = 100;  // bodies: 30 bytes a tenth of a second, above the floor
            c.bodyPiece = 30;
            all.emplace_back(new hvtest::SlowClients(c));
            all.back()->Start();
        }
        return all;
    };

    auto readers = startFlood(hvtest::SlowClients::kSlowReader, 11);
    hvtest::PacedAnswer customer;
    std::thread download(
        [&] { customer = hvtest::DownloadPaced("127.79.1.1", s_.https, true, smallPath, token, 2000); });
    Visit v;
    VisitFor(&s_, visitor_, 60, &v);
    download.join();
    // A flooding network at its share is refused a further download before
    // any of it goes out, and no running download was cut short.
    ASSERT_TRUE(s_.proc->WaitForText(s_.proc->LogPath(), "web server: refused downloads of networks at their share"))
        << hvtest::SlurpFile(s_.proc->LogPath());
    hvtest::PacedAnswer refused = hvtest::DownloadPaced(AttackerAddress(11, 2), s_.http, false, largePath, token, 0);
    EXPECT_EQ(503, refused.status) << refused.head;
    EXPECT_NE(std::string::npos, refused.head.find("Retry-After: 10")) << refused.head;
    EXPECT_EQ(std::string::npos, hvtest::SlurpFile(s_.proc->LogPath()).find("web server: ended answers"));
    long ended = StopGroups({&readers});
    Report("slow readers, 4 networks x 64", v);
    printf("readers: %ld connections ended by the server\n", ended);
    EXPECT_EQ(v.asked, v.answered);
    EXPECT_EQ(200, customer.status);
    EXPECT_TRUE(customer.body == small) << "the customer's download differs: " << customer.body.size() << " bytes";
    CheckProcess(threadsBefore_, v);

    auto bodies = startFlood(hvtest::SlowClients::kSlowBody, 21);
    Visit b;
    ended = VisitWhileFlooded(&bodies, 60, "bodies above the floor, 4 networks x 64", &b);
    EXPECT_EQ(b.asked, b.answered);
    CheckProcess(threadsBefore_, b);
    EXPECT_EQ(0, s_.proc->Stop(SIGINT));
}

// Long requests from many networks, two each, so that no network's share
// applies: 128 /24s with two readers each of a 6 MB download that take
// 100 bytes a second, then 128 /24s with two support-form bodies at 300
// bytes a second. Long requests hold every worker but the reserve; past
// that a new one of any network is answered 503 before its head, and a
// visitor of another network, asking for pages over HTTP and HTTPS, gets
// every one. Then 64 /24s with two slow readers, and an office behind one
// address that starts 16 downloads at 200 KB/s: each of its downloads is
// whole, or refused with 503 before its head; none ends short under a 200.
TEST_F(SlowClients, LongRequestsOfManyNetworksHoldTheirPartAndAnOfficeGetsWholeDownloadsOrARefusal)
{
    const std::string large = hvtest::FileBytes(6u * 1000u * 1000u, 21);
    const std::string token = "t0ken-for-many-networks";
    std::vector<uint64_t> ids;
    ASSERT_NO_FATAL_FAILURE(StartWithFilesAndToken({{"large.bin", large}}, token, &ids));
    ASSERT_NO_FATAL_FAILURE(StartServingTheVisitor(4000));
    const std::string path = "/api/v1/attachments/" + std::to_string(ids[0]);

    auto startNetworks = [&](const std::string& prefix, int networks, hvtest::SlowClients::Mode mode) {
        Group all;
        for (int n = 0; n < networks; ++n) {
            hvtest::SlowClients::Settings c;
            c.from = prefix + std::to_string(n) + ".1";
            c.tls = n % 2 == 1;
            c.port = c.tls ? s_.https : s_.http;
            c.mode = mode;
            c.count = 2;
            c.request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                        "\r\nConnection: close\r\n\r\n";
            c.readPerSecond = 100;
            c.byteEveryMs = 100;  // bodies: 30 bytes a tenth of a second
            c.bodyPiece = 30;
            all.emplace_back(new hvtest::SlowClients(c));
            all.back()->Start();
        }
        return all;
    };

    auto readers = startNetworks("127.83.", 128, hvtest::SlowClients::kSlowReader);
    ASSERT_TRUE(s_.proc->WaitForText(s_.proc->LogPath(), "web server: refused long requests past the " +
                                                             std::to_string(kLongLimit) +
                                                             " workers long requests may hold, answered 503 ("))
        << hvtest::SlurpFile(s_.proc->LogPath());
    Visit r;
    VisitWhileFlooded(&readers, 30, "slow readers, 128 networks x 2", &r);
    EXPECT_EQ(r.asked, r.answered);
    // Three quarters of the workers send downloads at once, each with a block
    // of its file in hand, up to 768 KB of Base64 and what it decodes to
    // (four networks at their shares hold half as many).
    CheckProcess(threadsBefore_, r, 350);

    auto bodies = startNetworks("127.84.", 128, hvtest::SlowClients::kSlowBody);
    Visit b;
    long ended = VisitWhileFlooded(&bodies, 30, "bodies at 300 B/s, 128 networks x 2", &b);
    EXPECT_EQ(b.asked, b.answered);
    EXPECT_GT(ended, 0) << "no body past the limit was refused";
    CheckProcess(threadsBefore_, b, 350);

    auto held = startNetworks("127.85.", 64, hvtest::SlowClients::kSlowReader);
    // The office starts once every reader has opened its connections.
    for (double end = hvtest::MonotonicSeconds() + 120;;) {
        long opened = 0;
        for (auto& c : held) opened += c->Opened();
        if (opened >= 128) break;
        ASSERT_LT(hvtest::MonotonicSeconds(), end) << opened << " readers opened";
        usleep(100000);
    }
    std::vector<hvtest::PacedAnswer> office = OfficeDownloads(s_, "127.86.1.1", path, token, 16);
    StopGroups({&held});
    int whole = 0, refused = 0;
    for (size_t i = 0; i < office.size(); ++i) {
        const hvtest::PacedAnswer& a = office[i];
        if (a.status == 200) {
            EXPECT_TRUE(a.body == large) << "office download " << i << " ended short: " << a.body.size() << " bytes";
            whole += a.body == large;
        } else {
            EXPECT_EQ(503, a.status) << "office download " << i << ": " << a.head;
            EXPECT_NE(std::string::npos, a.head.find("Retry-After: 10")) << a.head;
            refused += a.status == 503;
        }
    }
    printf("office: %d downloads whole, %d refused before their head\n", whole, refused);
    EXPECT_EQ(0, s_.proc->Stop(SIGINT));
}

// Slow readers of a 6 MB download, each taking 2,000 bytes a second, one
// from each of 160 /24s and nothing else running: long requests may hold
// every worker but the reserve, so for 60 s none is refused and none ended.
// Then one from each of 96 more /24s: those past the reserve are answered
// 503 before their head and the others get their downloads, no running
// download is ended while a worker is free, and a visitor of another network
// gets every page within 2 s. Every refused reader asks again at once, so a
// download the server ended (even one whose reader still reads what the
// socket holds) lets one of them in, which the readers' own counts show. The
// readers' segments are a real link's: on loopback's 64 KB ones the server's
// socket would buffer 4 MB of each download, a GB in all, which beside other
// floods passes the kernel's TCP memory pressure, where a socket's send
// buffer is cut to half what it holds; a slow reader's download then takes
// nothing more for minutes and civetweb's write limit ends it.
TEST_F(SlowClients, SlowReadersOfManyNetworksKeepTheirDownloadsAndThosePastTheReserveAreRefused)
{
    const size_t size = 6u * 1000u * 1000u;
    const std::string large = hvtest::FileBytes(size, 22);
    const std::string token = "t0ken-for-the-reserve";
    std::vector<uint64_t> ids;
    ASSERT_NO_FATAL_FAILURE(StartWithFilesAndToken({{"large.bin", large}}, token, &ids));
    ASSERT_NO_FATAL_FAILURE(StartServingTheVisitor(4000));
    const std::string path = "/api/v1/attachments/" + std::to_string(ids[0]);
    auto startReaders = [&](Group* group, int first, int last) {
        for (int n = first; n < last; ++n) {
            hvtest::SlowClients::Settings c;
            c.from = "127.87." + std::to_string(n) + ".1";
            c.tls = n % 2 == 1;
            c.port = c.tls ? s_.https : s_.http;
            c.mode = hvtest::SlowClients::kSlowReader;
            c.count = 1;
            c.request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                        "\r\nConnection: close\r\n\r\n";
            c.readPerSecond = 2000;
            c.segment = 1448;
            group->emplace_back(new hvtest::SlowClients(c));
            group->back()->Start();
        }
    };
    auto sum = [](const Group& group, long (hvtest::SlowClients::*count)() const) {
        long n = 0;
        for (auto& c : group) n += ((*c).*count)();
        return n;
    };
    // The readers (one connection each) that began a download, and those only ever refused.
    auto begunReaders = [](const Group& group) {
        return std::count_if(group.begin(), group.end(), [](const auto& c) { return c->Answered() > 0; });
    };
    auto refusedReaders = [](const Group& group) {
        return std::count_if(group.begin(), group.end(),
                             [](const auto& c) { return c->Answered() == 0 && c->Refused() > 0; });
    };

    Group first;
    startReaders(&first, 0, 160);
    for (double end = hvtest::MonotonicSeconds() + 120; sum(first, &hvtest::SlowClients::Answered) < 160;) {
        ASSERT_LT(hvtest::MonotonicSeconds(), end) << sum(first, &hvtest::SlowClients::Answered) << " downloads begun";
        usleep(100000);
    }
    // The readers' own minute: what is counted is what the server did meanwhile.
    usleep(60 * 1000000);
    EXPECT_EQ(160, sum(first, &hvtest::SlowClients::Answered));
    EXPECT_EQ(0, sum(first, &hvtest::SlowClients::Ended)) << "downloads refused or ended with workers to spare";
    std::string log = hvtest::SlurpFile(s_.proc->LogPath());
    EXPECT_EQ(std::string::npos, log.find("web server: refused")) << log;
    EXPECT_EQ(std::string::npos, log.find("web server: ended answers")) << log;

    const long within = kLongLimit - 160, past = 256 - kLongLimit;
    Group more;
    startReaders(&more, 160, 256);
    ASSERT_TRUE(s_.proc->WaitForText(s_.proc->LogPath(), "web server: refused long requests past the " +
                                                             std::to_string(kLongLimit) +
                                                             " workers long requests may hold, answered 503 ("))
        << begunReaders(more) << " readers past the first 160 began a download and " << refusedReaders(more)
        << " were refused; " << sum(first, &hvtest::SlowClients::Ended) << " of the first 160 ended\n"
        << hvtest::SlurpFile(s_.proc->LogPath());
    // Until each of the 96 has had its answer: a download, or a 503.
    for (double end = hvtest::MonotonicSeconds() + 120; begunReaders(more) + refusedReaders(more) < 96;) {
        ASSERT_LT(hvtest::MonotonicSeconds(), end)
            << begunReaders(more) << " readers began a download and " << refusedReaders(more) << " were refused";
        usleep(100000);
    }
    long begunBefore = begunReaders(more);
    Visit v;
    VisitFor(&s_, visitor_, 30, &v);
    long refusals = sum(more, &hvtest::SlowClients::Refused), begun = begunReaders(more);
    long refused = refusedReaders(more);
    long endedInAnswer =
        sum(first, &hvtest::SlowClients::EndedInAnswer) + sum(more, &hvtest::SlowClients::EndedInAnswer);
    StopGroups({&first, &more});
    Report("slow readers, 256 networks x 1", v, 2.0);
    printf("readers past the first 160: %ld began a download (%ld before the visit), %ld were refused before their "
           "head, %ld refusals in all\n",
           begun, begunBefore, refused, refusals);
    EXPECT_EQ(v.asked, v.answered);
    EXPECT_EQ(within, begun) << "readers past the reserve were let in (a running download ended), or readers "
                                "within it refused";
    EXPECT_EQ(past, refused);
    EXPECT_EQ(0, endedInAnswer) << "a running download was ended";
    EXPECT_EQ(std::string::npos, hvtest::SlurpFile(s_.proc->LogPath()).find("web server: ended answers"));
    CheckProcess(threadsBefore_, v, 350);
    EXPECT_EQ(0, s_.proc->Stop(SIGINT));
}

// Request heads that come a byte every 4 s over HTTPS from 4 addresses of
// one /24, 64 connections each, keep connections waiting for a worker; a
// customer of another network meanwhile fetches a 100 KB download, then the
// next, one after another for 40 s. Each is its network's only long request
// while it runs, and its count ends with its connection: every one is
// answered whole, none refused.
TEST_F(SlowClients, DownloadsFetchedOneAfterAnotherBesideSlowTlsHeadsAreNeverRefused)
{
    const std::string file = hvtest::FileBytes(100 * 1000, 23);
    const std::string token = "t0ken-for-one-at-a-time";
    std::vector<uint64_t> ids;
    ASSERT_NO_FATAL_FAILURE(StartWithFilesAndToken({{"file.bin", file}}, token, &ids));
    ASSERT_NO_FATAL_FAILURE(StartServingTheVisitor(4000));
    const std::string path = "/api/v1/attachments/" + std::to_string(ids[0]);
    auto heads = StartGroup(9, 4, s_.https, true, hvtest::SlowClients::kSlowHead);
    ASSERT_TRUE(s_.proc->WaitForText(s_.proc->LogPath(), kCutLine)) << hvtest::SlurpFile(s_.proc->LogPath());

    int asked = 0, whole = 0;
    std::map<int, int> statuses;
    for (double end = hvtest::MonotonicSeconds() + 40; hvtest::MonotonicSeconds() < end; ++asked) {
        bool tls = asked % 2 == 1;
        hvtest::PacedAnswer a = hvtest::DownloadPaced("127.88.1.1", tls ? s_.https : s_.http, tls, path, token, 0);
        statuses[a.status]++;
        whole += a.status == 200 && a.body == file;
        if (a.status != 200) printf("download %d: %s\n", asked, a.head.c_str());
    }
    long ended = StopGroups({&heads});
    printf("downloads: %d of %d whole, %d refused; %ld heads ended by the server\n", whole, asked, statuses[503],
           ended);
    EXPECT_GT(asked, 0);
    EXPECT_EQ(asked, whole);
    EXPECT_EQ(0, statuses[503]);
    EXPECT_EQ(0, s_.proc->Stop(SIGINT));
}

// Under a hard limit of 1,024 open files, 32 addresses x 64 idle
// connections: helvnd names the limits it derived at its start, another
// address is served, and no thread of helvnd spins (none uses more than half
// a core while the flood runs).
TEST_F(SlowClients, IdleConnectionsUnderADescriptorLimitOfAThousandLeaveAnotherServed)
{
    ASSERT_TRUE(s_.Start({"/usr/bin/prlimit", "--nofile=1024:1024"})) << hvtest::SlurpFile(s_.proc->Output());
    std::string log = hvtest::SlurpFile(s_.proc->LogPath());
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(log, m,
                          std::regex("web server: 1024 file descriptors: up to ([0-9]+) connections wait at the "
                                     "connection gate, ([0-9]+) open connections per address")))
        << log;
    int waiting = std::stoi(m[1].str()), share = std::stoi(m[2].str());
    printf("limits named at the start: %d waiting, %d per address\n", waiting, share);
    EXPECT_LT(waiting, 1024 - 256);
    EXPECT_LE(share * 4, waiting);
    ASSERT_NO_FATAL_FAILURE(StartServingTheVisitor(4000));

    auto plain = StartGroup(7, 16, s_.http, false, hvtest::SlowClients::kIdle);
    auto tls = StartGroup(8, 16, s_.https, true, hvtest::SlowClients::kIdle);
    // The flood is on once every attacker's connections have been opened at least once.
    auto opened = [&] {
        long n = 0;
        for (Group* g : {&plain, &tls})
            for (auto& c : *g) n += c->Opened();
        return n;
    };
    double until = hvtest::MonotonicSeconds() + 300;
    while (opened() < 32 * 64 && hvtest::MonotonicSeconds() < until) usleep(50000);
    ASSERT_GE(opened(), 32 * 64);
    std::map<int, long> before = hvtest::ThreadCpuTicks(s_.proc->Pid());
    double start = hvtest::MonotonicSeconds();
    Visit v;
    VisitFor(&s_, visitor_, 20, &v);
    std::map<int, long> after = hvtest::ThreadCpuTicks(s_.proc->Pid());
    double seconds = hvtest::MonotonicSeconds() - start;
    long ended = StopGroups({&plain, &tls});
    Report("idle 32 x 64 under 1024 descriptors", v);
    double busiest = 0;
    for (const auto& t : after) {
        auto was = before.find(t.first);
        double used = (double)(t.second - (was == before.end() ? 0 : was->second)) / (double)sysconf(_SC_CLK_TCK);
        busiest = std::max(busiest, used / seconds);
    }
    printf("attackers: %ld connections ended by the server; busiest helvnd thread %.2f of a core\n", ended, busiest);
    EXPECT_EQ(v.asked, v.answered);
    EXPECT_LT(busiest, 0.5) << "a thread of helvnd spins";
    EXPECT_EQ(0, s_.proc->Stop(SIGINT));
}

// What a client sends in the upload table, and how: its writes are made
// from the request's head and body.
enum class Shape {
    Records,        // the head, then the body in one write: 16 KB records over TLS, paced
    Pieces,         // the head, then the body a tenth of a second's bytes at a time, each its own write
    HeadWithBody,   // head and body in one write, paced: over TLS the first record holds both
    FirstThousand,  // the head and the body's first 1,000 bytes in one write, a pause, then the rest at once
    HeadTrickle,    // the head a byte every 4 s
    HeadHalf        // half the head, then nothing
};

std::vector<hvtest::WireWrite> WritesFor(Shape shape, const std::string& head, const std::string& body, int rate,
                                         double pause)
{
    std::vector<hvtest::WireWrite> w;
    switch (shape) {
    case Shape::Records: w = {{head}, {body, 0, rate}}; break;
    case Shape::HeadWithBody: w = {{head + body, 0, rate}}; break;
    case Shape::FirstThousand: w = {{head + body.substr(0, 1000)}, {body.substr(1000), pause}}; break;
    case Shape::HeadHalf: w = {{head.substr(0, head.size() / 2)}, {head.substr(head.size() / 2) + body, 60}}; break;
    case Shape::HeadTrickle:
        for (size_t i = 0; i < head.size(); ++i) w.push_back({head.substr(i, 1), i ? 4.0 : 0.0});
        w.push_back({body, 4});
        break;
    case Shape::Pieces: {
        w = {{head}};
        size_t piece = std::max<size_t>(1, (size_t)rate / 10);
        bool paused = pause <= 0;
        for (size_t at = 0; at < body.size(); at += piece) {
            double before = at == 0 ? 0 : 0.1;
            if (!paused && at >= body.size() / 2) {
                before += pause;  // one pause, once half the body is out
                paused = true;
            }
            w.push_back({body.substr(at, piece), before});
        }
        break;
    }
    }
    return w;
}

// Text of the given size that JSON carries as it is, with two-byte
// characters in it, so that a stored copy that differs anywhere shows.
std::string DescriptionText(size_t size, unsigned seed)
{
    const char* words[] = {"printer ", "jams ", "caf\xc3\xa9 ", "page ", "tray ", "r\xc3\xa9sum\xc3\xa9 ", "error "};
    std::string text;
    for (size_t i = seed; text.size() < size; ++i) text += words[i % 7];
    text.resize(size);
    while (!text.empty() && ((unsigned char)text.back() & 0xC0) == 0xC0) text.pop_back();  // no half character
    return text;
}

// Honest customers on slow links and clients that must still be cut, all at
// once, each from its own /24, over HTTP and HTTPS: the support form with a
// file (100 KB; 30 KB at 300 B/s and in the rows written a piece at a time)
// and a REST create with a description of 19,000 bytes (more than a 16 KB
// TLS record) or 60,000. Bodies in full 16 KB records at 1 KB/s and 300 B/s,
// a head that shares its first record with the body, a body whose first
// 1,000 bytes come with its head and which then pauses 4 or 8 s are all
// stored as sent, the form answered with its confirmation and the REST call
// with 201. Bodies at 100 B/s or that pause 12 s, a head that comes a byte
// every 4 s (cut at the head's bound, not by the pause rule) and a head that
// stops half-way get the 408 page, and nothing of theirs is stored. A client
// that closes mid-handshake is named in the log with its address.
TEST_F(SlowClients, UploadsOnSlowLinksAreStoredAndTheTooSlowAreAnswered408)
{
    const std::string apiToken = "t0ken-for-slow-creates";
    std::vector<uint64_t> none;
    ASSERT_NO_FATAL_FAILURE(StartWithFilesAndToken({}, apiToken, &none));

    struct Upload {
        const char* name;  // its subject, and the form's file name
        bool tls;
        bool form;
        Shape shape;
        int rate;
        double pause;
        int expect;  // 200 or 201 stored, 408 cut
        size_t size = 0;
        std::string from, file, head, body;
        hvtest::PacedAnswer answer;
        double seconds = 0;
    };
    std::vector<Upload> uploads = {
        {"records-1k-form", true, true, Shape::Records, 1000, 0, 200},
        {"records-1k-rest", true, false, Shape::Records, 1000, 0, 201},
        {"records-300-form", true, true, Shape::Records, 300, 0, 200},
        {"records-300-rest", true, false, Shape::Records, 300, 0, 201},
        {"together-1k-form", true, true, Shape::HeadWithBody, 1000, 0, 200},
        {"together-1k-rest", true, false, Shape::HeadWithBody, 1000, 0, 201},
        {"together-3k-form", true, true, Shape::HeadWithBody, 3000, 0, 200},
        {"together-3k-rest", true, false, Shape::HeadWithBody, 3000, 0, 201},
        {"first-4s-http-form", false, true, Shape::FirstThousand, 0, 4, 200},
        {"first-4s-http-rest", false, false, Shape::FirstThousand, 0, 4, 201},
        {"first-8s-http-form", false, true, Shape::FirstThousand, 0, 8, 200},
        {"first-8s-http-rest", false, false, Shape::FirstThousand, 0, 8, 201},
        {"first-4s-tls-form", true, true, Shape::FirstThousand, 0, 4, 200},
        {"first-4s-tls-rest", true, false, Shape::FirstThousand, 0, 4, 201},
        {"first-8s-tls-form", true, true, Shape::FirstThousand, 0, 8, 200},
        {"first-8s-tls-rest", true, false, Shape::FirstThousand, 0, 8, 201},
        {"pieces-1k-http-form", false, true, Shape::Pieces, 1000, 0, 200},
        {"pieces-full-tls-form", true, true, Shape::Pieces, 200000, 3, 200},
        {"pieces-2k-tls-rest", true, false, Shape::Pieces, 2000, 0, 201},
        {"crawl-http-form", false, true, Shape::Pieces, 100, 0, 408},
        {"crawl-tls-rest", true, false, Shape::Pieces, 100, 0, 408},
        {"crawl-records-tls-form", true, true, Shape::Records, 100, 0, 408},
        {"pause-12s-http-form", false, true, Shape::FirstThousand, 0, 12, 408},
        {"pause-12s-tls-rest", true, false, Shape::FirstThousand, 0, 12, 408},
        {"head-trickle-http", false, false, Shape::HeadTrickle, 0, 0, 408},
        {"head-trickle-tls", true, false, Shape::HeadTrickle, 0, 0, 408},
        {"head-half-http", false, false, Shape::HeadHalf, 0, 0, 408},
        {"head-half-tls", true, false, Shape::HeadHalf, 0, 0, 408},
    };
    const std::string boundary = "hvslowboundary101";
    for (size_t i = 0; i < uploads.size(); ++i) {
        Upload& u = uploads[i];
        u.from = "127.80." + std::to_string(i + 1) + ".1";
        int port = u.tls ? s_.https : s_.http;
        bool small = u.rate == 300 || u.shape == Shape::Pieces;
        if (u.form) {
            std::string token = hvtest::FormTokenFor(u.from, u.tls, port);
            ASSERT_FALSE(token.empty()) << u.name;
            u.file = hvtest::FileBytes(small ? 30 * 1000 : 100 * 1000, (unsigned)i);
            u.body = hvtest::SupportFormBody(token, u.name, u.name, u.file, boundary);
            u.head = hvtest::PostHead("/?oid=14", "multipart/form-data; boundary=" + boundary, u.body.size());
        } else {
            u.file = DescriptionText(u.shape == Shape::Pieces ? 60 * 1000 : 19 * 1000, (unsigned)i);
            u.body = "{\"email\":\"rural@example.test\",\"name\":\"Rural\",\"subject\":\"" + std::string(u.name) +
                     "\",\"deptid\":1,\"priorityid\":1,\"description\":\"" + u.file + "\"}";
            u.head = hvtest::PostHead("/api/v1/tickets", "application/json", u.body.size(),
                                      "Authorization: Bearer " + apiToken + "\r\n");
        }
    }
    usleep(5000000);  // the form refuses a token younger than four seconds

    std::vector<std::thread> senders;
    for (Upload& u : uploads)
        senders.emplace_back([&] {
            u.answer = hvtest::SendWrites(u.from, u.tls ? s_.https : s_.http, u.tls,
                                          WritesFor(u.shape, u.head, u.body, u.rate, u.pause), &u.seconds);
        });
    // A client that closes in the middle of its handshake: its ClientHello,
    // the server's first answer, then the end.
    const std::string leaver = "127.80.100.1";
    senders.emplace_back([&] {
        int fd = hvtest::ConnectFrom(leaver, s_.https);
        pollfd p = {fd, POLLOUT, 0};
        if (fd < 0 || poll(&p, 1, 30000) != 1) return;
        const std::string& hello = hvtest::ClientHelloBytes();
        (void)!send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        p = {fd, POLLIN, 0};
        poll(&p, 1, 120000);
        close(fd);
    });
    for (auto& t : senders) t.join();

    for (const Upload& u : uploads) {
        SCOPED_TRACE(u.name);
        printf("%s: %d after %.1f s\n", u.name, u.answer.status, u.seconds);
        EXPECT_EQ(u.expect, u.answer.status) << u.answer.body.substr(0, 2000);
        if (u.expect == 408) {
            EXPECT_NE(std::string::npos, u.answer.body.find("came too slowly"));
            EXPECT_EQ("0", s_.Stored(u.name));
            continue;
        }
        EXPECT_EQ("1", s_.Stored(u.name));
        if (u.form) EXPECT_NE(std::string::npos, u.answer.body.find("id=\"sv-ticketnum\">"));
        if (!u.form)
            EXPECT_TRUE(hvtest::SqliteFileValue(s_.Db(), "SELECT textcontent FROM helvn_s_message WHERE qid = (SELECT "
                                                         "qid FROM helvn_s_query WHERE subject = '" +
                                                             std::string(u.name) + "')") == u.file)
                << "the stored description differs";
    }
    // Cut at the head's bound, well after a pause of 5 s would have cut them.
    for (const Upload& u : uploads)
        if (u.shape == Shape::HeadTrickle) EXPECT_GT(u.seconds, HV_HEAD_BOUND_MS / 1000.0 - 5) << u.name;
    EXPECT_EQ("0", hvtest::SqliteFileValue(s_.Db(), "SELECT count(*) FROM helvn_s_attachment WHERE filename LIKE "
                                                    "'crawl%' OR filename LIKE 'pause%'"));
    EXPECT_TRUE(s_.proc->WaitForText(s_.proc->LogPath(), kBodyCutLine, 60000)) << hvtest::SlurpFile(s_.proc->LogPath());
    EXPECT_TRUE(s_.proc->WaitForText(
        s_.proc->LogPath(), "web server: TLS handshake from " + leaver + " failed: client closed during the handshake",
        60000))
        << hvtest::SlurpFile(s_.proc->LogPath());
    ASSERT_EQ(0, s_.proc->Stop(SIGINT));

    // The files as they were sent, byte for byte.
    for (const Upload& u : uploads)
        if (u.form && u.expect == 200)
            EXPECT_TRUE(hvtest::StoredFile(s_.Db(), u.name) == u.file) << u.name << ": the stored file differs";
}

// An office behind one address, with nothing else running: twenty agents
// download a 6 MB file at 200 KB/s at once, half over HTTP and half over
// HTTPS, and every download is whole; then eighteen people of one /24 send
// the support form with a 60 KB file at 3 KB/s at once, and all eighteen
// are stored as sent. Workers are never scarce here, so the networks' share
// of long requests does not apply.
TEST_F(SlowClients, AnOfficeGetsEveryDownloadWholeAndEveryFormStored)
{
    const std::string large = hvtest::FileBytes(6u * 1000u * 1000u, 20);
    const std::string token = "t0ken-for-the-office";
    std::vector<uint64_t> ids;
    ASSERT_NO_FATAL_FAILURE(StartWithFilesAndToken({{"large.bin", large}}, token, &ids));
    const std::string path = "/api/v1/attachments/" + std::to_string(ids[0]);

    std::vector<hvtest::PacedAnswer> downloads = OfficeDownloads(s_, "127.82.1.1", path, token, 20);
    for (size_t i = 0; i < downloads.size(); ++i) {
        EXPECT_EQ(200, downloads[i].status) << "download " << i << ": " << downloads[i].head;
        EXPECT_TRUE(downloads[i].body == large) << "download " << i << " has " << downloads[i].body.size() << " bytes";
    }

    struct Form {
        std::string from, file, head, body;
        hvtest::PacedAnswer answer;
    };
    std::vector<Form> forms(18);
    const std::string boundary = "hvofficeboundary";
    for (size_t i = 0; i < forms.size(); ++i) {
        Form& f = forms[i];
        f.from = "127.82.2." + std::to_string(i + 1);
        std::string formToken = hvtest::FormTokenFor(f.from, false, s_.http);
        ASSERT_FALSE(formToken.empty()) << f.from;
        f.file = hvtest::FileBytes(60 * 1000, (unsigned)i);
        f.body = hvtest::SupportFormBody(formToken, "office-" + std::to_string(i),
                                         "office-" + std::to_string(i) + ".bin", f.file, boundary);
        f.head = hvtest::PostHead("/?oid=14", "multipart/form-data; boundary=" + boundary, f.body.size());
    }
    usleep(5000000);  // the form refuses a token younger than four seconds
    std::vector<std::thread> senders;
    for (Form& f : forms)
        senders.emplace_back([&] {
            f.answer = hvtest::SendWrites(f.from, s_.http, false, {{f.head}, {f.body, 0, 3000}});
        });
    for (auto& t : senders) t.join();
    for (size_t i = 0; i < forms.size(); ++i) {
        EXPECT_EQ(200, forms[i].answer.status) << forms[i].from << ": " << forms[i].answer.body.substr(0, 2000);
        EXPECT_EQ("1", s_.Stored("office-" + std::to_string(i))) << forms[i].from;
    }
    ASSERT_EQ(0, s_.proc->Stop(SIGINT));
    for (size_t i = 0; i < forms.size(); ++i)
        EXPECT_TRUE(hvtest::StoredFile(s_.Db(), "office-" + std::to_string(i) + ".bin") == forms[i].file)
            << forms[i].from << ": the stored file differs";
}

// The link of the support form runs, and its loss: HV_LINK_QUEUE (bytes the
// link's queue holds), HV_LINK_CC (the browser's congestion control),
// HV_LINK_LOSS (0: none), HV_LINK_SCHEMES ("http,https") and HV_LINK_RESULTS
// (a file each run appends its line to) stand in for the defaults when set,
// as scripts/slow-link-matrix sets them.
std::string LinkSetting(const char* name, const std::string& otherwise)
{
    const char* value = getenv(name);
    return value && *value ? value : otherwise;
}

// Chromium fills the support form and sends it with a 100 KB file through a
// link that takes 1 KB a second up, over HTTP and over HTTPS: the browser in
// a network namespace of its own, helvnd in another, joined by a veth pair
// whose browser side is shaped by tc (a 30,000-byte queue, reno), and one
// full-sized segment the browser sends is lost at the server's end, so that
// what follows it waits out of order until the resend has crossed the
// queue. The confirmation page comes, the browser sent its POST once, no
// body was cut, and the file is stored as sent.
TEST_F(SlowClients, ChromiumSendsTheSupportFormOverAOneKilobyteUplinkThatLosesASegment)
{
    if (hvtest::BrowserScriptFolder().empty()) GTEST_SKIP() << "chromium or puppeteer-core is missing";
    const int queue = std::stoi(LinkSetting("HV_LINK_QUEUE", "30000"));
    const std::string congestion = LinkSetting("HV_LINK_CC", "reno");
    const bool loss = LinkSetting("HV_LINK_LOSS", "1") != "0";
    const std::string schemes = "," + LinkSetting("HV_LINK_SCHEMES", "http,https") + ",";
    const std::string results = LinkSetting("HV_LINK_RESULTS", "");
    for (const bool tls : {false, true}) {
        const std::string scheme = tls ? "https" : "http";
        if (schemes.find("," + scheme + ",") == std::string::npos) continue;
        SCOPED_TRACE(scheme);
        hvtest::ShapedLink link("8kbit", queue);
        if (!link.Made()) GTEST_SKIP() << "this machine cannot make a shaped link: " << link.Why();
        ASSERT_TRUE(link.ClientSetting("net.ipv4.tcp_congestion_control=" + congestion)) << link.Why();
        // The 41st full-sized segment that reaches the server's end, well
        // inside the upload; its resend passes.
        if (loss)
            ASSERT_TRUE(link.DropAtServer({"ip saddr " + std::string(hvtest::ShapedLink::kClientAddress) +
                                           " tcp dport { 8080, 8443 } meta length > 1000 numgen inc mod 1000000 == 40 "
                                           "counter drop"}))
                << link.Why();
        // Inside its own namespace helvnd's ports are free whatever they are.
        Server s;
        s.http = 8080;
        s.https = 8443;
        ASSERT_TRUE(s.Start(link.InServer())) << hvtest::SlurpFile(s.proc->Output());

        const std::string file = hvtest::FileBytes(100 * 1000, tls ? 7 : 8);
        const std::string filePath = s.dir.Path() + "/slow-link-report.bin";
        WriteFileText(filePath, file);
        const std::string out = s.dir.Path() + "/slowlink.out";
        std::string url = scheme + "://" + hvtest::ShapedLink::kServerAddress + (tls ? ":8443" : ":8080");
        std::string failed = hvtest::RunBrowserScript(
            "slowlink.test.mjs", {"HV_PORTAL_URL=" + url, "HV_SELF_SIGNED=1", "HV_FILES=" + filePath}, s.dir.Path(),
            out, link.InClient());
        EXPECT_EQ("", failed);
        std::smatch tag, form, send, posts;
        std::string printed = hvtest::SlurpFile(out);
        bool confirmed = std::regex_search(printed, tag, std::regex("TAG=([A-Z0-9-]+)"));
        std::regex_search(printed, form, std::regex("FORM_SECONDS=([0-9.]+)"));
        std::regex_search(printed, send, std::regex("SEND_SECONDS=([0-9.]+)"));
        std::regex_search(printed, posts, std::regex("POSTS=([0-9]+)"));
        long dropped = loss ? link.DroppedAtServer(0) : 0;
        long outOfOrder = link.ServerCount("TcpExtTCPOFOQueue");
        bool cut = hvtest::SlurpFile(s.proc->LogPath()).find(kBodyCutLine) != std::string::npos;
        ASSERT_EQ(0, s.proc->Stop(SIGINT));
        bool stored = confirmed && hvtest::StoredFile(s.Db(), "slow-link-report.bin") == file;
        char line[400];
        snprintf(line, sizeof line,
                 "%s queue=%d cc=%s loss=%d: %s form=%ss send=%ss posts=%s dropped=%ld out-of-order=%ld cut=%s\n",
                 scheme.c_str(), queue, congestion.c_str(), loss ? 1 : 0,
                 stored ? "stored" : (confirmed ? "stored-differs" : "failed"), form[1].str().c_str(),
                 send[1].str().c_str(), posts[1].str().c_str(), dropped, outOfOrder, cut ? "yes" : "no");
        printf("%s", line);
        if (!results.empty()) {
            FILE* f = fopen(results.c_str(), "a");
            if (f) {
                fputs(line, f);
                fclose(f);
            }
        }
        ASSERT_TRUE(confirmed) << printed;
        EXPECT_EQ("1", posts[1].str()) << "the browser sent its POST again";
        EXPECT_FALSE(cut) << hvtest::SlurpFile(s.proc->LogPath());
        EXPECT_TRUE(stored) << "the stored file differs";
        EXPECT_EQ("1", hvtest::SqliteFileValue(s.Db(), "SELECT count(*) FROM helvn_s_query WHERE qtag = '" +
                                                           tag[1].str() + "' AND subject = 'Sent over a slow link'"));
        // 100 KB at 1 KB/s: the link was as slow as meant, whatever else slowed the run.
        if (send[1].matched) EXPECT_GT(std::stod(send[1].str()), 80.0);
        if (loss) {
            EXPECT_EQ(1, dropped) << "the segment meant to be lost";
            EXPECT_GT(outOfOrder, 0) << "nothing waited behind the lost segment";
        }
    }
}

// Five people, each on a 1 KB/s link of their own (a 30,000-byte queue,
// reno), send the support form with a 100 KB file over HTTPS from Chromium,
// all at once, while request heads come a byte every 4 s over HTTPS from 4
// addresses of one /24 inside the server's network, 64 connections each, so
// that connections wait for a worker and heads beyond their part give way.
// Each browser's address brings its page's requests and then its upload:
// its connections are not the ones cut. Five runs of the send beside one
// flood: each form is stored as sent, its POST sent once, and a visitor of
// another network inside the server's network, asking for a page every
// second meanwhile, gets each within 2 s.
TEST_F(SlowClients, FiveChromiumsSendTheFormOverHttpsOnSlowLinksBesideSlowTlsHeads)
{
    if (hvtest::BrowserScriptFolder().empty()) GTEST_SKIP() << "chromium or puppeteer-core is missing";
    const int kRuns = 5;
    hvtest::ShapedLink link("8kbit", 30000);
    if (!link.Made()) GTEST_SKIP() << "this machine cannot make a shaped link: " << link.Why();
    for (int run = 1; run < kRuns; ++run) ASSERT_EQ(run, link.AddClient("8kbit", 30000)) << link.Why();
    for (int run = 0; run < kRuns; ++run)
        ASSERT_TRUE(link.ClientSetting("net.ipv4.tcp_congestion_control=reno", run)) << link.Why();
    ASSERT_GE(hvtest::EnsureDescriptorLimit(1500), 1500);
    Server s;
    s.http = 8080;
    s.https = 8443;
    ASSERT_TRUE(s.Start(link.InServer())) << hvtest::SlurpFile(s.proc->Output());

    Group heads;
    for (int i = 1; i <= 4; ++i) {
        hvtest::SlowClients::Settings c;
        c.from = AttackerAddress(10, i);
        c.port = 8443;
        c.tls = true;
        c.mode = hvtest::SlowClients::kSlowHead;
        c.netns = link.ServerNamespace();
        heads.emplace_back(new hvtest::SlowClients(c));
        heads.back()->Start();
    }
    ASSERT_TRUE(s.proc->WaitForText(s.proc->LogPath(), kCutLine)) << hvtest::SlurpFile(s.proc->LogPath());

    // The visitor, inside the server's network.
    std::atomic<bool> visiting{true};
    // Each page's time, and how long the server's threads waited for a core
    // meanwhile (summed over them): on a machine running many tests beside
    // this one, helvnd can be kept from its cores while the visitor's own
    // thread, which mostly sleeps, is not.
    std::vector<double> seconds, serverWaits;
    int asked = 0, answered = 0;
    hvtest::MachineWatch watch;
    const pid_t server = s.proc->Pid();
    std::thread visitor([&] {
        int ns = open(link.ServerNamespace().c_str(), O_RDONLY | O_CLOEXEC);
        bool entered = ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
        if (ns >= 0) close(ns);
        if (!entered) return;
        const auto& pages = hvtest::FloodVisitorPages();
        while (visiting) {
            const auto& p = pages[(size_t)asked % pages.size()];
            double waitBefore = hvtest::MachineWatch::ProcessCoreWaitSeconds(server);
            hvtest::ProbeResult r = hvtest::ProbeFrom("127.90.1.1", p.first, p.first ? 8443 : 8080, p.second,
                                                      hvtest::MachineWatch::kProbeDeadlineSeconds);
            double serverWait = hvtest::MachineWatch::ProcessCoreWaitSeconds(server) - waitBefore;
            asked++;
            answered += r.status == 200;
            seconds.push_back(r.seconds);
            serverWaits.push_back(serverWait);
            if (r.status != 200 || r.seconds > 2.0)
                printf("visitor: %s %ld after %.3f s (curl %d %s; helvnd's threads waited %.3f s for a core)\n",
                       p.second.c_str(), r.status, r.seconds, r.curlCode, r.error.c_str(), serverWait);
            usleep(1000000);
        }
    });

    // The five sends, each on its own link and in its own browser.
    struct Run {
        std::string failed, printed, file, name;
    };
    std::vector<Run> runs(kRuns);
    std::vector<std::thread> browsers;
    for (int run = 0; run < kRuns; ++run) {
        Run& r = runs[run];
        r.file = hvtest::FileBytes(100 * 1000, (unsigned)(31 + run));
        r.name = "beside-heads-" + std::to_string(run + 1) + ".bin";
        WriteFileText(s.dir.Path() + "/" + r.name, r.file);
        browsers.emplace_back([&, run] {
            Run& r = runs[run];
            const std::string url = "https://" + hvtest::ShapedLink::ServerAddress(run) + ":8443";
            const std::string out = s.dir.Path() + "/beside-heads-" + std::to_string(run + 1) + ".out";
            r.failed = hvtest::RunBrowserScript(
                "slowlink.test.mjs",
                {"HV_PORTAL_URL=" + url, "HV_SELF_SIGNED=1", "HV_FILES=" + s.dir.Path() + "/" + r.name}, s.dir.Path(),
                out, link.InClient(run));
            r.printed = hvtest::SlurpFile(out);
        });
    }
    for (auto& b : browsers) b.join();
    visiting = false;
    visitor.join();
    long ended = StopGroups({&heads});
    bool calm = watch.Calm();

    int stored = 0;
    for (int run = 0; run < kRuns; ++run) {
        const Run& r = runs[run];
        SCOPED_TRACE("run " + std::to_string(run + 1));
        EXPECT_EQ("", r.failed);
        std::smatch tag, posts, send;
        bool confirmed = std::regex_search(r.printed, tag, std::regex("TAG=([A-Z0-9-]+)"));
        std::regex_search(r.printed, posts, std::regex("POSTS=([0-9]+)"));
        std::regex_search(r.printed, send, std::regex("SEND_SECONDS=([0-9.]+)"));
        printf("run %d: %s, send %s s, posts %s\n", run + 1, confirmed ? tag[1].str().c_str() : "not confirmed",
               send[1].str().c_str(), posts[1].str().c_str());
        EXPECT_TRUE(confirmed) << r.printed;
        EXPECT_EQ("1", posts[1].str()) << "the browser sent its POST again";
        if (!confirmed) continue;
        stored += hvtest::SqliteFileValue(s.Db(), "SELECT count(*) FROM helvn_s_query WHERE qtag = '" + tag[1].str() +
                                                      "' AND subject = 'Sent over a slow link'") == "1";
    }
    printf("form stored: %d of %d; visitor: %d of %d pages answered, slowest %.3f s; %ld heads ended by the server\n",
           stored, kRuns, answered, asked, hvtest::Quantile(seconds, 1.0), ended);
    fflush(stdout);
    EXPECT_EQ(kRuns, stored);
    EXPECT_GT(ended, 0) << "the slow heads were not cut";
    EXPECT_EQ(asked, answered);
    // A page over the bound by no more than the server's threads waited for
    // a core during it was slowed by the machine, not by the gate.
    if (calm)
        for (size_t i = 0; i < seconds.size(); i++)
            if (seconds[i] > 2.0 && seconds[i] - 2.0 > serverWaits[i])
                ADD_FAILURE() << "page " << i << " took " << seconds[i] << " s, while helvnd's threads waited "
                              << serverWaits[i] << " s for a core";
    ASSERT_EQ(0, s.proc->Stop(SIGINT));
    for (const Run& r : runs)
        EXPECT_TRUE(hvtest::StoredFile(s.Db(), r.name) == r.file) << r.name << ": the stored file differs";
}

// A client that opens a hole in its body and never fills it: every packet
// of one write (its resends too) is lost at the link's server end, while
// what it sends next arrives and waits out of order. The hole holds the
// body's limits only to their bound; then the body is cut, and the client
// reads the 408 page and the connection's orderly end, not a reset.
TEST_F(SlowClients, ABodyWithAHoleNeverFilledIsCutAfterTheBoundAndReadsThePage)
{
    hvtest::ShapedLink link("100mbit");
    if (!link.Made()) GTEST_SKIP() << "this machine cannot make a shaped link: " << link.Why();
    // Without timestamps a data segment's bytes begin 20 bytes into its TCP header.
    ASSERT_TRUE(link.ClientSetting("net.ipv4.tcp_timestamps=0")) << link.Why();
    const std::string marker = "HVHOLE!!";
    ASSERT_TRUE(link.DropAtServer({"ip saddr " + std::string(hvtest::ShapedLink::kClientAddress) +
                                   " tcp dport 8080 @th,160,64 0x4856484f4c452121 counter drop"}))
        << link.Why();
    s_.http = 8080;
    s_.https = 8443;
    ASSERT_TRUE(s_.Start(link.InServer())) << hvtest::SlurpFile(s_.proc->Output());

    int fd = link.ConnectFromClient(8080);
    ASSERT_GE(fd, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string head = hvtest::PostHead("/?oid=14", "multipart/form-data; boundary=hvholeboundary", 100000);
    auto sendAll = [&](const std::string& bytes) {
        ASSERT_EQ((ssize_t)bytes.size(), send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    };
    sendAll(head + "--hvholeboundary\r\n" + std::string(3000, 'a'));
    // Taken in order (acknowledged) before the hole opens.
    for (int waited = 0; waited < 3000; ++waited) {
        int unacknowledged = 0;
        if (ioctl(fd, TIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0) break;
        usleep(10000);
    }
    auto opened = std::chrono::steady_clock::now();
    sendAll(marker + std::string(992, 'b'));
    for (int i = 0; i < 8; ++i) sendAll(std::string(1000, 'c'));

    std::string answer;
    int end = -1, error = 0;
    pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, 150000) == 1) {
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            end = (int)n;
            error = n < 0 ? errno : 0;
            break;
        }
        answer.append(buffer, (size_t)n);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
    close(fd);
    printf("cut %.1f s after the hole opened; %ld packets lost\n", seconds, link.DroppedAtServer(0));
    EXPECT_EQ(0, answer.find("HTTP/1.1 408 ")) << answer;
    EXPECT_NE(std::string::npos, answer.find("came too slowly")) << answer;
    EXPECT_EQ(0, end) << "the connection ended with " << strerror(error);
    // Held to the bound, not cut by the pause rule (10 s), and cut soon after it.
    EXPECT_GT(seconds, HV_BODY_HOLE_MS / 1000.0 - 2);
    EXPECT_LT(seconds, HV_BODY_HOLE_MS / 1000.0 + HV_BODY_WINDOW_MS / 1000.0 + 30);
    EXPECT_GE(link.DroppedAtServer(0), 2) << "the resends were not lost too";
    EXPECT_TRUE(s_.proc->WaitForText(s_.proc->LogPath(), kBodyCutLine, 60000)) << hvtest::SlurpFile(s_.proc->LogPath());
    ASSERT_EQ(0, s_.proc->Stop(SIGINT));
}

// A body whose hole fills in two steps, as when a sender that overfills a
// modem's queue while it resends loses a second segment behind the first:
// the first resend comes once the floor would long have cut the bytes in
// order, and fills the hole only up to the second lost segment, behind which
// bytes still wait. The hole still holds until the second resend is in, and
// the whole body is then read and answered, not cut.
TEST_F(SlowClients, ABodyWhoseHoleFillsInTwoStepsIsHeldUntilItIsWhole)
{
    hvtest::ShapedLink link("100mbit");
    if (!link.Made()) GTEST_SKIP() << "this machine cannot make a shaped link: " << link.Why();
    ASSERT_TRUE(link.ClientSetting("net.ipv4.tcp_timestamps=0")) << link.Why();
    // "HVHOLE1!" and "HVHOLE2!" at the start of a segment's bytes.
    const std::string first = "HVHOLE1!", second = "HVHOLE2!";
    const std::string from = "ip saddr " + std::string(hvtest::ShapedLink::kClientAddress) + " tcp dport 8080 ";
    ASSERT_TRUE(link.DropAtServer(
        {from + "@th,160,64 0x4856484f4c453121 counter drop", from + "@th,160,64 0x4856484f4c453221 counter drop"}))
        << link.Why();
    s_.http = 8080;
    s_.https = 8443;
    ASSERT_TRUE(s_.Start(link.InServer())) << hvtest::SlurpFile(s_.proc->Output());

    const std::string boundary = "hvholeboundary";
    const std::string start = "--" + boundary + "\r\n" + std::string(300, 'a');
    // The second lost segment right behind the first: the first resend
    // brings 1,000 bytes, and 30 KB still wait behind the second.
    const std::string firstHole = first + std::string(992, 'b');
    const std::string secondHole = second + std::string(992, 'd') + std::string(30000, 'e');
    const std::string end = "\r\n--" + boundary + "--\r\n";
    const size_t length = start.size() + firstHole.size() + secondHole.size() + end.size();
    int fd = link.ConnectFromClient(8080);
    ASSERT_GE(fd, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto sendAll = [&](const std::string& bytes) {
        ASSERT_EQ((ssize_t)bytes.size(), send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    };
    // The client's bytes not yet acknowledged (TIOCOUTQ) or not yet sent (SIOCOUTQNSD).
    auto queued = [&](unsigned long request) {
        int bytes = -1;
        return ioctl(fd, request, &bytes) == 0 ? bytes : -1;
    };
    auto waitFor = [&](const std::function<bool()>& done, int seconds) {
        for (int waited = 0; waited < seconds * 100 && !done(); ++waited) usleep(10000);
        return done();
    };
    sendAll(hvtest::PostHead("/?oid=14", "multipart/form-data; boundary=" + boundary, length) + start);
    ASSERT_TRUE(waitFor([&] { return queued(TIOCOUTQ) == 0; }, 30)) << "the start was not taken in order";
    auto opened = std::chrono::steady_clock::now();
    auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count(); };
    // Each hole's write begins a segment of its own: nothing waits unsent before it.
    sendAll(firstHole);
    ASSERT_TRUE(waitFor([&] { return queued(SIOCOUTQNSD) == 0; }, 30));
    sendAll(secondHole);
    ASSERT_TRUE(waitFor([&] { return queued(SIOCOUTQNSD) == 0; }, 30));
    // The first resend passes only once the floor (250 bytes a second over
    // the hole) asks more than the 1,300 bytes in order by then.
    ASSERT_TRUE(waitFor([&] { return since() > 12 && link.DroppedAtServer(0) >= 2; }, 120))
        << link.DroppedAtServer(0) << " packets of the first hole lost";
    ASSERT_TRUE(link.LiftDropAtServer(0)) << link.Why();
    ASSERT_TRUE(waitFor([&] { return queued(TIOCOUTQ) <= (int)secondHole.size(); }, 150))
        << "the first hole was not filled: " << queued(TIOCOUTQ) << " bytes unacknowledged";
    double partly = since();
    long lostBehind = link.DroppedAtServer(0);
    ASSERT_TRUE(link.LiftDropAtServer(0)) << link.Why();
    ASSERT_TRUE(waitFor([&] { return queued(TIOCOUTQ) == 0; }, 150))
        << "the second hole was not filled: " << queued(TIOCOUTQ) << " bytes unacknowledged";
    double whole = since();
    sendAll(end);

    std::string answer;
    pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, 60000) == 1) {
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, (size_t)n);
        if (answer.find("</html>") != std::string::npos) break;
    }
    close(fd);
    printf("filled in part %.1f s after the hole opened, whole after %.1f s; %ld packets lost behind\n", partly, whole,
           lostBehind);
    EXPECT_EQ(0, answer.find("HTTP/1.1 ")) << answer;
    EXPECT_EQ(std::string::npos, answer.find("HTTP/1.1 408")) << answer;
    EXPECT_EQ(std::string::npos, answer.find("came too slowly")) << answer;
    ASSERT_EQ(0, s_.proc->Stop(SIGINT));
    EXPECT_EQ(std::string::npos, hvtest::SlurpFile(s_.proc->LogPath()).find(kBodyCutLine))
        << hvtest::SlurpFile(s_.proc->LogPath());
}

// The support form with a 143 KB file from the kernel's TCP (BBR) through a
// 1 KB/s link, as fast as the link takes it, its sender holding at most five
// segments in flight (the route's locked window): the link's queue never
// overflows, so the only losses are the planned ones. (A queue that drops
// segments of its own, as an 8,000-byte one did under load, can lose the
// body's last segment, which has nothing behind it to show a hole: the
// sender's timer then finds it only after a pause longer than the pause
// rule's, which is a stalled body as far as any server can tell.) A marked
// segment of the body ("HVLOS01!" to "HVLOS16!", one every 7 KB, about 10 s
// of the link's time as the losses slow it) is lost at the link's server
// end with its first resend (the last one with its first two, so that it
// fills more than 10 s after it opened): each is a hole of its own, the
// bytes in order passing its start as its next resend comes. The holes
// overlap, each opening before the one before it fills, so that for well
// over the bound (about 175 s) the body waits behind one hole or another
// with no moment clear of them, while each, counted from its loss or from
// the moment the bytes in order reach it, holds for well under the bound
// (about 25 s at most): a hole's time must start anew with each, not run on
// from the first until a clear moment. nft's rules, put in before the
// upload, count the copies themselves, and the times are the kernel's,
// whatever the test's own threads are given. The form is stored as sent and
// nothing was cut.
TEST_F(SlowClients, AnUploadThatLosesASegmentEveryTenSecondsIsStored)
{
    hvtest::ShapedLink link("8kbit");
    if (!link.Made()) GTEST_SKIP() << "this machine cannot make a shaped link: " << link.Why();
    // Without timestamps a data segment's bytes begin 20 bytes into its TCP header.
    ASSERT_TRUE(link.ClientSetting("net.ipv4.tcp_timestamps=0")) << link.Why();
    ASSERT_TRUE(link.ClientSetting("net.ipv4.tcp_congestion_control=bbr")) << link.Why();
    ASSERT_TRUE(link.ClampClientWindow(5)) << link.Why();
    s_.http = 8080;
    s_.https = 8443;
    ASSERT_TRUE(s_.Start(link.InServer())) << hvtest::SlurpFile(s_.proc->Output());

    // The form's token, for the client's own address.
    std::string token;
    {
        hvtest::ClientConnection page(link.ConnectFromClient(8080), false);
        const std::string get = "GET /?oid=14&did=1 HTTP/1.1\r\nHost: 10.201.0.1\r\nConnection: close\r\n\r\n";
        ASSERT_TRUE(page.Open() && page.Write(get.data(), get.size()));
        hvtest::PacedAnswer form = hvtest::ReadAnswer(&page);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(form.body, m, std::regex("name=\"ftok\" value=\"([^\"]*)\""))) << form.head;
        token = m[1].str();
    }
    // The kth marker begins the file's bytes at 8,000 + (k - 1) x 7,000;
    // each begins a segment. 30 KB follow the last, which keep coming while it waits.
    const size_t kFirst = 8000, kEvery = 7000, kHoles = 16;
    auto marker = [](size_t k) {
        char name[16];
        snprintf(name, sizeof name, "HVLOS%02zu!", k);
        return std::string(name);
    };
    auto lost = [](size_t k) -> size_t { return k < kHoles ? 2 : 3; };  // copies of each lost
    std::string file = hvtest::FileBytes(143 * 1000, 24);
    std::vector<size_t> marks;
    for (size_t k = 1; k <= kHoles; ++k) {
        file.replace(kFirst + (k - 1) * kEvery, 8, marker(k));
        marks.push_back(kFirst + (k - 1) * kEvery);
    }
    const std::string boundary = "hvlossyboundary";
    const std::string body = hvtest::SupportFormBody(token, "lossy-upload", "lossy-upload.bin", file, boundary);
    const std::string head = hvtest::PostHead("/?oid=14", "multipart/form-data; boundary=" + boundary, body.size());
    const std::string request = head + body;
    const size_t fileAt = head.size() + body.find(file);
    for (size_t& at : marks) at += fileAt;

    // A marker's rule counts the packets that begin with it (numgen counts
    // only those that got that far in the rule) and drops the first ones.
    auto hex = [](const std::string& bytes) {
        std::string out = "0x";
        char digits[3];
        for (unsigned char c : bytes) {
            snprintf(digits, sizeof digits, "%02x", c);
            out += digits;
        }
        return out;
    };
    std::vector<std::string> rules;
    for (size_t k = 1; k <= kHoles; ++k)
        rules.push_back("ip saddr " + std::string(hvtest::ShapedLink::kClientAddress) + " tcp dport 8080 @th,160,64 " +
                        hex(marker(k)) + " numgen inc mod 1000000 < " + std::to_string(lost(k)) + " counter drop");
    ASSERT_TRUE(link.DropAtServer(rules)) << link.Why();
    int arrivals = link.SeeArrivalsAtServer();
    ASSERT_GE(arrivals, 0) << strerror(errno);
    usleep(5000000);  // the form refuses a token younger than four seconds

    int fd = link.ConnectFromClient(8080);
    ASSERT_GE(fd, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto unsent = [&] {
        int bytes = -1;
        return ioctl(fd, SIOCOUTQNSD, &bytes) == 0 ? bytes : -1;
    };
    size_t at = 0, next = 0;
    bool aligned = true;
    double started = hvtest::MonotonicSeconds();
    while (at < request.size()) {
        if (next < marks.size() && at == marks[next]) {
            // Nothing unsent before it, so that the marked write begins a segment.
            for (double end = hvtest::MonotonicSeconds() + 120; unsent() != 0 && hvtest::MonotonicSeconds() < end;)
                usleep(5000);
            aligned = aligned && unsent() == 0;
            next++;
        }
        size_t upTo = next < marks.size() ? marks[next] : request.size();
        size_t n = std::min<size_t>(1000, upTo - at);
        if (send(fd, request.data() + at, n, MSG_NOSIGNAL) != (ssize_t)n) break;
        at += n;
    }
    std::string answer;
    pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, 300000) == 1) {
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, (size_t)n);
    }
    double seconds = hvtest::MonotonicSeconds() - started;
    close(fd);

    // Each marker's copies that reached the server's end, by the kernel's
    // time of arrival: the first opened its hole, the one after the lost
    // ones filled it.
    std::map<std::string, std::vector<double>> copies;
    for (;;) {
        unsigned char packet[2048];
        char control[256];
        iovec io = {packet, sizeof packet};
        msghdr m = {};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        ssize_t n = recvmsg(arrivals, &m, MSG_DONTWAIT);
        if (n < 0) break;
        double when = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts;
                memcpy(&ts, CMSG_DATA(c), sizeof ts);
                when = ts.tv_sec + ts.tv_nsec / 1e9;
            }
        size_t ip = (packet[0] & 0x0f) * 4;
        if (when < 0 || n < (ssize_t)ip + 20 || packet[9] != IPPROTO_TCP) continue;
        size_t data = ip + (packet[ip + 12] >> 4) * 4;
        if (n >= (ssize_t)data + 8) copies[std::string((const char*)packet + data, 8)].push_back(when);
    }
    close(arrivals);
    bool filled = true;
    for (size_t k = 1; k <= kHoles; ++k) filled = filled && copies[marker(k)].size() > lost(k);
    auto opened = [&](size_t k) { return copies[marker(k)].front(); };
    auto filledAt = [&](size_t k) { return copies[marker(k)][lost(k)]; };
    // A hole is open from its loss to its fill; the bytes in order pass it
    // once it and every hole before it have filled (in order). The body
    // waits behind holes without a clear moment for the longest run of open
    // holes that overlap, which the old rule counted as one. The new rule
    // counts a hole's own time from its loss, or from the moment the bytes
    // in order reach it if that came later.
    double longest = 0, longestOne = 0;
    std::vector<double> inOrder(kHoles + 1, 0), own(kHoles + 1, 0);
    if (filled) {
        std::vector<std::pair<double, double>> open;
        for (size_t k = 1; k <= kHoles; ++k) {
            open.emplace_back(opened(k), filledAt(k));
            inOrder[k] = std::max(inOrder[k - 1], filledAt(k));
            own[k] = std::max(0.0, filledAt(k) - std::max(opened(k), inOrder[k - 1]));
            longestOne = std::max(longestOne, own[k]);
        }
        std::sort(open.begin(), open.end());
        for (size_t i = 0, first = 0; i < open.size(); ++i) {
            if (i > 0 && open[i].first > open[i - 1].second) first = i;
            open[i].second = std::max(open[i].second, i > first ? open[i - 1].second : 0.0);
            longest = std::max(longest, open[i].second - open[first].first);
        }
    }
    printf("sent in %.1f s; behind holes without a clear moment for %.1f s at most, behind one for %.1f s\n", seconds,
           longest, longestOne);
    for (size_t k = 1; k <= kHoles && !copies[marker(k)].empty(); ++k) {
        printf("  hole %zu: %zu copies came, %zu lost, at", k, copies[marker(k)].size(), lost(k));
        for (double t : copies[marker(k)]) printf(" %.1f", t - opened(1));
        if (filled) printf(" s; its own time %.1f s", own[k]);
        printf("\n");
    }
    printf("%ld segments out of order\n", link.ServerCount("TcpExtTCPOFOQueue"));

    EXPECT_EQ(0, answer.find("HTTP/1.1 200")) << answer.substr(0, 2000);
    EXPECT_NE(std::string::npos, answer.find("id=\"sv-ticketnum\">")) << answer.substr(0, 2000);
    ASSERT_EQ(0, s_.proc->Stop(SIGINT));
    EXPECT_EQ(std::string::npos, hvtest::SlurpFile(s_.proc->LogPath()).find(kBodyCutLine))
        << hvtest::SlurpFile(s_.proc->LogPath());
    EXPECT_EQ("1", s_.Stored("lossy-upload"));
    EXPECT_TRUE(hvtest::StoredFile(s_.Db(), "lossy-upload.bin") == file) << "the stored file differs";
    // The link did as planned.
    ASSERT_TRUE(aligned) << "a marked write did not begin a segment";
    ASSERT_TRUE(filled) << "a marked segment's copies did not all reach the server's end";
    EXPECT_EQ(0, link.QueueDrops()) << "the link's queue dropped segments of its own";
    for (size_t k = 1; k <= kHoles; ++k) EXPECT_EQ((long)lost(k), link.DroppedAtServer(k - 1)) << "hole " << k;
    EXPECT_GT(longest, HV_BODY_HOLE_MS / 1000.0 + 20) << "the holes did not outlast one hole's bound together by far";
    EXPECT_LT(longestOne, HV_BODY_HOLE_MS / 1000.0 - 30) << "a hole by itself came near the bound";
    EXPECT_GT(filledAt(kHoles) - opened(kHoles), HV_BODY_STALL_MS / 1000.0)
        << "the last hole filled before the pause rule could cut it";
}

// A body that pauses with one urgent byte (MSG_OOB) after its first bytes:
// the byte is read with the rest, not held apart where it would pass for
// bytes waiting behind a lost segment, so the pause rule cuts the body
// (10 s) and its client gets the 408 page.
TEST_F(SlowClients, AnUrgentByteInAPausedBodyIsNoHoleAndThePauseIsCut)
{
    ASSERT_TRUE(s_.Start()) << hvtest::SlurpFile(s_.proc->Output());
    hvtest::ClientConnection c("127.89.1.1", s_.http, false);
    ASSERT_TRUE(c.Open());
    const std::string start =
        hvtest::PostHead("/?oid=14", "multipart/form-data; boundary=hvurgent", 100000) + "--hvurgent\r\n" +
        std::string(1000, 'a');
    ASSERT_TRUE(c.Write(start.data(), start.size()));
    ASSERT_EQ(1, send(c.Descriptor(), "u", 1, MSG_OOB | MSG_NOSIGNAL));
    double sent = hvtest::MonotonicSeconds();
    hvtest::PacedAnswer answer = hvtest::ReadAnswer(&c);
    double seconds = hvtest::MonotonicSeconds() - sent;
    printf("cut %.1f s after the urgent byte\n", seconds);
    EXPECT_EQ(408, answer.status) << answer.head;
    EXPECT_NE(std::string::npos, answer.body.find("came too slowly"));
    EXPECT_LT(seconds, HV_BODY_STALL_MS / 1000.0 + 2);
    EXPECT_EQ(0, s_.proc->Stop(SIGINT));
}

// A browser on a slow uplink opens a second connection while the first
// still sends: each of the second's messages (its SYN, its ClientHello, the
// handshake's last message and the request head) waits behind what the
// first sent before it, about 8 s each here, longer than a head may pause.
// The client's address sends all the while, so the second connection is no
// stalled head and is answered. (A head that only ever pauses briefly still
// meets the head's bound: the trickled heads of the upload table.)
TEST_F(SlowClients, ATlsHandshakeThatWaitsBehindItsClientsUploadIsAnswered)
{
    hvtest::ShapedLink link("8kbit");
    if (!link.Made()) GTEST_SKIP() << "this machine cannot make a shaped link: " << link.Why();
    s_.http = 8080;
    s_.https = 8443;
    ASSERT_TRUE(s_.Start(link.InServer())) << hvtest::SlurpFile(s_.proc->Output());

    // The upload: 8 KB at once fill the link's queue for 8 s, then 1 KB a
    // second keeps it as full until the second connection is answered.
    const std::string boundary = "hvbehindboundary";
    const size_t ahead = 8000, paced = 1000, longest = 150;
    int upload = link.ConnectFromClient(8080);
    ASSERT_GE(upload, 0);
    std::string head =
        hvtest::PostHead("/?oid=14", "multipart/form-data; boundary=" + boundary, ahead + paced * longest);
    // A file part its handler reads as it comes (one it cannot parse would
    // be answered at once, and the connection closed 2 s later).
    const std::string part = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"req_attachments\"; filename=\"behind.bin\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n";
    std::string first = head + part + std::string(ahead - part.size(), 'a');
    ASSERT_EQ((ssize_t)first.size(), send(upload, first.data(), first.size(), MSG_NOSIGNAL));
    std::atomic<bool> answered{false};
    std::atomic<int> pacedSeconds{0};
    std::thread pacer([&] {
        const std::string piece(paced, 'b');
        for (size_t i = 0; i < longest && !answered.load(); ++i) {
            usleep(1000000);
            if (answered.load() || send(upload, piece.data(), piece.size(), MSG_NOSIGNAL) != (ssize_t)piece.size())
                break;
            pacedSeconds++;
        }
    });

    auto started = std::chrono::steady_clock::now();
    hvtest::PacedAnswer answer;
    {
        hvtest::ClientConnection second(link.ConnectFromClient(8443), true);
        if (second.Open()) {
            const std::string get = "GET / HTTP/1.1\r\nHost: 10.201.0.1\r\nConnection: close\r\n\r\n";
            if (second.Write(get.data(), get.size())) answer = hvtest::ReadAnswer(&second);
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    answered = true;
    pacer.join();
    close(upload);
    printf("the second connection answered %d after %.1f s, the upload paced for %d s\n", answer.status, seconds,
           pacedSeconds.load());
    EXPECT_EQ(200, answer.status) << answer.head;
    // Its messages waited behind the upload, longer than a head may pause.
    EXPECT_GT(seconds, 3.0 * ConnectionShareSettings().settleMs / 1000.0);
    ASSERT_EQ(0, s_.proc->Stop(SIGINT));
    EXPECT_EQ(std::string::npos,
              hvtest::SlurpFile(s_.proc->LogPath()).find("closed connections whose request did not arrive in time"))
        << hvtest::SlurpFile(s_.proc->LogPath());
}

// The client ends ("address:port") of the connections from a network that a
// descriptor of the process holds now, as ss lists the sockets and their holders.
std::set<std::string> PeersHeldBy(pid_t pid, const std::string& network)
{
    std::string out;
    RunProgram("/usr/bin/ss", {"ss", "-tnpH", "dst", network}, {}, &out, 60000);
    std::set<std::string> peers;
    const std::string holder = "pid=" + std::to_string(pid) + ",";
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(holder) == std::string::npos) continue;
        std::istringstream fields(line);
        std::string state, received, sent, local, peer;
        fields >> state >> received >> sent >> local >> peer;
        peers.insert(peer);
    }
    return peers;
}

// Requests answered before their bodies end, from four addresses of one /24,
// 64 connections each: REST creates without a token (answered 401 at once)
// with a declared length and chunked, and form bodies that stall after their
// first byte (cut and answered 408) over HTTP and over HTTPS. Their clients
// go on sending a byte (over HTTPS a record of one byte) every 20 s. Each
// answer lets go of its worker and is read whole, then the server's orderly
// end (over HTTPS its TLS close first), and within 5 s no descriptor of
// helvnd holds its connection any more; a visitor from another network and
// a fifth address of the same /24 get every page meanwhile.
TEST_F(SlowClients, RequestsAnsweredBeforeTheirBodiesEndLetGoOfWorkerAndConnection)
{
    ASSERT_NO_FATAL_FAILURE(StartServingTheVisitor(1500));
    const std::string network = "127.87.1.";
    struct Kind {
        const char* name;
        hvtest::AnsweredEarly::Kind kind;
        bool tls;
        int status, orStatus;  // the answers expected
    };
    // A cut body may be answered 503 instead: while workers are scarce the
    // attackers' network holds its share of long requests.
    const std::vector<Kind> kinds = {{"401, declared length", hvtest::AnsweredEarly::kNoTokenDeclared, false, 401, 401},
                                     {"401, chunked", hvtest::AnsweredEarly::kNoTokenChunked, false, 401, 401},
                                     {"408 cut body over HTTP", hvtest::AnsweredEarly::kStalledBody, false, 408, 503},
                                     {"408 cut body over HTTPS", hvtest::AnsweredEarly::kStalledBody, true, 408, 503}};
    std::vector<std::unique_ptr<hvtest::AnsweredEarly>> floods;
    for (size_t i = 0; i < kinds.size(); ++i) {
        hvtest::AnsweredEarly::Settings settings;
        settings.from = network + std::to_string(i + 1);
        settings.port = kinds[i].tls ? s_.https : s_.http;
        settings.tls = kinds[i].tls;
        settings.kind = kinds[i].kind;
        floods.emplace_back(new hvtest::AnsweredEarly(settings));
        floods.back()->Start();
    }
    // Every connection of each has been answered once (the stalled bodies
    // once the stall limit cut them).
    double deadline = hvtest::MonotonicSeconds() + 300;
    auto allAnswered = [&] {
        for (const auto& f : floods)
            if (f->Answered() < 64) return false;
        return true;
    };
    while (!allAnswered() && hvtest::MonotonicSeconds() < deadline) usleep(200000);
    for (size_t i = 0; i < floods.size(); ++i)
        EXPECT_GE(floods[i]->Answered(), 64) << kinds[i].name << ": not every connection was answered";

    // Meanwhile the answered connections are looked for among helvnd's
    // sockets 5 s after their answers, until the visits end and every answer
    // before their end has been looked at.
    struct Pending {
        size_t kind;
        hvtest::AnsweredEarly::Answer answer;
    };
    std::atomic<bool> visiting{true};
    std::vector<long> looked(kinds.size(), 0), stillHeld(kinds.size(), 0);
    std::thread watcher([&] {
        std::vector<Pending> pending;
        double lastAnswer = 0;
        for (;;) {
            bool ending = !visiting.load();
            if (!ending) lastAnswer = hvtest::MonotonicSeconds();
            for (size_t i = 0; i < floods.size(); ++i)
                for (const auto& a : floods[i]->TakeAnswers())
                    if (a.at <= lastAnswer) pending.push_back(Pending{i, a});
            double now = hvtest::MonotonicSeconds();
            bool due = false;
            for (const Pending& p : pending) due = due || now - p.answer.at >= 5.0;
            if (due) {
                std::set<std::string> held = PeersHeldBy(s_.proc->Pid(), network + "0/24");
                now = hvtest::MonotonicSeconds();
                for (size_t k = pending.size(); k-- > 0;) {
                    const Pending& p = pending[k];
                    if (now - p.answer.at < 5.0) continue;
                    looked[p.kind]++;
                    if (held.count(network + std::to_string(p.kind + 1) + ":" + std::to_string(p.answer.port))) {
                        if (stillHeld[p.kind]++ < 5)
                            printf("%s: the connection from port %d still held %.1f s after its answer\n",
                                   kinds[p.kind].name, p.answer.port, now - p.answer.at);
                    }
                    pending.erase(pending.begin() + (long)k);
                }
            }
            if (ending && pending.empty()) return;
            usleep(500000);
        }
    });

    // A visitor from another network and one from a fifth address of the
    // attackers' /24, side by side.
    Visit other, neighbour;
    std::thread beside([&] { VisitFor(&s_, network + "5", 60, &neighbour); });
    VisitFor(&s_, visitor_, 60, &other);
    beside.join();
    visiting = false;
    watcher.join();
    long opened = 0, ended = 0;
    for (auto& f : floods) {
        opened += f->Opened();
        ended += f->Ended();
        f->Stop();
    }
    Report("another network beside answered-early requests, 4 x 64", other, 2.0);
    Report("a fifth address of their /24", neighbour, 2.0);
    printf("attackers: %ld connections opened, %ld ended by the server\n", opened, ended);
    for (size_t i = 0; i < kinds.size(); ++i) {
        // Each answer looked for came whole, then the server's orderly end
        // (over HTTPS its TLS close), before the client's next byte.
        long whole = 0;
        std::string statuses;
        for (const auto& entry : floods[i]->WholeAnswers()) {
            statuses += " " + std::to_string(entry.second) + " x " + std::to_string(entry.first);
            if (entry.first == kinds[i].status || entry.first == kinds[i].orStatus) whole += entry.second;
            EXPECT_TRUE(entry.first == kinds[i].status || entry.first == kinds[i].orStatus)
                << kinds[i].name << ": answered " << entry.first;
        }
        printf("%s: %ld answers, %ld looked for after 5 s, %ld still held then; read whole before an orderly end:%s\n",
               kinds[i].name, floods[i]->Answered(), looked[i], stillHeld[i], statuses.c_str());
        EXPECT_GT(looked[i], 0) << kinds[i].name;
        EXPECT_EQ(0, stillHeld[i]) << kinds[i].name << ": answered connections still held after 5 s";
        EXPECT_GE(whole, looked[i]) << kinds[i].name << ": answers without their whole page or an orderly end";
    }
    EXPECT_EQ(other.asked, other.answered);
    EXPECT_EQ(neighbour.asked, neighbour.answered);
    CheckProcess(threadsBefore_, other);
    EXPECT_EQ(0, s_.proc->Stop(SIGINT));
}

// A head that comes a byte every 2 s (never pausing as long as a head may)
// is cut at the head's bound, over HTTP and over HTTPS, while its client
// goes on sending: a byte (over HTTPS a record of one byte) every 200 ms
// while it reads, and for 5 s after the end. It reads the whole 408 page,
// then the server's orderly end (over HTTPS its TLS close first), not a
// reset; and 5 s after the end no descriptor of helvnd holds the
// connection: the gate drained what still came and closed it, and no
// worker reads it any more.
TEST_F(SlowClients, AHeadCutAtItsBoundIsAnsweredWhileItsClientGoesOnSending)
{
    ASSERT_TRUE(s_.Start()) << hvtest::SlurpFile(s_.proc->Output());
    struct Case {
        const char* name;
        bool tls;
        std::string from;
        double cutAfter = -1;  // seconds from the connection to the answer's first bytes
        std::string page;
        std::string end;  // "orderly", or what ended it
        int port = 0;     // the client's own
        bool heldAfter = false;
        double refusedAfter = -1;  // seconds from the end to the first send that failed
    };
    std::vector<Case> cases = {{"http", false, "127.88.1.1"}, {"https", true, "127.88.2.1"}};
    const std::string head =
        "GET /?oid=14 HTTP/1.1\r\nHost: localhost\r\nUser-Agent: a head that comes a byte every two seconds\r\n\r\n";
    auto run = [&](Case* c) {
        hvtest::ClientConnection conn(c->from, c->tls ? s_.https : s_.http, c->tls);
        if (!conn.Open()) {
            c->end = "not connected";
            return;
        }
        int fd = conn.Descriptor();
        sockaddr_in self = {};
        socklen_t size = sizeof self;
        getsockname(fd, reinterpret_cast<sockaddr*>(&self), &size);
        c->port = ntohs(self.sin_port);
        double start = hvtest::MonotonicSeconds();
        for (size_t i = 0; i < head.size() && !conn.Answered(); ++i) {
            if (!conn.Write(head.data() + i, 1)) break;
            for (double next = hvtest::MonotonicSeconds() + 2; hvtest::MonotonicSeconds() < next && !conn.Answered();)
                usleep(50000);
        }
        c->cutAfter = hvtest::MonotonicSeconds() - start;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        for (double until = hvtest::MonotonicSeconds() + 60; c->end.empty();) {
            if (hvtest::MonotonicSeconds() > until) {
                c->end = "no end within 60 s";
                break;
            }
            (void)conn.Write("x", 1);
            pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, 200);
            for (;;) {
                char buffer[4096];
                int n = conn.Read(buffer, sizeof buffer);
                if (n > 0) {
                    c->page.append(buffer, (size_t)n);
                    continue;
                }
                int saved = errno;
                if (c->tls) {
                    int error = conn.TlsError(n);
                    ERR_clear_error();
                    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) break;
                    c->end = error == SSL_ERROR_ZERO_RETURN
                                 ? "orderly"
                                 : "TLS error " + std::to_string(error) + " (" + strerror(saved) + ")";
                } else {
                    if (n < 0 && (saved == EAGAIN || saved == EWOULDBLOCK)) break;
                    c->end = n == 0 ? "orderly" : std::string("read failed: ") + strerror(saved);
                }
                break;
            }
        }
        // It goes on sending after the end, as a client that has not read
        // it yet would.
        double ended = hvtest::MonotonicSeconds();
        while (hvtest::MonotonicSeconds() < ended + 5) {
            bool sent = conn.Write("x", 1) || send(fd, "x", 1, MSG_NOSIGNAL) == 1;
            ERR_clear_error();
            if (!sent && c->refusedAfter < 0) c->refusedAfter = hvtest::MonotonicSeconds() - ended;
            usleep(200000);
        }
        c->heldAfter = PeersHeldBy(s_.proc->Pid(), c->from + "/32").count(c->from + ":" + std::to_string(c->port)) > 0;
    };
    std::vector<std::thread> clients;
    for (Case& c : cases) clients.emplace_back(run, &c);
    for (auto& t : clients) t.join();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        printf("%s: answered after %.1f s, %zu bytes, then %s; a send refused %.1f s after it; held 5 s later: %s\n",
               c.name, c.cutAfter, c.page.size(), c.end.c_str(), c.refusedAfter, c.heldAfter ? "yes" : "no");
        EXPECT_GT(c.cutAfter, HV_HEAD_BOUND_MS / 1000.0 - 5) << "cut before the head's bound";
        EXPECT_EQ(0u, c.page.find("HTTP/1.1 408 Request Timeout\r\n")) << c.page;
        EXPECT_NE(std::string::npos, c.page.find("came too slowly")) << c.page;
        // The whole page: its body as long as its head says.
        size_t body = c.page.find("\r\n\r\n"), length = c.page.find("Content-Length: ");
        ASSERT_NE(std::string::npos, body);
        ASSERT_NE(std::string::npos, length);
        EXPECT_EQ(c.page.size() - body - 4, (size_t)atol(c.page.c_str() + length + 16)) << c.page;
        EXPECT_EQ("orderly", c.end);
        EXPECT_FALSE(c.heldAfter) << "helvnd still holds the connection 5 s after its end";
    }
    EXPECT_EQ(0, s_.proc->Stop(SIGINT));
}

}  // namespace
