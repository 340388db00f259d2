// The search service's start and stop: the lock file in the data folder is
// taken for real and keeps a second instance off; every index is unavailable.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "search/hv_search_service.h"
#include "tests/support/hv_web_test_client.h"

TEST(SearchService, LockFileKeepsASecondInstanceOff)
{
    hvtest::WebTempDir dir;
    setenv("HELVN_APPDATA", dir.Path().c_str(), 1);
    SearchService first, second;
    InitSearchService(&first);
    InitSearchService(&second);

    EXPECT_EQ(1, StartSearchService(&first, nullptr));  // no index opens yet
    EXPECT_GE(first.lockFd, 0);
    EXPECT_EQ(0, first.lockRefused);
    struct stat st;
    EXPECT_EQ(0, stat((dir.Path() + "/hvsearch.lock").c_str(), &st));
    EXPECT_EQ(0, first.ticketIndexOpen.load());
    EXPECT_EQ(0, first.kbIndexOpen.load());
    EXPECT_EQ(kKnowledgeIndexUnavailable, first.knowledgeFileIndexState.load());
    EXPECT_EQ(1, StartSearchIndexer(&first, nullptr));

    EXPECT_EQ(1, StartSearchService(&second, nullptr));
    EXPECT_EQ(1, second.lockRefused);
    EXPECT_EQ(-1, second.lockFd);

    StopSearchIndexer(&first);
    ShutdownSearchIndexes(&first, nullptr);
    DestroySearchService(&first);
    EXPECT_EQ(-1, first.lockFd);
    // Released: the next instance takes it.
    SearchService third;
    InitSearchService(&third);
    StartSearchService(&third, nullptr);
    EXPECT_GE(third.lockFd, 0);
    DestroySearchService(&third);
    DestroySearchService(&second);
    unsetenv("HELVN_APPDATA");
}
