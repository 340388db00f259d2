// helvnd -console serving a 20 MB attachment to a signed-in agent over HTTPS
// while the agent's link is poor: readers that stop for 25 s after the first
// megabyte and readers at a steady 400 KB/s, four at once, each get the file
// byte for byte. helvnd's resident memory is sampled meanwhile and held, on
// the release build, to less than one copy of the file above where it stood
// (the sanitizer keeps freed memory in quarantine, so there it is printed).
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/hv_support_store.h"
#include "tests/agent/hv_agent_server.h"
#include "tests/support/hv_connection_flood.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_slow_clients.h"
#include "tests/support/hv_sqlite_file.h"
#include "tests/support/hv_ticket_input.h"
#include "tests/support/hv_web_test_client.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
constexpr bool kReleaseBuild = false;
#else
constexpr bool kReleaseBuild = true;
#endif

const char kStarted[] = "Successfully started Web interface";
const char kAgentBrowser[] = "User-Agent: test-browser/1";
constexpr size_t kFileSize = 20u * 1000u * 1000u;

class AgentDownloadOverHttps : public ::testing::Test {
protected:
    // helvnd on both ports with agent ann@x.org and a ticket holding the file.
    void StartWithTheFile()
    {
        ASSERT_TRUE(hvtest::StartHelvndOnPorts(proc_.get(), HELVND_PATH, dir_.Path(), http_, https_))
            << hvtest::SlurpFile(proc_->Output());
        ASSERT_EQ(0, proc_->Stop(SIGINT));

        bytes_.assign(kFileSize, 'a');
        for (size_t i = 0; i < kFileSize; i += 4093) bytes_[i] = (char)(i * 31);
        std::string db = dir_.Path() + "/hv.db";
        {
            SupportStore store;
            store.Open(DBBackEndSQLite);
            ASSERT_EQ(0, store.connection->Connect(db.c_str()));
            store.LoadConfiguration();
            hvtest::TicketInput in;
            in.AddFile("large.bin", bytes_);
            hvtest::SetText(&in.last, "Reader");
            hvtest::SetText(&in.subject, "Large file");
            hvtest::SetText(&in.plain, "See the file.");
            in.request.deptid = 1;
            qid_ = store.CreateTicket(in.Get());
            ASSERT_NE(0u, qid_);
            AttachmentRowList rows = {};
            ASSERT_EQ(1, store.ListMessageAttachments(in.firstMid, &rows));
            attid_ = rows.first->attachid;
            FreeAttachmentRowList(&rows);
            store.Close();
        }
        ASSERT_TRUE(hvtest::ExecSqliteFile(
            db, "INSERT INTO helvn_s_solver (sid, adddate, isnotactive, firstname, lastname, sdesc, loginemail, "
                "password, displayorder, sflags, authsource) VALUES (1, 0, 0, 'Ann', 'Lee', '', 'ann@x.org', '" +
                    StoredPassword("secret123") + "', 1, 0, 0)"));

        size_t logStart = hvtest::SlurpFile(proc_->LogPath()).size();
        proc_.reset(new hvtest::HelvndProcess(dir_.Path()));
        ASSERT_TRUE(proc_->Start(HELVND_PATH, {"-console"}));
        ASSERT_TRUE(proc_->WaitForText(proc_->LogPath(), kStarted, 300000, logStart))
            << hvtest::SlurpFile(proc_->Output());

        hvtest::WebAnswer signin =
            hvtest::WebFetch(http_, "POST", "/agent/27", {kAgentBrowser}, "user=ann@x.org&pass=secret123");
        std::string cookie = hvtest::HeaderValue(signin.headers, "Set-Cookie");
        ASSERT_EQ(0u, cookie.rfind("helvn_ses=", 0)) << signin.headers;
        cookie_ = "Cookie: " + cookie.substr(0, cookie.find(';'));
    }

    // Reads page 57's answer over HTTPS as the agent's browser would, paced.
    hvtest::PacedAnswer Read(size_t pauseAfter, int pauseSeconds, int bytesPerSecond)
    {
        std::string path = "/agent/57?qid=" + std::to_string(qid_) + "&attid=" + std::to_string(attid_);
        return hvtest::GetPaced("127.0.0.1", https_, true, path, {kAgentBrowser, cookie_}, bytesPerSecond,
                                pauseSeconds, pauseAfter);
    }

    void TearDown() override
    {
        if (proc_) proc_->Stop(SIGINT);
    }

    hvtest::WebTempDir dir_;
    std::unique_ptr<hvtest::HelvndProcess> proc_{new hvtest::HelvndProcess(dir_.Path())};
    int http_ = hvtest::FreeLoopbackPort(), https_ = hvtest::FreeLoopbackPort();
    std::string bytes_, cookie_;
    uint64_t qid_ = 0, attid_ = 0;
};

// 25 s is inside the time a write may make no progress at all, and far longer
// than the socket buffers cover; at 400 KB/s the file takes 50 s, longer
// than that time from the first byte to the last.
TEST_F(AgentDownloadOverHttps, PausingAndSteadyReadersGetTheWholeFileWithoutACopyInMemoryEach)
{
    ASSERT_NO_FATAL_FAILURE(StartWithTheFile());

    // One download first, so the resident set counts the server's own warm-up
    // (the store's caches, TLS) before the four.
    hvtest::PacedAnswer warm = Read(0, 0, 0);
    ASSERT_EQ(200, warm.status) << warm.head;
    ASSERT_EQ(kFileSize, warm.body.size());
    long before = hvtest::ProcessMemoryKb(proc_->Pid(), "VmRSS");
    ASSERT_GT(before, 0);

    struct Reader {
        size_t pauseAfter;
        int pauseSeconds;
        int bytesPerSecond;
    } kinds[] = {{1000000, 25, 0}, {1000000, 25, 0}, {0, 0, 400000}, {0, 0, 400000}};
    std::vector<hvtest::PacedAnswer> readers(4);
    std::atomic<int> running{(int)readers.size()};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < readers.size(); ++i)
        threads.emplace_back([this, &readers, &kinds, &running, i] {
            readers[i] = Read(kinds[i].pauseAfter, kinds[i].pauseSeconds, kinds[i].bytesPerSecond);
            running--;
        });
    long peak = before;
    while (running.load() > 0) {
        peak = std::max(peak, hvtest::ProcessMemoryKb(proc_->Pid(), "VmRSS"));
        usleep(100000);
    }
    for (std::thread& t : threads) t.join();

    const char* names[] = {"paused 25 s", "paused 25 s", "400 KB/s", "400 KB/s"};
    for (size_t i = 0; i < readers.size(); ++i) {
        EXPECT_EQ(200, readers[i].status) << names[i] << ": " << readers[i].head;
        EXPECT_EQ("application/octet-stream", hvtest::HeaderValue(readers[i].head, "Content-Type")) << names[i];
        EXPECT_EQ(kFileSize, readers[i].body.size()) << names[i];
        EXPECT_TRUE(readers[i].body == bytes_) << names[i] << ": the bytes differ";
    }
    printf("helvnd resident set: %ld kB before the four downloads, at most %ld kB during them (+%ld kB; the "
           "file is %zu kB)\n",
           before, peak, peak - before, kFileSize / 1024);
    fflush(stdout);
    if (kReleaseBuild) {
        EXPECT_LT((size_t)(peak - before) * 1024u, kFileSize) << "a download held the file in memory";
    }
    EXPECT_EQ(0, proc_->Stop(SIGINT));
}

}  // namespace
