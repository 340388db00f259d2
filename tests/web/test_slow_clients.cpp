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

#include <stdio.h>
#include <sys/stat.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/hv_password.h"
#include "db/hv_support_store.h"
#include "tests/support/hv_connection_flood.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_loopback_address.h"
#include "tests/support/hv_slow_clients.h"
#include "tests/support/hv_sqlite_file.h"
#include "tests/support/hv_ticket_input.h"
#include "tests/support/hv_web_test_client.h"
#include "web/hv_connection_limits.h"

namespace {

// The body limits helvnd keeps (web/hv_connection_limits.h): the grace before a body's first bytes.
constexpr double kBodyGraceSeconds = HV_BODY_GRACE_MS / 1000.0;
const char kCutLine[] = "web server: closed connections whose request did not arrive in time";
const char kBodyCutLine[] = "web server: cut request bodies that came too slowly";

std::string AttackerAddress(int group, int index)
{
    return "127.77." + std::to_string(group) + "." + std::to_string(index);
}

struct Server {
    hvtest::WebTempDir dir;
    std::unique_ptr<hvtest::HelvndProcess> proc{new hvtest::HelvndProcess(dir.Path())};
    int http = hvtest::FreeLoopbackPort(), https = hvtest::FreeLoopbackPort();
    bool Start(const std::vector<std::string>& launcher = {})
    {
        return hvtest::StartHelvndOnPorts(proc.get(), HELVND_PATH, dir.Path(), http, https, launcher);
    }
    // Again on the same folder and ports, after a stop.
    bool Restart()
    {
        size_t logStart = hvtest::SlurpFile(proc->LogPath()).size();
        proc.reset(new hvtest::HelvndProcess(dir.Path()));
        return proc->Start(HELVND_PATH, {"-console"}) &&
               proc->WaitForText(proc->LogPath(), "Successfully started Web interface", 300000, logStart);
    }
    // An API token that may create tickets, stored while helvnd is down.
    bool AddApiToken(const std::string& token)
    {
        char digest[81];
        if (HashPasswordTo(token.data(), (int)token.size(), digest) != 80) return false;
        return hvtest::ExecSqliteFile(dir.Path() + "/hv.db",
                                      std::string("INSERT INTO helvn_s_apitoken (adddate, isnotactive, name, "
                                                  "tokenhash, canwrite, deptid) VALUES (0, 0, 'test', '") +
                                          digest + "', 1, 0)");
    }
    std::string Db() const { return dir.Path() + "/hv.db"; }
    long Threads() { return hvtest::ProcessMemoryKb(proc->Pid(), "Threads"); }
    long RssKb() { return hvtest::ProcessMemoryKb(proc->Pid(), "VmRSS"); }
};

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
// build (the sanitizer's own bookkeeping is several times that).
void CheckProcess(long threadsBefore, const Visit& v)
{
    EXPECT_LE(v.threads, threadsBefore) << "the thread count grew";
    if (hvtest::MachineWatch::kTimedBuild) {
        EXPECT_LT(v.rssKb, 150 * 1024);
    }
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

    // helvnd started once to make its database, then, while it is down, a
    // ticket with the files and an API token that may write are stored, and
    // it is started again; the files' attachment ids.
    void StartWithFilesAndToken(const std::vector<std::pair<std::string, std::string>>& files, const std::string& token,
                                std::vector<uint64_t>* ids)
    {
        ASSERT_TRUE(s_.Start()) << hvtest::SlurpFile(s_.proc->Output());
        ASSERT_EQ(0, s_.proc->Stop(SIGINT));
        SupportStore store;
        store.Open(DBBackEndSQLite);
        ASSERT_EQ(0, store.connection->Connect(s_.Db().c_str()));
        store.LoadConfiguration();
        hvtest::TicketInput in;
        for (const auto& f : files) in.AddFile(f.first.c_str(), f.second);
        hvtest::SetText(&in.last, "Reader");
        hvtest::SetText(&in.subject, "Files");
        hvtest::SetText(&in.plain, "See the files.");
        in.request.deptid = 1;
        uint64_t qid = store.CreateTicket(in.Get());
        AttachmentRowList rows = {};
        int32_t listed = qid ? store.ListMessageAttachments(in.firstMid, &rows) : -1;
        for (auto* r = rows.first; r; r = r->next) ids->push_back(r->attachid);
        FreeAttachmentRowList(&rows);
        store.Close();
        ASSERT_NE(0u, qid);
        ASSERT_EQ((int32_t)files.size(), listed);
        ASSERT_TRUE(s_.AddApiToken(token));
        ASSERT_TRUE(s_.Restart()) << hvtest::SlurpFile(s_.proc->Output());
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

// The support form's multipart body with one attachment.
std::string SupportFormBody(const std::string& token, const std::string& subject, const std::string& fileName,
                            const std::string& file, const std::string& boundary)
{
    std::string body;
    for (const auto& f : std::vector<std::pair<std::string, std::string>>{{"oid", "14"},
                                                                          {"deptid", "1"},
                                                                          {"embed", "0"},
                                                                          {"ftok", token},
                                                                          {"req_website", ""},
                                                                          {"req_name", "Rural Customer"},
                                                                          {"req_email", "rural@example.test"},
                                                                          {"req_subject", subject},
                                                                          {"req_priority", "1"},
                                                                          {"req_description", "Sent from a hill."}})
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + f.first + "\"\r\n\r\n" + f.second +
                "\r\n";
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"req_attachments\"; filename=\"" + fileName +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + file + "\r\n--" + boundary + "--\r\n";
    return body;
}

std::string PostHead(const std::string& path, const std::string& type, size_t length, const std::string& extra = "")
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n";
}

// Bytes that are not text, so a stored copy that differs anywhere shows.
std::string FileBytes(size_t size, unsigned seed)
{
    std::string bytes(size, 0);
    for (size_t i = 0; i < size; ++i) bytes[i] = (char)((i * 131 + seed * 17 + (i >> 7)) & 0xff);
    return bytes;
}

// Long requests from four networks, each in its own /24, 64 connections
// each, two networks over HTTP and two over TLS: first readers of a 6 MB
// download taking 2 KB a second, then support-form bodies sent just above the
// rate floor. Either way a fifth network's pages answer, and a customer of a
// sixth network who started a 100 KB download at 2 KB/s with the flood gets
// it whole: the long requests share their part of the workers by network.
TEST_F(SlowClients, LongRequestsFromFourNetworksLeaveAFifthServedAndACustomersDownloadWhole)
{
    std::string large(6u * 1000u * 1000u, 'l'), small = FileBytes(100 * 1000, 6);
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
    long ended = StopGroups({&readers});
    Report("slow readers, 4 networks x 64", v);
    printf("readers: %ld connections ended by the server\n", ended);
    EXPECT_EQ(v.asked, v.answered);
    EXPECT_EQ(200, customer.status);
    EXPECT_TRUE(customer.body == small) << "the customer's download differs: " << customer.body.size() << " bytes";
    CheckProcess(threadsBefore_, v);

    auto bodies = startFlood(hvtest::SlowClients::kSlowBody, 21);
    Visit b;
    VisitFor(&s_, visitor_, 60, &b);
    ended = StopGroups({&bodies});
    Report("bodies above the floor, 4 networks x 64", b);
    printf("bodies: %ld connections ended by the server\n", ended);
    EXPECT_EQ(b.asked, b.answered);
    CheckProcess(threadsBefore_, b);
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

// Customers on slow links, each from its own /24 and at the same time: a
// support form with a 30 KB attachment at 1 KB/s over HTTP, and at full
// speed with a 3 s pause over HTTPS; a REST create of 60 KB at 2 KB/s. All
// are stored, the attachments as sent. Bodies at 100 bytes a second, below
// the floor, over both ports and both paths, are cut: each client reads a
// 408 page, nothing of theirs is stored, and the cut is logged.
TEST_F(SlowClients, SlowUploadsAreStoredAndBodiesBelowTheFloorAreCut)
{
    ASSERT_TRUE(s_.Start()) << hvtest::SlurpFile(s_.proc->Output());
    ASSERT_EQ(0, s_.proc->Stop(SIGINT));
    const std::string apiToken = "t0ken-for-slow-creates";
    ASSERT_TRUE(s_.AddApiToken(apiToken));
    ASSERT_TRUE(s_.Restart()) << hvtest::SlurpFile(s_.proc->Output());

    struct Upload {
        std::string from;
        bool tls;
        bool form;
        int rate;
        double stall;
        std::string name;
        std::string file;
        hvtest::PacedAnswer answer;
    };
    std::vector<Upload> uploads = {{"127.78.1.1", false, true, 1000, 0, "slow-link.bin"},
                                   {"127.78.2.1", true, true, 200000, 3, "paused-link.bin"},
                                   {"127.78.3.1", true, false, 2000, 0, "slow-rest"},
                                   {"127.78.4.1", false, true, 100, 0, "crawl-form.bin"},
                                   {"127.78.5.1", true, false, 100, 0, "crawl-rest"}};
    const std::string boundary = "hvslowboundary93";
    std::vector<std::string> heads, bodies;
    for (size_t i = 0; i < uploads.size(); ++i) {
        Upload& u = uploads[i];
        if (u.form) {
            std::string page;
            ASSERT_EQ(200, hvtest::ProbeFrom(u.from, u.tls, u.tls ? s_.https : s_.http, "/?oid=14&did=1",
                                             hvtest::MachineWatch::kProbeDeadlineSeconds, &page)
                               .status);
            std::smatch m;
            ASSERT_TRUE(std::regex_search(page, m, std::regex("name=\"ftok\" value=\"([^\"]*)\""))) << page;
            u.file = FileBytes(30 * 1000, (unsigned)i);
            bodies.push_back(SupportFormBody(m[1].str(), "Upload " + u.name, u.name, u.file, boundary));
            heads.push_back(PostHead("/?oid=14", "multipart/form-data; boundary=" + boundary, bodies.back().size()));
        } else {
            bodies.push_back("{\"email\":\"rural@example.test\",\"name\":\"Rural\",\"subject\":\"Upload " + u.name +
                             "\",\"deptid\":1,\"priorityid\":1,\"description\":\"" + std::string(60 * 1000, 'd') +
                             "\"}");
            heads.push_back(PostHead("/api/v1/tickets", "application/json", bodies.back().size(),
                                     "Authorization: Bearer " + apiToken + "\r\n"));
        }
    }
    usleep(5000000);  // the form refuses a token younger than four seconds

    std::vector<std::thread> senders;
    for (size_t i = 0; i < uploads.size(); ++i)
        senders.emplace_back([&, i] {
            Upload& u = uploads[i];
            u.answer =
                hvtest::SendPaced(u.from, u.tls ? s_.https : s_.http, u.tls, heads[i], bodies[i], u.rate, u.stall);
        });
    for (auto& t : senders) t.join();

    auto stored = [&](const std::string& subject) {
        return hvtest::SqliteFileValue(s_.Db(), "SELECT count(*) FROM helvn_s_query WHERE subject = '" + subject + "'");
    };
    for (const Upload& u : uploads) {
        if (u.rate >= 1000) {
            EXPECT_EQ(u.form ? 200 : 201, u.answer.status) << u.name << ": " << u.answer.body.substr(0, 2000);
            if (u.form) EXPECT_NE(std::string::npos, u.answer.body.find("id=\"sv-ticketnum\">")) << u.name;
            EXPECT_EQ("1", stored("Upload " + u.name)) << u.name;
        } else {
            EXPECT_EQ(408, u.answer.status) << u.name << ": " << u.answer.body.substr(0, 2000);
            EXPECT_NE(std::string::npos, u.answer.body.find("came too slowly")) << u.name;
            EXPECT_EQ("0", stored("Upload " + u.name)) << u.name;
        }
    }
    EXPECT_EQ("0", hvtest::SqliteFileValue(s_.Db(), "SELECT count(*) FROM helvn_s_attachment WHERE filename = "
                                                    "'crawl-form.bin'"));
    EXPECT_TRUE(s_.proc->WaitForText(s_.proc->LogPath(), kBodyCutLine, 60000)) << hvtest::SlurpFile(s_.proc->LogPath());
    ASSERT_EQ(0, s_.proc->Stop(SIGINT));

    // The attachments as they were sent, byte for byte.
    SupportStore store;
    store.Open(DBBackEndSQLite);
    ASSERT_EQ(0, store.connection->Connect(s_.Db().c_str()));
    store.LoadConfiguration();
    for (const Upload& u : uploads) {
        if (!u.form || u.rate < 1000) continue;
        std::string id = hvtest::SqliteFileValue(s_.Db(), "SELECT attachid FROM helvn_s_attachment WHERE filename = '" +
                                                              u.name + "'");
        ASSERT_FALSE(id.empty()) << u.name;
        AttachmentRow row;
        ClearAttachmentRow(&row);
        TextBuffer bytes = {};
        EXPECT_EQ(1, store.ReadAttachmentContent(std::stoull(id), &row, &bytes)) << u.name;
        EXPECT_TRUE(std::string(bytes.data ? bytes.data : "", (size_t)bytes.length) == u.file) << u.name;
        FreeAttachmentRowStrings(&row);
        bytes.Release();
    }
    store.Close();
}

}  // namespace
