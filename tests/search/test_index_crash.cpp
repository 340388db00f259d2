// Killing a writer at any moment leaves an index that opens without being
// recreated and holds exactly a prefix of what was added, and a mark file that
// is the old or the new one, never a torn one.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>

#include "search/hv_index_repository.h"
#include "search/hv_mark_files.h"
#include "tests/support/hv_dbu_test_folder.h"

namespace {

const int kCommitted = 1000;
const int kBatch = 10000;
// Xapian commits by itself every so many added documents (10,000 unless
// XAPIAN_FLUSH_THRESHOLD says otherwise). The writer lowers that to 2,000 so
// that its batch crosses five of those commits at a fifth of the work the
// service's own threshold would need.
const char kFlushThreshold[] = "2000";

struct Progress {
    volatile int added;  // documents added by the child
    volatile int phase;  // 0 adding the first thousand, 1 batch, 2 final commit, 3 done
};

void AddNumbered(SearchIndexEnvironment* env, int i)
{
    std::string n = std::to_string(i);
    IndexMetadataPair pairs[] = {{"docno", "a" + n}, {"qid", n},          {"deptid", "3"},
                                 {"kbid", "0"},      {"isinternal", "0"}, {"ishidden", "1"}};
    SearchEngineError error;
    if (AddIndexText(env, "message number " + n + " about printers and mail", pairs, 6, &error) != 0) _exit(3);
}

// The child: 1,000 committed documents, the mark, then a batch of 10,000.
[[noreturn]] void Writer(const std::string& folder, Progress* progress)
{
    setenv("XAPIAN_FLUSH_THRESHOLD", kFlushThreshold, 1);
    SearchIndexEnvironment env;
    ConfigureTicketIndexEnvironment(&env, HV_INDEX_MEMORY_BYTES);
    SearchEngineError error;
    if (OpenOrCreateRepository(&env, folder.c_str(), SearchIndexStatusMonitor, nullptr, false, &error) != 1) _exit(2);
    for (int i = 1; i <= kCommitted; i++) AddNumbered(&env, i);
    if (env.Commit(&error) != 0) _exit(4);
    TicketIndexMark mark;
    mark.hwm = kCommitted;
    mark.anchorqid = kCommitted;
    mark.anchoradddate = 1000;
    mark.built = 1;
    mark.scan = kCommitted + kBatch;  // recorded before the batch: it may all be in the index
    mark.scanqid = kCommitted + kBatch;
    mark.scanadddate = 2000;
    std::string text;
    if (!WriteTicketIndexMark(folder.c_str(), mark, &text)) _exit(5);
    progress->phase = 1;
    for (int i = kCommitted + 1; i <= kCommitted + kBatch; i++) {
        AddNumbered(&env, i);
        progress->added = i;
    }
    progress->phase = 2;
    if (env.Commit(&error) != 0) _exit(6);
    progress->phase = 3;
    _exit(0);
}

}  // namespace

// Twenty rounds in all, in four programs' worth of five so each stays short.
class IndexCrashRounds : public ::testing::TestWithParam<int> {};

TEST_P(IndexCrashRounds, KilledWriterLeavesACommittedPrefix)
{
    std::mt19937 random(12345 + (unsigned)GetParam());
    Progress* progress =
        (Progress*)mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, (void*)progress);
    for (int round = 0; round < 5; round++) {
        hvtest::DbuTestFolder dir;
        std::string folder = dir.File("hvtindex");
        progress->added = 0;
        progress->phase = 0;
        fflush(stdout);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) Writer(folder, progress);

        // Somewhere in the batch, or a moment into its commit.
        int target = (int)(random() % (kBatch + kBatch / 10));
        while (progress->phase < 3) {
            if (target < kBatch ? progress->added >= kCommitted + target : progress->phase >= 2) break;
            if (waitpid(child, nullptr, WNOHANG) == child) FAIL() << "writer ended early";
            usleep(200);
        }
        if (target >= kBatch) usleep((useconds_t)(random() % 20000));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);

        SearchIndexEnvironment env;
        ConfigureTicketIndexEnvironment(&env, HV_INDEX_MEMORY_BYTES);
        RepositoryOpenReport report;
        SearchEngineError error;
        ASSERT_EQ(0, OpenOrCreateRepository(&env, folder.c_str(), SearchIndexStatusMonitor, &report, false, &error))
            << "round " << round << ": " << report.message;
        uint32_t k = env.DocumentCount();
        EXPECT_GE(k, (uint32_t)kCommitted) << "round " << round;
        EXPECT_LE(k, (uint32_t)(kCommitted + kBatch));
        EXPECT_EQ(k, env.LastDocument()) << "the documents are the first k added";
        std::vector<uint32_t> docs;
        for (uint32_t i = 1; i <= k; i += (i < 1100 || k - i < 100) ? 1 : 97) {
            std::string n = std::to_string(i);
            ASSERT_EQ(0, env.FindByTerm("docno", "a" + n, &docs, &error));
            ASSERT_EQ(1u, docs.size()) << "document " << i;
            std::string qid, hidden;
            env.ReadValue(docs[0], "qid", &qid, &error);
            env.ReadValue(docs[0], "ishidden", &hidden, &error);
            EXPECT_EQ(n, qid);
            EXPECT_EQ("1", hidden);
        }
        ASSERT_EQ(0, env.FindByTerm("docno", "a" + std::to_string(k + 1), &docs, &error));
        EXPECT_TRUE(docs.empty());

        TicketIndexMark mark;
        ASSERT_EQ(2, ReadTicketIndexMark(folder.c_str(), &mark));
        EXPECT_EQ((uint64_t)kCommitted, mark.hwm);
        EXPECT_GE(mark.scan, (uint64_t)k);
        env.Close(&error);
    }
    munmap(progress, sizeof(Progress));
}

INSTANTIATE_TEST_SUITE_P(IndexCrash, IndexCrashRounds, ::testing::Range(0, 4));

TEST(IndexCrash, KilledMarkWriteLeavesOldOrNew)
{
    std::mt19937 random(777);
    for (int round = 0; round < 20; round++) {
        hvtest::DbuTestFolder dir;
        TicketIndexMark first;
        first.hwm = first.scan = 1;
        std::string error;
        ASSERT_TRUE(WriteTicketIndexMark(dir.Path().c_str(), first, &error));
        fflush(stdout);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            TicketIndexMark mark;
            for (uint64_t i = 2;; i++) {
                mark.hwm = mark.scan = i;
                std::string text;
                WriteTicketIndexMark(dir.Path().c_str(), mark, &text);
            }
        }
        usleep((useconds_t)(random() % 30000));
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        TicketIndexMark back;
        ASSERT_EQ(2, ReadTicketIndexMark(dir.Path().c_str(), &back)) << "round " << round;
        EXPECT_GE(back.hwm, 1u);
        // The next write goes through, stale temporary or not.
        ASSERT_TRUE(WriteTicketIndexMark(dir.Path().c_str(), first, &error)) << error;
    }
}
