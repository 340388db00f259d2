// The search service's start and stop: the lock file against a second object
// and a second process (also one killed while holding it), a lock path that
// cannot be a file, the index path limit, and the missed-write report.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "search/hv_search_start.h"
#include "tests/search/hv_search_test_env.h"
#include "tests/support/hv_stdout_capture.h"

namespace {

// Starts search services without a database in a data folder made for the test, then reads the
// return value, lock descriptor and index states to see what the start decided. An object goes
// through init, start and destroy in that order; forked children stand in for other processes and
// end without destroy. Messages are checked on two channels, the log sink and captured standard
// output, since some lines reach only one. Tests that hook the sink unhook it at the end.
bool Exists(const std::string& path)
{
    struct stat st;
    // lstat does not follow links, so a dangling link counts as present; a failed call counts as
    // absent.
    return lstat(path.c_str(), &st) == 0;
}

const char kRefused[] = "Search: another Helvane service process is using the search indexes in ";

TEST(SearchService, LockFileKeepsASecondObjectAndProcessOff)
{
    hvtest::SearchDataFolder data;
    hvtest::SinkLines::Start();
    hvtest::StdoutCapture out;
    SearchService first, second;
    InitSearchService(&first);
    InitSearchService(&second);

    // No database: both indexes open empty, to be built in the background.
    EXPECT_EQ(0, StartSearchService(&first, nullptr));
    EXPECT_GE(first.lockFd, 0);
    EXPECT_TRUE(Exists(data.File("hvsearch.lock")));
    EXPECT_EQ(kSearchIndexBuilding, first.ticketIndexState.load());
    EXPECT_EQ(kSearchIndexBuilding, first.kbIndexState.load());
    EXPECT_EQ(kSearchIndexBuilding, first.knowledgeFileIndexState.load());

    EXPECT_EQ(1, StartSearchService(&second, nullptr));
    EXPECT_EQ(1, second.lockRefused);
    EXPECT_EQ(0, second.ticketIndexState.load() + second.kbIndexState.load() + second.knowledgeFileIndexState.load());
    std::string line = std::string(kRefused) + data.Path() + " - full-text search is disabled in this process";
    EXPECT_EQ(1, hvtest::SinkLines::Count(line));

    // A second process is refused the same way.
    pid_t child = fork();
    if (child == 0) {
        SearchService other;
        InitSearchService(&other);
        int r = StartSearchService(&other, nullptr);
        // The child works on a copy of the parent's memory, so its verdict travels back as an exit
        // code. 7 cannot be mistaken for a plain exit or a failed check, and _exit keeps the child
        // from running the remaining tests.
        _exit(r == 1 && other.ticketIndexState.load() == 0 && other.kbIndexState.load() == 0 ? 7 : 1);
    }
    // If fork failed, child is -1 and waitpid, with no child to wait for, gives -1 too; the 0 set
    // here then reads as exit code 0, not 7, so the test still fails.
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
    // One line is from second, the other from the child, which inherited the captured output.
    EXPECT_EQ(2u, out.LinesWith(line).size());
    EXPECT_EQ(kSearchIndexBuilding, first.ticketIndexState.load());  // the holder is untouched

    // The holder removes the file as it lets go; the next object takes it.
    DestroySearchService(&first);
    EXPECT_FALSE(Exists(data.File("hvsearch.lock")));
    SearchService third;
    InitSearchService(&third);
    EXPECT_EQ(0, StartSearchService(&third, nullptr));
    EXPECT_GE(third.lockFd, 0);
    DestroySearchService(&third);
    DestroySearchService(&second);
    SetLogSink(nullptr);
}

TEST(SearchService, AKilledHolderLetsTheNextStartIn)
{
    hvtest::SearchDataFolder data;
    // The pipe makes the parent wait until the child's start is over, so the refusal below cannot
    // race it.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    if (child == 0) {
        SearchService holder;
        InitSearchService(&holder);
        StartSearchService(&holder, nullptr);
        char held = holder.lockFd >= 0 ? 'y' : 'n';
        if (write(ready[1], &held, 1) != 1) _exit(1);
        // pause returns after a handled signal, so the loop keeps the holder alive until it is
        // killed.
        for (;;) pause();
    }
    // With the parent's write end closed, a child that dies early gives read an end of file
    // instead of an endless wait.
    close(ready[1]);
    char held = 0;
    ASSERT_EQ(1, read(ready[0], &held, 1));
    close(ready[0]);
    EXPECT_EQ('y', held);
    SearchService refused;
    InitSearchService(&refused);
    EXPECT_EQ(1, StartSearchService(&refused, nullptr));
    // This destroy must leave the holder's file in place: the check after the kill still expects
    // it.
    DestroySearchService(&refused);

    kill(child, SIGKILL);
    // SIGKILL runs none of the holder's own cleanup; waiting here lets the kernel close its
    // descriptors before next starts.
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(Exists(data.File("hvsearch.lock")));  // left behind, and harmless
    SearchService next;
    InitSearchService(&next);
    EXPECT_EQ(0, StartSearchService(&next, nullptr));
    EXPECT_EQ(0, next.lockRefused);
    EXPECT_GE(next.lockFd, 0);
    DestroySearchService(&next);
}

TEST(SearchService, ALockPathThatIsAFolderLeavesSearchOn)
{
    hvtest::SearchDataFolder data;
    // Opening a folder as a writable file fails with EISDIR, which is 21 on Linux, the number in
    // the expected message.
    ASSERT_EQ(0, mkdir(data.File("hvsearch.lock").c_str(), 0700));
    hvtest::SinkLines::Start();
    hvtest::StdoutCapture out;
    SearchService service;
    InitSearchService(&service);
    EXPECT_EQ(0, StartSearchService(&service, nullptr));
    EXPECT_EQ(-1, service.lockFd);
    auto lines = out.LinesWith("Search: the single-instance file ");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("Search: the single-instance file " + data.File("hvsearch.lock") +
                  " could not be opened (error 21) - search starts without it",
              lines[0]);
    EXPECT_EQ(0, hvtest::SinkLines::Count("single-instance"));  // standard output only
    EXPECT_NE(0, service.ticketIndexState.load());
    EXPECT_NE(0, service.kbIndexState.load());
    DestroySearchService(&service);
    EXPECT_TRUE(Exists(data.File("hvsearch.lock")));  // not ours: left alone
    SetLogSink(nullptr);
}

TEST(SearchService, LongDataFolderKeepsOnlyTheTicketIndex)
{
    hvtest::DbuTestFolder top;
    std::string path = top.Path() + "/";
    // Pads to 214, one above the limit of 213: a 30-character start gets 184 letters. The start
    // has to be shorter than 214, since the subtraction is unsigned.
    path += std::string(214 - path.size(), 'd');
    ASSERT_EQ(214u, path.size());
    ASSERT_EQ(0, mkdir(path.c_str(), 0700));
    setenv("HELVN_APPDATA", path.c_str(), 1);
    hvtest::SinkLines::Start();
    SearchService service;
    InitSearchService(&service);
    EXPECT_EQ(0, StartSearchService(&service, nullptr));
    EXPECT_EQ(kSearchIndexBuilding, service.ticketIndexState.load());
    EXPECT_EQ(kSearchIndexUnavailable, service.kbIndexState.load());
    EXPECT_EQ(1, hvtest::SinkLines::Count("Search: the knowledge-base index is disabled - the data folder path is 214 "
                                          "characters long, at most 213 are supported"));
    EXPECT_EQ(kSearchIndexUnavailable, service.knowledgeFileIndexState.load());
    EXPECT_EQ(1, hvtest::SinkLines::Count("Search: the knowledge-file index is disabled - the data folder path is 214 "
                                          "characters long, at most 213 are supported"));
    // The folder name decides: 214 plus "/hvaiindex" makes 224 characters and is refused, 214 plus
    // "/hvtindex" makes 223 and passes. The refusal logs again, so the count goes from 1 to 2.
    EXPECT_FALSE(CheckIndexPathLength((path + "/hvaiindex").c_str(), "knowledge-file", "hvaiindex"));
    EXPECT_EQ(2, hvtest::SinkLines::Count("Search: the knowledge-file index is disabled - the data folder path is 214 "
                                          "characters long, at most 213 are supported"));
    EXPECT_TRUE(CheckIndexPathLength((path + "/hvtindex").c_str(), "ticket", "hvtindex"));
    DestroySearchService(&service);
    SetLogSink(nullptr);
    unsetenv("HELVN_APPDATA");
}

TEST(SearchService, ASecondMissedWriteIsPrintedNotLogged)
{
    hvtest::SearchDataFolder data;
    std::string folder = data.File("hvtindex");
    // The folder has to exist, or the missing-folder message would come instead.
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    hvtest::SinkLines::Start();
    hvtest::StdoutCapture out;
    ReportMissedIndexWrite(folder.c_str(), "ticket");
    ReportMissedIndexWrite(folder.c_str(), "ticket");
    std::string line = "Search: the ticket index missed a write - it is rebuilt from the database at the next start";
    EXPECT_EQ(2u, out.LinesWith(line).size());
    EXPECT_EQ(1, hvtest::SinkLines::Count(line));
    EXPECT_TRUE(Exists(folder + "/hvrebuild"));
    // A missing folder is named; the knowledge-file kind names its own source.
    ReportMissedIndexWrite(data.File("hvaiindex").c_str(), "knowledge-file");
    EXPECT_EQ(1,
              hvtest::SinkLines::Count("Search: the knowledge-file index missed a write - its folder is missing (" +
                                       data.File("hvaiindex") +
                                       "), so it is created and rebuilt from the knowledge folder at the next start"));
    SetLogSink(nullptr);
}

}  // namespace
