// The background indexer: when it starts, its restart lines, and a build of
// the ticket index from a SQLite file followed by a message the store wrote
// and announced with the wake event.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/hv_service_config.h"
#include "db/hv_support_store.h"
#include "search/hv_feed_host.h"
#include "search/hv_search_start.h"
#include "store/hv_indexer_wake.h"
#include "tests/search/hv_search_store_test.h"
#include "tests/support/hv_manual_clock.h"
#include "tests/support/hv_stdout_capture.h"

namespace {

const char kRestart[] = "Search indexer worker exited unexpectedly; restarting";
const char kConnection[] = "Search indexer: could not open its database connection";

template <typename Test> bool WaitUntil(Test test, int seconds = 60)
{
    for (int i = 0; i < seconds * 20; i++) {
        if (test()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return test();
}

TEST(SearchIndexerStart, StartsOnlyWithAnOpenIndexAndOnce)
{
    hvtest::StdoutCapture out;
    SearchService service;
    InitSearchService(&service);
    EXPECT_EQ(1, StartSearchIndexer(&service, nullptr));
    EXPECT_EQ(0, service.indexer.supervisorRunning);
    EXPECT_EQ(nullptr, service.indexer.stopEvent);
    StopSearchIndexer(&service);  // never started: nothing written
    EXPECT_EQ("", out.Text());

    service.knowledgeFileIndexState.exchange(kSearchIndexBuilding);
    ASSERT_EQ(0, StartSearchIndexer(&service, nullptr));
    pthread_t first = service.indexer.supervisorThread;
    EXPECT_EQ(0, StartSearchIndexer(&service, nullptr));
    EXPECT_TRUE(pthread_equal(first, service.indexer.supervisorThread));
    StopSearchIndexer(&service);
    EXPECT_EQ(1u, out.LinesWith("Search: stopping the background indexer - it stops after its current step").size());
    EXPECT_EQ(1u, out.LinesWith("Search: the background indexer stopped").size());
    EXPECT_LE(service.indexer.workerStarts.load(), 1u);
    DestroySearchService(&service);
}

TEST(SearchIndexerStart, TenWorkerDeathsTenRestartLinesOneInTheLog)
{
    hvtest::ManualClock clock;
    hvtest::StdoutCapture out;
    hvtest::SinkLines::Start();
    hvtest::DbuTestFolder folder;
    ServiceConfig config;
    config.Init();
    config.dbtype = 1;
    std::string path = folder.File("missing-folder/helvn.db");
    config.dbpath.Assign(path.data(), (int32_t)path.size());
    SearchService service;
    InitSearchService(&service);
    service.ticketIndexState.exchange(kSearchIndexReady);
    uint64_t t = clock.Ms();
    ASSERT_EQ(0, StartSearchIndexer(&service, &config));
    for (int death = 0; death < 10; death++) {
        ASSERT_TRUE(clock.WaitForWaiterAt(t + 30000));  // the worker's back-off after its connection line
        clock.Advance(30000);
        ASSERT_TRUE(clock.WaitForWaiterAt(t + 35000));  // the supervisor's pause
        clock.Advance(5000);
        t += 35000;
    }
    ASSERT_TRUE(clock.WaitForWaiterAt(t + 30000));  // the eleventh worker
    StopSearchIndexer(&service);
    EXPECT_EQ(10u, out.LinesWith(kRestart).size());
    EXPECT_EQ(11u, out.LinesWith(kConnection).size());
    EXPECT_EQ(1, hvtest::SinkLines::Count(kRestart));
    SetLogSink(nullptr);
    DestroySearchService(&service);
    config.Release();
}

class SearchIndexerRun : public hvtest::SearchStoreTest<hvtest::SqliteBackend> {};

TEST_F(SearchIndexerRun, BuildsTicketIndexThenIndexesWhatTheStoreAnnounces)
{
    hvtest::StdoutCapture out;
    AddTicket(5, "HV-5", "Printer jam", 2);
    for (uint64_t mid = 1; mid <= 30; mid++) AddMessage(mid, mid % 10 == 0 ? 0 : 5, 100 + mid, "paper");
    SearchService service;
    InitSearchService(&service);
    Store()->searchService = &service;
    Store()->indexerWakeEvent = &service.indexerWake;
    ASSERT_EQ(0, StartSearchService(&service, Store()));
    ASSERT_EQ(kSearchIndexBuilding, service.ticketIndexState.load());
    ServiceConfig config;
    config.Init();
    config.dbtype = 1;
    config.dbpath.Assign(Db().Path().data(), (int32_t)Db().Path().size());
    ASSERT_EQ(0, StartSearchIndexer(&service, &config));
    EXPECT_TRUE(WaitUntil([&] {
        return !out.LinesWith("Search: built ticket index with 27 message documents").empty();
    })) << out.Text();
    EXPECT_EQ(kSearchIndexReady, service.ticketIndexState.load());

    AddMessage(31, 5, 200, "toner");
    WakeSearchIndexer(Store());
    std::string index = SearchIndexFolderPath(HV_TICKET_INDEX_FOLDER);
    EXPECT_TRUE(WaitUntil([&] {
        std::set<uint64_t> present;
        SearchEngineError error;
        service.ticketLock.LockRead();
        bool ok = LookUpIndexedMessages(&present, {31}, index.c_str(), &error);
        service.ticketLock.UnlockRead();
        return ok && present.count(31) == 1;
    }));
    ShutdownSearchIndexes(&service, Store());
    EXPECT_EQ(1u, out.LinesWith("Search: the background indexer stopped").size());
    TicketIndexMark mark;
    ASSERT_EQ(2, ReadTicketIndexMark(index.c_str(), &mark));
    EXPECT_EQ(1, mark.built);
    EXPECT_GE(mark.scan, 31u);
    Store()->searchService = nullptr;
    Store()->indexerWakeEvent = nullptr;
    DestroySearchService(&service);
    config.Release();
}

}  // namespace
