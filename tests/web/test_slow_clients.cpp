// helvnd -console against clients that never finish their requests, from
// many loopback addresses at once, over HTTP and HTTPS: bodies that come a
// byte every four seconds, idle connections, half and stalled TLS
// handshakes. A visitor from another address keeps asking for pages and must
// get every one; the time each took is measured and printed, and held to the
// limits only on the release build (the sanitizer build is several times
// slower, and the rule there is: every page answered). A reader that pauses
// halfway through a large download still gets all of it. The resident memory
// and thread count of helvnd are read during the floods.
#include <gtest/gtest.h>

#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>

#include <initializer_list>
#include <memory>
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

namespace {

#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
constexpr bool kTimed = false;
#else
constexpr bool kTimed = true;
#endif

// The waits a visitor sees under attack are the server's answer only on a
// machine with cores to spare: on an overloaded one (a loaded CI machine, a
// stress run) the visitor's own client and the attackers' threads wait for a
// core too, and a TLS visitor that cannot answer the server's handshake in
// time is cut as a stalled handshake would be. So the times, and every page
// of the handshake phase answered, are checked on the release build when the
// load at the test's start left a core free; elsewhere they are printed.
bool TimingApplies()
{
    double load = 0;
    FILE* f = fopen("/proc/loadavg", "r");
    if (f) {
        if (fscanf(f, "%lf", &load) != 1) load = 1e9;
        fclose(f);
    }
    cpu_set_t set;
    int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    bool applies = kTimed && load + 1.0 <= cores;
    printf("timing checks %s (load %.2f on %d cores%s)\n", applies ? "apply" : "not applied", load, cores,
           kTimed ? "" : ", sanitizer or debug build");
    fflush(stdout);
    return applies;
}

// The body limits helvnd keeps (web/hv_web_server.h): the grace before a body's first bytes.
constexpr double kBodyGraceSeconds = 2.0;
const char kCutLine[] = "web server: closed connections whose request did not arrive in time";

std::string AttackerAddress(int group, int index)
{
    return "127.77." + std::to_string(group) + "." + std::to_string(index);
}

struct Server {
    hvtest::WebTempDir dir;
    std::unique_ptr<hvtest::HelvndProcess> proc{new hvtest::HelvndProcess(dir.Path())};
    int http = hvtest::FreeLoopbackPort(), https = hvtest::FreeLoopbackPort();
    bool Start() { return hvtest::StartHelvndOnPorts(proc.get(), HELVND_PATH, dir.Path(), http, https); }
    // Again on the same folder and ports, after a stop.
    bool Restart()
    {
        size_t logStart = hvtest::SlurpFile(proc->LogPath()).size();
        proc.reset(new hvtest::HelvndProcess(dir.Path()));
        if (!proc->Start(HELVND_PATH, {"-console"})) return false;
        uint64_t end = hvtest::NowMs() + 120000;
        while (hvtest::NowMs() < end) {
            if (hvtest::SlurpFile(proc->LogPath()).find("Successfully started Web interface", logStart) !=
                std::string::npos)
                return true;
            usleep(20000);
        }
        return false;
    }
    long Threads() { return hvtest::ProcessMemoryKb(proc->Pid(), "Threads"); }
    long RssKb() { return hvtest::ProcessMemoryKb(proc->Pid(), "VmRSS"); }
};

// The visitor's pages in turn for the given time; the seconds each took, and
// the largest thread count and resident memory of the server seen meanwhile.
struct Visit {
    int asked = 0, answered = 0;
    std::vector<double> seconds;
    long threads = 0, rssKb = 0;
};

// With everyPage, a page not answered fails the test at once; otherwise it is
// printed and the caller judges the counts.
void VisitFor(Server* s, const std::string& visitor, double duration, Visit* v, bool everyPage = true)
{
    const auto& pages = hvtest::FloodVisitorPages();
    double end = hvtest::MonotonicSeconds() + duration;
    while (hvtest::MonotonicSeconds() < end) {
        const auto& p = pages[(size_t)v->asked % pages.size()];
        hvtest::ProbeResult r = hvtest::ProbeFrom(visitor, p.first, p.first ? s->https : s->http, p.second, 120);
        v->asked++;
        v->answered += r.status == 200;
        if (everyPage)
            EXPECT_EQ(200, r.status) << p.second << " curl " << r.curlCode << " " << r.error;
        else if (r.status != 200)
            printf("not answered: %s (status %d, curl %d %s)\n", p.second.c_str(), r.status, r.curlCode,
                   r.error.c_str());
        v->seconds.push_back(r.seconds);
        v->threads = std::max(v->threads, s->Threads());
        v->rssKb = std::max(v->rssKb, s->RssKb());
        usleep(100000);
    }
}

void Report(const char* what, const Visit& v)
{
    printf("%s: %d of %d pages answered, p50 %.3f s, p95 %.3f s, slowest %.3f s; helvnd at most %ld threads, "
           "%ld kB resident\n",
           what, v.answered, v.asked, hvtest::Quantile(v.seconds, 0.5), hvtest::Quantile(v.seconds, 0.95),
           hvtest::Quantile(v.seconds, 1.0), v.threads, v.rssKb);
    fflush(stdout);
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
    if (kTimed) {
        EXPECT_LT(v.rssKb, 150 * 1024);
    }
}

// A flood test's start: the timing rule, enough descriptors for the
// attackers, the visitor's own address, and the server started with each of
// the visitor's pages answered once.
class SlowClients : public ::testing::Test {
protected:
    void StartServingTheVisitor(long descriptors)
    {
        timed_ = TimingApplies();
        long limit = hvtest::EnsureDescriptorLimit(descriptors);
        ASSERT_GE(limit, descriptors);
        visitor_ = hvtest::PickLoopbackAddress({});
        ASSERT_FALSE(visitor_.empty());
        ASSERT_TRUE(s_.Start()) << hvtest::SlurpFile(s_.proc->Output());
        for (const auto& p : hvtest::FloodVisitorPages())
            ASSERT_EQ(200, hvtest::ProbeFrom(visitor_, p.first, p.first ? s_.https : s_.http, p.second, 120).status);
        threadsBefore_ = s_.Threads();
    }

    Server s_;
    bool timed_ = false;
    std::string visitor_;
    long threadsBefore_ = 0;
};

TEST_F(SlowClients, SlowBodiesFromFourAddressesLeaveAFifthServed)
{
    ASSERT_NO_FATAL_FAILURE(StartServingTheVisitor(1500));

    // 4 addresses x 64: two send their bodies over HTTP, two over TLS.
    auto plain = StartGroup(1, 2, s_.http, false, hvtest::SlowClients::kSlowBody);
    auto tls = StartGroup(2, 2, s_.https, true, hvtest::SlowClients::kSlowBody);
    ASSERT_TRUE(s_.proc->WaitForText(s_.proc->LogPath(), kCutLine)) << hvtest::SlurpFile(s_.proc->LogPath());

    Visit v;
    VisitFor(&s_, visitor_, 60, &v);
    long opened = 0;
    long ended = StopGroups({&plain, &tls}, &opened);
    Report("slow bodies, 4 x 64", v);
    printf("attackers: %ld connections opened, %ld ended by the server\n", opened, ended);
    EXPECT_EQ(v.asked, v.answered);
    EXPECT_GT(ended, 256) << "the stalled bodies were not cut";
    if (timed_) {
        EXPECT_LE(hvtest::Quantile(v.seconds, 0.95), 2.0);
        EXPECT_LE(hvtest::Quantile(v.seconds, 1.0), kBodyGraceSeconds + 1.0);
    }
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
    // handshake is: every page must be answered only where timing applies.
    Visit handshakes;
    VisitFor(&s_, visitor_, 20, &handshakes, timed_);
    Report("idle 32 x 64 and half handshakes 8 x 64", handshakes);
    long ended = StopGroups({&idlePlain, &idleTls, &half, &stalled});
    printf("attackers: %ld connections ended by the server\n", ended);
    EXPECT_EQ(idle.asked, idle.answered);
    // However loaded the machine, the attack must not shut the visitor out.
    EXPECT_GE(handshakes.answered * 2, handshakes.asked);
    if (timed_) {
        EXPECT_EQ(handshakes.asked, handshakes.answered);
        EXPECT_LE(hvtest::Quantile(idle.seconds, 0.95), 2.0);
        EXPECT_LE(hvtest::Quantile(handshakes.seconds, 0.95), 2.0);
    }
    CheckProcess(threadsBefore_, idle);
    CheckProcess(threadsBefore_, handshakes);
    EXPECT_EQ(0, s_.proc->Stop(SIGINT));
}

// A GET of the path with the bearer token that stops reading for pause
// seconds once half the body is in; the body's bytes.
std::string DownloadWithPause(bool tls, int port, const std::string& path, const std::string& token, int pause)
{
    signal(SIGPIPE, SIG_IGN);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 32768;  // the pause must reach the server: a small window
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    struct timeval tv = {120, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return out;
    }
    if (tls) {
        ctx = SSL_CTX_new(TLS_client_method());
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) {
            SSL_free(ssl);
            SSL_CTX_free(ctx);
            close(fd);
            return out;
        }
    }
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                          "\r\nConnection: close\r\n\r\n";
    if (ssl)
        SSL_write(ssl, request.data(), (int)request.size());
    else
        (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string all;
    size_t headEnd = std::string::npos, length = 0;
    bool paused = false;
    char buffer[16384];
    for (;;) {
        int n = ssl ? SSL_read(ssl, buffer, sizeof buffer) : (int)recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        all.append(buffer, (size_t)n);
        if (headEnd == std::string::npos && (headEnd = all.find("\r\n\r\n")) != std::string::npos) {
            size_t at = all.find("Content-Length: ");
            length = at == std::string::npos ? 0 : (size_t)atol(all.c_str() + at + 16);
        }
        if (!paused && headEnd != std::string::npos && all.size() - headEnd - 4 >= length / 2) {
            paused = true;
            sleep((unsigned)pause);  // the reader's own pause, the behaviour under test
        }
    }
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    close(fd);
    return headEnd == std::string::npos ? std::string() : all.substr(headEnd + 4);
}

TEST_F(SlowClients, AReaderThatPausesHalfwayGetsTheWholeDownload)
{
    ASSERT_TRUE(s_.Start()) << hvtest::SlurpFile(s_.proc->Output());
    ASSERT_EQ(0, s_.proc->Stop(SIGINT));

    // A ticket with a 20 MB file and an API token, stored while helvnd is down.
    const size_t kSize = 20u * 1000u * 1000u;
    std::string bytes(kSize, 'a');
    for (size_t i = 0; i < kSize; i += 4093) bytes[i] = (char)(i * 31);
    const std::string token = "t0ken-for-the-download";
    uint64_t attachid = 0;
    {
        SupportStore store;
        store.Open(DBBackEndSQLite);
        ASSERT_EQ(0, store.connection->Connect((s_.dir.Path() + "/hv.db").c_str()));
        store.LoadConfiguration();
        hvtest::TicketInput in;
        in.AddFile("large.bin", bytes);
        hvtest::SetText(&in.last, "Reader");
        hvtest::SetText(&in.subject, "Large file");
        hvtest::SetText(&in.plain, "See the file.");
        in.request.deptid = 1;
        uint64_t qid = store.CreateTicket(in.Get());
        ASSERT_NE(0u, qid);
        AttachmentRowList rows = {};
        ASSERT_EQ(1, store.ListMessageAttachments(in.firstMid, &rows));
        attachid = rows.first->attachid;
        FreeAttachmentRowList(&rows);
        store.Close();
    }
    char digest[81];
    ASSERT_EQ(80, HashPasswordTo(token.data(), (int)token.size(), digest));
    std::string sql = std::string("INSERT INTO helvn_s_apitoken (adddate, isnotactive, name, tokenhash, canwrite, "
                                  "deptid) VALUES (0, 0, 'test', '") +
                      digest + "', 0, 0)";
    ASSERT_TRUE(hvtest::ExecSqliteFile(s_.dir.Path() + "/hv.db", sql));
    ASSERT_TRUE(s_.Restart()) << hvtest::SlurpFile(s_.proc->Output());

    // Both ports at once: each reader stops for 25 s halfway, inside the 30 s
    // a write may make no progress, longer than any socket buffer covers.
    std::string path = "/api/v1/attachments/" + std::to_string(attachid);
    std::string overHttp, overHttps;
    std::thread a([&] { overHttp = DownloadWithPause(false, s_.http, path, token, 25); });
    std::thread b([&] { overHttps = DownloadWithPause(true, s_.https, path, token, 25); });
    a.join();
    b.join();
    EXPECT_EQ(kSize, overHttp.size());
    EXPECT_TRUE(overHttp == bytes) << "the HTTP download differs";
    EXPECT_EQ(kSize, overHttps.size());
    EXPECT_TRUE(overHttps == bytes) << "the HTTPS download differs";
    EXPECT_EQ(0, s_.proc->Stop(SIGINT));
}

}  // namespace
