// The background indexer: when it starts, its restart lines, and a build of
// the ticket index from a SQLite file followed by a message the store wrote
// and announced with the wake event.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "core/hv_service_config.h"
#include "db/hv_support_store.h"
#include "search/hv_feed_host.h"
#include "search/hv_search_indexer.h"
#include "search/hv_search_start.h"
#include "store/hv_indexer_wake.h"
#include "store/hv_store_open.h"
#include "tests/search/hv_search_store_test.h"
#include "tests/support/hv_manual_clock.h"
#include "tests/support/hv_mariadb_server.h"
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

class IndexerReports : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitSearchService(&service);
        hvtest::SinkLines::Start();
    }
    void TearDown() override
    {
        SetLogSink(nullptr);
        DestroySearchService(&service);
    }
    hvtest::SearchDataFolder data;  // where a missed write's rebuild request would go
    SearchService service;
    IndexerWorkerState w;
};

TEST_F(IndexerReports, ReadFailuresReportFirstSecondAndSixtiethThenWorkingAgain)
{
    hvtest::StdoutCapture out;
    TicketFeedReport failed;
    failed.readFailed = 1;
    failed.errorText = "server has gone away";
    for (int attempt = 1; attempt <= 61; attempt++) CountIndexerFailures(failed, &w);
    CountIndexerFailures(TicketFeedReport(), &w);
    const std::string could = "Search: the ticket indexer could not read the database (it keeps trying; ";
    EXPECT_EQ(out.LinesWith("could not read the database"),
              (std::vector<std::string>{could + "1 failed attempt(s) in a row): server has gone away",
                                        could + "2 failed attempt(s) in a row): server has gone away",
                                        could + "60 failed attempt(s) in a row): server has gone away"}));
    EXPECT_EQ(2, hvtest::SinkLines::Count("could not read the database"));
    EXPECT_EQ(1u, out.LinesWith("Search: the ticket indexer is working again after 61 failed attempt(s)").size());
    EXPECT_EQ(1, hvtest::SinkLines::Count("working again after 61"));

    // A run of one attempt stays on standard output.
    CountIndexerFailures(failed, &w);
    CountIndexerFailures(TicketFeedReport(), &w);
    EXPECT_EQ(1u, out.LinesWith("working again after 1 failed").size());
    EXPECT_EQ(0, hvtest::SinkLines::Count("working again after 1 failed"));
}

TEST_F(IndexerReports, WriteFailuresBackOffDoublingToFiveMinutes)
{
    hvtest::ManualClock clock;
    hvtest::StdoutCapture out;
    service.indexer.stopEvent = CreateThreadEvent(1, 0);
    TicketFeedReport failed;
    failed.writeFailed = 1;
    failed.failedFrom = 11;
    failed.failedTo = 19;
    failed.errorText = "disk full";
    for (uint64_t expected : {60000ull, 120000ull, 240000ull, 300000ull, 300000ull}) {
        uint64_t start = clock.Ms();
        int result = -1;
        std::thread worker([&] { result = ReportIndexerBatch(&service, failed, 1, &w); });
        ASSERT_TRUE(clock.WaitForWaiterAt(start + expected)) << expected;
        clock.Advance(expected);
        worker.join();
        EXPECT_EQ(kBatchNextPassNow, result);
        EXPECT_EQ(expected, w.backoff);
    }
    EXPECT_EQ(5u, out.LinesWith("Search: indexing messages 11-19 failed: disk full").size());
    EXPECT_EQ(5, hvtest::SinkLines::Count("Search: indexing messages 11-19 failed: disk full"));
    w.backoff = 0;  // what a batch without a write failure leaves
    std::thread worker([&] { ReportIndexerBatch(&service, failed, 1, &w); });
    EXPECT_TRUE(clock.WaitForWaiterAt(clock.Ms() + 60000));
    SetThreadEvent(service.indexer.stopEvent);  // a stop ends the pause
    worker.join();
    CloseThreadEvent(service.indexer.stopEvent);
    service.indexer.stopEvent = nullptr;
}

TEST_F(IndexerReports, StopLinesBuiltLineAndProgress)
{
    hvtest::ManualClock clock;
    hvtest::StdoutCapture out;
    TicketFeedReport report;
    report.documentsAdded = 40;
    report.stopEndedBatch = 1;
    ReportIndexerStop(report, 0);
    report.stopEndedBatch = 0;
    ReportIndexerStop(report, 0);
    EXPECT_EQ(1u, out.LinesWith("the 40 document(s) added before it were saved").size());
    EXPECT_EQ(1u, out.LinesWith("finished its current batch (40 document(s)) before stopping").size());

    struct Newest : hv_search_start_db {
        int NewestMessageId(uint64_t* id) override
        {
            *id = 2000;
            return 1;
        }
        int MessageIdentity(uint64_t, uint64_t*, uint64_t*) override { return 0; }
    } db;
    service.ticketIndexState.exchange(kSearchIndexBuilding);
    service.ticketFeed.readPosition = 500;
    service.messagesAdded = 480;
    ReportIndexerProgress(&service, &db, &w);  // the build's first pass: no line
    clock.Advance(59999);
    ReportIndexerProgress(&service, &db, &w);
    EXPECT_EQ(0u, out.LinesWith("building the ticket index").size());
    clock.Advance(1);
    ReportIndexerProgress(&service, &db, &w);
    EXPECT_EQ(out.LinesWith("building the ticket index"),
              (std::vector<std::string>{"Search: building the ticket index - 480 message documents so far, about 25% "
                                        "of the messages up to 2000"}));
    EXPECT_EQ(1, hvtest::SinkLines::Count("building the ticket index"));

    TicketFeedReport built;
    built.built = 1;
    built.caughtUp = 1;
    built.documentsAdded = 20;
    EXPECT_EQ(kBatchGoOn, ReportIndexerBatch(&service, built, 0, &w));
    EXPECT_EQ(kSearchIndexReady, service.ticketIndexState.load());
    EXPECT_EQ(1u, out.LinesWith("Search: built ticket index with 500 message documents").size());
}

// The lines of a pass's report, where each goes, and what the indexer does
// next; one case per report field.
TEST_F(IndexerReports, BatchReportLinesTable)
{
    struct Case {
        const char* name;
        void (*arrange)(TicketFeedReport* r);
        int caughtUpBefore;
        const char* line;  // what standard output shows
        bool toLog;
        int result;
    } cases[] = {
        {"skipped",
         [](TicketFeedReport* r) {
             r->skipped = {{6, 5}};
         },
         1,
         "AUDIT search index: message 6 could not be read 5 times in a row - skipped; it is not searchable until the "
         "index is rebuilt",
         true, kBatchGoOn},
        {"refused", [](TicketFeedReport* r) { r->documentsFailed = 3; }, 1,
         "Search: 3 message document(s) could not be indexed and were skipped", false, kBatchGoOn},
        {"late", [](TicketFeedReport* r) { r->lateDocumentsAdded = 2; }, 1,
         "Search: the ticket indexer added 2 message document(s) that were saved late", false, kBatchGoOn},
        {"record",
         [](TicketFeedReport* r) {
             r->markWriteFailed = 1;
             r->markWriteError = "disk full";
         },
         1,
         "Search: the ticket index progress record could not be written (harmless - the next start checks again from "
         "the older record): disk full",
         false, kBatchGoOn},
        {"recheck none", [](TicketFeedReport* r) { r->recheckOutcome = kStartCheckNone; }, 1,
         "Search: the ticket index was checked against the database after the failed read at start: NONE", false,
         kBatchGoOn},
        {"recheck catch-up", [](TicketFeedReport* r) { r->recheckOutcome = kStartCheckCatchup; }, 1,
         "after the failed read at start: CATCHUP", false, kBatchGoOn},
        {"recheck adopt", [](TicketFeedReport* r) { r->recheckOutcome = kStartCheckAdopt; }, 1,
         "after the failed read at start: ADOPT", false, kBatchGoOn},
        {"recheck skip", [](TicketFeedReport* r) { r->recheckOutcome = kStartCheckSkip; }, 1,
         "after the failed read at start: SKIPCHECK", false, kBatchGoOn},
        {"recheck unknown", [](TicketFeedReport* r) { r->recheckOutcome = 7; }, 1, "after the failed read at start: ?",
         false, kBatchGoOn},
        {"caught up",
         [](TicketFeedReport* r) {
             r->caughtUp = 1;
             r->documentsAdded = 4;
         },
         0, "Search: the ticket index caught up with 11 message(s) written while it was not running", true, kBatchGoOn},
        {"recreated",
         [](TicketFeedReport* r) {
             r->recheckOutcome = kStartCheckRebuildBehind;
             r->recheckTop = 90;
             r->recheckNewest = 80;
             r->recreated = 1;
         },
         1,
         "Search: the ticket index is being built from the database in the background - agent search is available "
         "when it finishes",
         true, kBatchGoOn},
        {"damaged, recreated",
         [](TicketFeedReport* r) {
             r->damageRecreate = 1;
             r->recreated = 1;
         },
         1,
         "Search: the ticket index is being built from the database in the background - agent search is available "
         "when it finishes",
         true, kBatchGoOn},
        {"damaged, not recreated",
         [](TicketFeedReport* r) {
             r->damageRecreate = 1;
             r->recreateFailed = 1;
             r->errorText = "found damaged again";
         },
         1, "Search: the ticket index could not be recreated: found damaged again", false, kBatchNextPassNow},
        {"not recreated",
         [](TicketFeedReport* r) {
             r->recheckOutcome = kStartCheckRebuildIdentity;
             r->recheckDifferingId = 12;
             r->errorText = "no space";
             r->skipped = {{6, 5}};  // not reported: the report is dropped
         },
         1, "Search: the ticket index could not be recreated: no space", false, kBatchNextPassNow},
    };
    for (const Case& c : cases) {
        hvtest::StdoutCapture out;
        hvtest::SinkLines::Start();
        service.ticketIndexState.exchange(kSearchIndexReady);
        service.CatchingUp = 1;
        service.messagesAdded = 7;
        TicketFeedReport report;
        c.arrange(&report);
        EXPECT_EQ(c.result, ReportIndexerBatch(&service, report, c.caughtUpBefore, &w)) << c.name;
        EXPECT_EQ(1u, out.LinesWith(c.line).size()) << c.name << "\n" << out.Text();
        EXPECT_EQ(c.toLog ? 1 : 0, hvtest::SinkLines::Count(c.line)) << c.name;
        EXPECT_EQ(strcmp(c.name, "skipped") == 0 ? 1u : 0u, out.LinesWith("AUDIT").size()) << c.name;
        if (strcmp(c.name, "recreated") == 0 || strcmp(c.name, "damaged, recreated") == 0) {
            // Only a mismatch has its mismatch line.
            EXPECT_EQ(c.name[0] == 'r' ? 1 : 0,
                      hvtest::SinkLines::Count("it holds messages up to 90, the database ends at 80"));
            EXPECT_EQ(0, service.CatchingUp);
            EXPECT_EQ(0, service.messagesAdded);
        }
        if (strcmp(c.name, "damaged, not recreated") == 0) {
            EXPECT_EQ(kSearchIndexUnavailable, service.ticketIndexState.load());
            EXPECT_EQ(1u, out.LinesWith("Search: the ticket index missed a write").size()) << out.Text();
        }
    }
    // A failed recreation (the last case) leaves the ticket index unavailable.
    EXPECT_EQ(kSearchIndexUnavailable, service.ticketIndexState.load());

    // The build's count grows only until the feed has caught up.
    service.messagesAdded = 10;
    TicketFeedReport later;
    later.documentsAdded = 3;
    ReportIndexerBatch(&service, later, 1, &w);
    EXPECT_EQ(10, service.messagesAdded);
    ReportIndexerBatch(&service, later, 0, &w);
    EXPECT_EQ(13, service.messagesAdded);
}

TEST_F(IndexerReports, WakeSoonAfterAPassStillMakesTheNextPassDue)
{
    hvtest::ManualClock clock;
    service.indexer.stopEvent = CreateThreadEvent(1, 0);
    hv_search_feedhost host(&service, nullptr);
    uint64_t lastEnd = clock.Ms();
    clock.Advance(100);
    int watch = -1, due = 0, result = -1;
    service.indexerWake.Set();
    std::thread waiter([&] { result = WaitForNextPass(&host, &watch, &due, lastEnd); });
    ASSERT_TRUE(clock.WaitForWaiterAt(clock.Ms() + 200));  // the settle wait after a wake
    clock.Advance(200);
    waiter.join();
    EXPECT_EQ(1, result);
    EXPECT_EQ(1, due);

    // No wake: the wait runs to 5,000 ms after the last pass.
    due = 0;
    std::thread idle([&] { result = WaitForNextPass(&host, &watch, &due, lastEnd); });
    ASSERT_TRUE(clock.WaitForWaiterAt(lastEnd + 5000));
    clock.Advance(lastEnd + 5000 - clock.Ms());
    idle.join();
    EXPECT_EQ(1, result);
    EXPECT_EQ(1, due);

    // A stop ends the wait with 0.
    std::thread stopped([&] { result = WaitForNextPass(&host, &watch, &due, clock.Ms()); });
    SetThreadEvent(service.indexer.stopEvent);
    stopped.join();
    EXPECT_EQ(0, result);
    CloseThreadEvent(service.indexer.stopEvent);
    service.indexer.stopEvent = nullptr;
}

// A folder change makes the ticket pass due once its 5,000 ms spacing has
// passed (not before); a failed wait gives up the watch descriptor instead of
// leaking it. The watch is a pipe here: readable means "changed".
TEST_F(IndexerReports, FolderChangesAndFailedWaitsKeepTheSpacingAndTheDescriptors)
{
    hvtest::ManualClock clock;
    service.indexer.stopEvent = CreateThreadEvent(1, 0);
    hv_search_feedhost host(&service, nullptr);
    struct Case {
        const char* what;
        bool failWait;
        uint64_t sinceLastPass;
        int due;
    } cases[] = {
        {"change 100 ms after a pass", false, 100, 0},
        {"change 5 s after a pass", false, 5000, 1},
        {"failed wait 100 ms after a pass", true, 100, 0},
        {"failed wait 6 s after a pass", true, 6000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int pipeFds[2];
        ASSERT_EQ(0, pipe(pipeFds));
        if (!c.failWait) ASSERT_EQ(1, write(pipeFds[1], "x", 1));
        uint64_t lastEnd = clock.Ms();
        clock.Advance(c.sinceLastPass);
        int watch = pipeFds[0], due = 0, result = -1;
        if (c.failWait) {
            // No descriptor can be had and poll refuses more items than the
            // limit: the wait fails at once.
            struct rlimit saved;
            ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
            struct rlimit tight = saved;
            tight.rlim_cur = 1;
            ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
            result = WaitForNextPass(&host, &watch, &due, lastEnd);
            ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
        } else {
            result = WaitForNextPass(&host, &watch, &due, lastEnd);
        }
        EXPECT_EQ(1, result);
        EXPECT_EQ(c.due, due);
        // Either way the pipe's read end was closed: noted and re-armed (no
        // knowledge folder here, so no new watch), or given up.
        EXPECT_EQ(-1, watch);
        errno = 0;
        EXPECT_EQ(-1, fcntl(pipeFds[0], F_GETFD));
        EXPECT_EQ(EBADF, errno);
        close(pipeFds[1]);
    }
    CloseThreadEvent(service.indexer.stopEvent);
    service.indexer.stopEvent = nullptr;
}

class SearchIndexerRun : public hvtest::SearchStoreTest<hvtest::SqliteBackend> {
protected:
    // The service over the fixture's store and the indexer with its own
    // connection to the same file.
    void StartIndexing()
    {
        InitSearchService(&service);
        Store()->searchService = &service;
        Store()->indexerWakeEvent = &service.indexerWake;
        ASSERT_EQ(0, StartSearchService(&service, Store()));
        config.Init();
        config.dbtype = 1;
        config.dbpath.Assign(Db().Path().data(), (int32_t)Db().Path().size());
        ASSERT_EQ(0, StartSearchIndexer(&service, &config));
    }
    void StopIndexing()
    {
        ShutdownSearchIndexes(&service, Store());
        Store()->searchService = nullptr;
        Store()->indexerWakeEvent = nullptr;
        DestroySearchService(&service);
        config.Release();
    }
    // How many documents the index holds for each message id.
    std::map<uint64_t, size_t> DocumentsPerMessage(uint64_t last, uint32_t* total)
    {
        std::map<uint64_t, size_t> found;
        SearchIndexReader reader;
        SearchEngineError error;
        std::string index = SearchIndexFolderPath(HV_TICKET_INDEX_FOLDER);
        EXPECT_EQ(0, reader.Open(index.c_str(), kTicketForwardFields, &error)) << error.text;
        *total = reader.DocumentCount();
        for (uint64_t mid = 1; mid <= last; mid++) {
            std::vector<uint32_t> docs;
            reader.FindByTerm("docno", TicketDocno(100, mid), &docs, &error);
            found[mid] = docs.size();
        }
        reader.Close();
        return found;
    }
    SearchService service;
    ServiceConfig config;
};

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

// A stop that comes while the build's first batch waits for the index (a
// search holds it): the batch is not written, the lines say so, and the next
// start goes on with the build to one document per message.
TEST_F(SearchIndexerRun, StopDuringTheBuildKeepsNothingHalfWrittenAndTheNextStartGoesOn)
{
    hvtest::StdoutCapture out;
    AddTicket(5, "HV-5", "Printer jam", 2);
    for (uint64_t mid = 1; mid <= 30; mid++) AddMessage(mid, 5, 100 + mid, "paper");
    hvtest::SinkLines::Start();
    {
        SearchService first;
        InitSearchService(&first);
        Store()->searchService = &first;
        ASSERT_EQ(0, StartSearchService(&first, Store()));
        ASSERT_EQ(kSearchIndexBuilding, first.ticketIndexState.load());
        ServiceConfig own;
        own.Init();
        own.dbtype = 1;
        own.dbpath.Assign(Db().Path().data(), (int32_t)Db().Path().size());
        first.ticketLock.LockRead();
        ASSERT_EQ(0, StartSearchIndexer(&first, &own));
        ASSERT_TRUE(WaitUntil([&] { return first.ticketLock.Waiting() == 1; }));  // the batch waits to be written
        std::thread stopper([&] { StopSearchIndexer(&first); });
        ASSERT_TRUE(WaitUntil([&] { return first.stopFlag.load() == 1; }));
        first.ticketLock.UnlockRead();
        stopper.join();
        EXPECT_EQ(kSearchIndexBuilding, first.ticketIndexState.load());
        ShutdownSearchIndexes(&first, Store());
        Store()->searchService = nullptr;
        DestroySearchService(&first);
        own.Release();
    }
    for (const char* line :
         {"Search: stopping the background indexer while the ticket index is still being built - it stops after its "
          "current database read; nothing half-written is kept and the next start continues the build",
          "Search: the stop ended the indexer's current batch before it was written - its messages are read again at "
          "the next start",
          " ms after the stop request - the ticket index build is continued at the next start"}) {
        EXPECT_EQ(1u, out.LinesWith(line).size()) << line << "\n" << out.Text();
        EXPECT_EQ(1, hvtest::SinkLines::Count(line)) << line;
    }
    uint32_t total = 0;
    DocumentsPerMessage(30, &total);
    EXPECT_EQ(0u, total);

    StartIndexing();
    EXPECT_TRUE(WaitUntil([&] {
        return !out.LinesWith("Search: built ticket index with 30 message documents").empty();
    })) << out.Text();
    StopIndexing();
    SetLogSink(nullptr);
    std::map<uint64_t, size_t> documents = DocumentsPerMessage(30, &total);
    EXPECT_EQ(30u, total);
    for (const auto& one : documents) EXPECT_EQ(1u, one.second) << one.first;
}

// A build killed within a batch: its record names the committed mark and,
// ahead of it, the batch it was writing (the scan mark), and part of that
// batch reached the index by Xapian's own flush. The next start goes on from
// the committed mark, writes the batch again without a second document for
// the messages already there, and ends with one document per message: the
// resume that helvnd's kill rounds reach, here under the sanitizers.
TEST_F(SearchIndexerRun, ABuildKilledWithinABatchResumesToOneDocumentPerMessage)
{
    hvtest::StdoutCapture out;
    AddTicket(5, "HV-5", "Printer jam", 2);
    for (uint64_t mid = 1; mid <= 30; mid++) AddMessage(mid, 5, 100 + mid, "paper");
    std::string index = SearchIndexFolderPath(HV_TICKET_INDEX_FOLDER);
    hvtest::BuildTicketIndex(index, 10, 5, 110, [](SearchIndexEnvironment* env) {
        for (uint64_t mid = 1; mid <= 14; mid++) hvtest::AddMessageDoc(env, mid, 5, "paper");
    });
    TicketIndexMark mark;
    ASSERT_EQ(2, ReadTicketIndexMark(index.c_str(), &mark));
    mark.built = 0;
    mark.scan = 20;
    mark.scanqid = 5;
    mark.scanadddate = 120;
    std::string why;
    ASSERT_TRUE(WriteTicketIndexMark(index.c_str(), mark, &why)) << why;

    StartIndexing();
    EXPECT_TRUE(WaitUntil(
        [&] { return ReadTicketIndexMark(index.c_str(), &mark) == 2 && mark.built == 1 && mark.hwm >= 30; }, 300))
        << out.Text();
    StopIndexing();
    EXPECT_TRUE(out.LinesWith("rebuilt").empty()) << out.Text();
    uint32_t total = 0;
    std::map<uint64_t, size_t> documents = DocumentsPerMessage(30, &total);
    EXPECT_EQ(30u, total);
    for (const auto& one : documents) EXPECT_EQ(1u, one.second) << one.first;
}

// The commit cannot put the index's new "iamglass" in place (its temporary
// file's name is taken by a folder), so every batch fails while searches still
// read the index: the indexer backs off 60, 120, 240, then 300 s, recovers
// once the folder is gone, and starts again from 60 s after a good batch.
TEST_F(SearchIndexerRun, CommitFailuresBackOffAndRecoverWithOneDocumentEach)
{
    hvtest::ManualClock clock;
    hvtest::StdoutCapture out;
    AddTicket(5, "HV-5", "Printer jam", 2);
    for (uint64_t mid = 1; mid <= 10; mid++) AddMessage(mid, 5, 100 + mid, "paper");
    hvtest::SinkLines::Start();
    StartIndexing();
    ASSERT_TRUE(WaitUntil([&] { return !out.LinesWith("Search: built ticket index with 10 message").empty(); }))
        << out.Text();
    std::string index = SearchIndexFolderPath(HV_TICKET_INDEX_FOLDER);
    std::string blocker = index + "/v.tmp";
    // Waits out what the worker waits for next: a pass spacing or a back-off.
    auto waitsFor = [&](uint64_t ms) { return clock.WaitForWaiterAt(clock.Ms() + ms); };
    auto wakeAfter = [&](uint64_t from, uint64_t to) {
        for (uint64_t mid = from; mid <= to; mid++) AddMessage(mid, 5, 100 + mid, "toner");
        WakeSearchIndexer(Store());
        ASSERT_TRUE(waitsFor(200));  // the settle wait after a wake
        clock.Advance(200);
    };

    ASSERT_TRUE(waitsFor(5000));
    ASSERT_EQ(0, mkdir(blocker.c_str(), 0700));
    wakeAfter(11, 13);
    const uint64_t pauses[] = {60000, 120000, 240000, 300000, 300000};
    for (size_t i = 0; i < 5; i++) {
        ASSERT_TRUE(waitsFor(pauses[i])) << pauses[i] << "\n" << out.Text();
        if (i == 4) {
            ASSERT_EQ(0, rmdir(blocker.c_str()));  // the pass after this pause succeeds
        }
        clock.Advance(pauses[i]);
    }
    ASSERT_TRUE(waitsFor(5000)) << out.Text();  // the good batch: back to the normal wait
    std::vector<std::string> failed = out.LinesWith("Search: indexing messages 11-13 failed: ");
    ASSERT_EQ(5u, failed.size()) << out.Text();
    EXPECT_NE(std::string::npos, failed[0].find("v.tmp")) << failed[0];  // the engine's own reason
    EXPECT_EQ(5, hvtest::SinkLines::Count("Search: indexing messages 11-13 failed: "));

    // After the good batch the next failure pauses 60 s again.
    ASSERT_EQ(0, mkdir(blocker.c_str(), 0700));
    wakeAfter(14, 14);
    ASSERT_TRUE(waitsFor(60000)) << out.Text();
    EXPECT_EQ(1u, out.LinesWith("Search: indexing messages 14-14 failed: ").size());
    ASSERT_EQ(0, rmdir(blocker.c_str()));
    clock.Advance(60000);
    ASSERT_TRUE(waitsFor(5000)) << out.Text();
    StopIndexing();
    SetLogSink(nullptr);

    uint32_t total = 0;
    std::map<uint64_t, size_t> documents = DocumentsPerMessage(14, &total);
    EXPECT_EQ(14u, total);
    for (const auto& one : documents) EXPECT_EQ(1u, one.second) << one.first;
}

// The database server stopped by PID while the indexer builds the ticket
// index, then started again on the same data and port: the failed reads are
// reported, the indexer goes on by itself, and every message with a ticket,
// those written after the restart too, ends with exactly one document.
TEST(SearchIndexerMariaDb, ServerStoppedAndStartedDuringTheBuild)
{
    if (!hvtest::MariaDbAvailable()) GTEST_SKIP() << "mariadbd absent";
    hvtest::MariaDbServer server;
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    const hvtest::MariaDbSettings& m = server.Settings();
    hvtest::SearchDataFolder data;
    ServiceConfig config;
    config.Init();
    config.dbtype = 2;
    config.dbaddr.Assign(m.host.data(), (int32_t)m.host.size());
    config.dbport = m.port;
    config.dbuser.Assign(m.user.data(), (int32_t)m.user.size());
    config.dbpass.Assign(m.password.data(), (int32_t)m.password.size());
    config.dbname.Assign(m.database.data(), (int32_t)m.database.size());
    SupportStore store;
    store.Open(2);
    ASSERT_EQ(0, ConnectStoreFromConfig(&store, &config));
    ASSERT_EQ(0, store.CreateSchema(nullptr, nullptr));
    ASSERT_EQ(0, store.LoadConfiguration());
    // Messages from..to; every 97th without a ticket, five to a ticket.
    auto seed = [&](int from, int to) {
        std::string range = "seq_" + std::to_string(from) + "_to_" + std::to_string(to);
        std::string out;
        return server.RunAdminSql(
            "USE `" + m.database +
                "`; INSERT INTO helvn_s_message (mid, qid, adddate, msgtype, authorid, firstname, lastname, email, "
                "chtype, chid, langid, subject, format, content, textcontent, attachcount, overflowmid) SELECT seq, "
                "IF(seq % 97 = 0, 0, 1 + seq DIV 5), 1700000000 + seq, 100, 0, 'A', 'B', 'a@b.c', 1, 0, 0, 'S', 1, "
                "'', CONCAT('printer toner message ', seq), 0, 0 FROM " +
                range + ";",
            &out);
    };
    std::string out;
    ASSERT_EQ(0,
              server.RunAdminSql("USE `" + m.database +
                                     "`; DELETE FROM helvn_s_message; DELETE FROM helvn_s_query; INSERT INTO "
                                     "helvn_s_query (qid, qtag, adddate, aid, subject, deptid, priorityid, statusid, "
                                     "escalationlevel, slalotid, sid, prevsid, lastupdated, updatertype, updaterid, "
                                     "updaterfirstname, updaterlastname, updateremail, reopencount, rating, "
                                     "ratingtext, openchtype, openchid, qflags, mergedto) SELECT seq, CONCAT('T', "
                                     "seq), 1, 0, 'Printer', 1, 1, 1, 0, 0, 0, 0, 1, 0, 0, '', '', '', 0, 0, '', "
                                     "1, 0, 0, 0 FROM seq_1_to_2000;",
                                 &out));
    ASSERT_EQ(0, seed(1, 6000));

    hvtest::StdoutCapture stdoutLines;
    hvtest::SinkLines::Start();
    SearchService service;
    InitSearchService(&service);
    store.searchService = &service;
    store.indexerWakeEvent = &service.indexerWake;
    ASSERT_EQ(0, StartSearchService(&service, &store));
    ASSERT_EQ(0, StartSearchIndexer(&service, &config));
    ASSERT_TRUE(WaitUntil([&] { return service.messagesAdded > 0; }));
    bool builtBeforeTheStop = service.ticketIndexState.load() == kSearchIndexReady;
    ASSERT_TRUE(server.StopServer());
    const char* could = "Search: the ticket indexer could not read the database (it keeps trying; 1 failed attempt(s) "
                        "in a row)";
    EXPECT_TRUE(WaitUntil([&] { return !stdoutLines.LinesWith(could).empty(); })) << stdoutLines.Text();
    ASSERT_TRUE(server.StartServer(&error)) << error;
    service.indexerWake.Set();  // as a stored message would: the next pass need not wait its spacing
    EXPECT_TRUE(WaitUntil([&] { return !stdoutLines.LinesWith("working again after").empty(); })) << stdoutLines.Text();
    ASSERT_EQ(0, seed(6001, 6100));
    service.indexerWake.Set();
    std::string index = SearchIndexFolderPath(HV_TICKET_INDEX_FOLDER);
    // Until the progress record says built up to 6100 and every message with a ticket is a document. The
    // record's scan mark is written before its batch, so it alone cannot tell that the batch is in; the index
    // is read under the lock the agents' searches take.
    const uint32_t withTicket = 6100 - 6100 / 97;
    EXPECT_TRUE(WaitUntil(
        [&] {
            TicketIndexMark mark;
            if (ReadTicketIndexMark(index.c_str(), &mark) != 2 || !mark.built || mark.scan < 6100) return false;
            ReadLockHold hold(service.ticketLock);
            SearchIndexReader counter;
            SearchEngineError failed;
            bool all = counter.Open(index.c_str(), kTicketForwardFields, &failed) == 0 &&
                       counter.DocumentCount() == withTicket;
            counter.Close();
            return all;
        },
        300))
        << stdoutLines.Text();
    ShutdownSearchIndexes(&service, &store);
    SetLogSink(nullptr);

    // The second failure in a row and the line that ends the run go to the log too.
    std::vector<std::string> again = stdoutLines.LinesWith("Search: the ticket indexer is working again after ");
    ASSERT_EQ(1u, again.size()) << stdoutLines.Text();
    int attempts = atoi(again[0].c_str() + strlen("Search: the ticket indexer is working again after "));
    EXPECT_EQ(attempts >= 2 ? 1 : 0, hvtest::SinkLines::Count("working again after"));
    EXPECT_EQ(1u, stdoutLines.LinesWith(could).size());
    EXPECT_EQ(1u, stdoutLines.LinesWith("Search: built ticket index with ").size());

    SearchIndexReader reader;
    SearchEngineError engine;
    ASSERT_EQ(0, reader.Open(index.c_str(), kTicketForwardFields, &engine)) << engine.text;
    int wrong = 0;
    for (uint64_t mid = 1; mid <= 6100; mid++) {
        std::vector<uint32_t> docs;
        reader.FindByTerm("docno", TicketDocno(100, mid), &docs, &engine);
        if (docs.size() != (mid % 97 == 0 ? 0u : 1u)) wrong++;
    }
    EXPECT_EQ(withTicket, reader.DocumentCount());
    EXPECT_EQ(0, wrong);
    reader.Close();
    // Whether the stop came before the build ended depends on the machine's
    // speed; the record says which way this run went.
    RecordProperty("builtBeforeTheStop", builtBeforeTheStop ? 1 : 0);
    store.searchService = nullptr;
    store.indexerWakeEvent = nullptr;
    store.Close();
    DestroySearchService(&service);
    config.Release();
}

}  // namespace
