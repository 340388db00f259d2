// The background-worker frame: every worker starts, sweeps and stops on
// request; on real SQLite files and the manual clock, a database that cannot
// be opened or a configuration that cannot be loaded gives the worker's line,
// a 30 s back-off, the restart line and a new worker 5 s later; stops in each
// wait end everything at once; sweeps are an interval apart from end to start.
// On the private MariaDB a worker holds a connection of its own.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/hv_log.h"
#include "core/hv_service_config.h"
#include "db/hv_support_store.h"
#include "search/hv_search_service.h"
#include "store/hv_indexer_wake.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_manual_clock.h"
#include "tests/support/hv_mariadb_schema_db.h"
#include "tests/support/hv_schema_test_db.h"
#include "tests/support/hv_stdout_capture.h"
#include "workers/hv_mail_worker.h"
#include "workers/hv_worker_supervisor.h"

namespace {

using Lines = std::vector<std::string>;

// Polls in real time, up to 4000 times 5 ms, so 20 s, because the manual clock does not move by
// itself. The condition is asked once more for the result, so it must still hold then and must
// have no side effect.
bool WaitUntil(const std::function<bool()>& done)
{
    for (int i = 0; i < 4000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

const char kSlaConnection[] = "SLA handler: could not open its database connection";
const char kSlaConfiguration[] = "SLA handler: could not load configuration tables";
const char kSlaRestart[] = "SLA handler worker exited unexpectedly; restarting";

TEST(WorkerSupervisor, EveryWorkerStartsSweepsAndStops)
{
    struct Case {
        const char* name;
        int (*start)(WorkerSupervisor*);
        void (*stop)(WorkerSupervisor*);
        int32_t interval;
    } cases[] = {
        {"notification", [](WorkerSupervisor* r) { return StartNotifyWorker(r, nullptr); }, StopWorker, 15},
        {"SLA", [](WorkerSupervisor* r) { return StartSlaWorker(r, nullptr); }, StopWorker, 15},
        {"webhook", [](WorkerSupervisor* r) { return StartWebhookWorker(r, nullptr); }, StopWorker, 15},
        {"social", [](WorkerSupervisor* r) { return StartSocialWorker(r, nullptr); }, StopSocialWorker, 30},
        {"agent progress", [](WorkerSupervisor* r) { return StartAgentProgressWorker(r, nullptr); }, StopWorker, 30},
        {"mail", [](WorkerSupervisor* r) { return StartMailWorker(r, nullptr, nullptr); }, StopMailWorker, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerSupervisor record;
        ASSERT_EQ(0, c.start(&record));
        EXPECT_EQ(c.interval, record.intervalSeconds);
        // This test has no manual clock: sweep and stop run in real time, and a stop that did not
        // wake the worker would wait out its interval of up to 60 s.
        ASSERT_TRUE(WaitUntil([&] { return record.sweeps.load() >= 1; }));
        EXPECT_EQ(0, IsWorkerStopRequested(&record));
        c.stop(&record);  // the worker sleeps its interval: the stop must end that wait
        EXPECT_EQ(0, record.supervisorRunning);
        EXPECT_EQ(nullptr, record.stopEvent);
        EXPECT_EQ(1u, record.workerStarts.load());
        EXPECT_EQ(0u, record.unexpectedEnds.load());
        c.stop(&record);  // stopping again is harmless
    }
}

// None of these records has a stop event yet, and each stop, as well as a bare request, must cope
// with that. InitAgentProgressWorker sets the interval without making the event.
TEST(WorkerSupervisor, StopOnNeverStartedRecordsIsHarmless)
{
    WorkerSupervisor a, b, c;
    StopWorker(&a);
    StopSocialWorker(&b);
    DestroyMailWorker(&c);
    RequestWorkerStop(&a);
    InitAgentProgressWorker(&a);
    EXPECT_EQ(30, a.intervalSeconds);
    EXPECT_EQ(nullptr, a.stopEvent);
}

TEST(WorkerSupervisor, SocialAbortFlagFollowsStopAndStart)
{
    WorkerSupervisor record;
    ASSERT_EQ(0, StartSocialWorker(&record, nullptr));
    EXPECT_EQ(0, SocialAbortRequested());
    // The social abort flag is read without a record: it is shared by the process and stands
    // beside the record's own stop request, and this call must raise both.
    RequestSocialWorkerStop(&record);
    EXPECT_EQ(1, SocialAbortRequested());
    EXPECT_EQ(1, IsWorkerStopRequested(&record));
    EXPECT_EQ(1, MailWorkerStopRequested(&record));
    StopSocialWorker(&record);
    WorkerSupervisor again;
    // Starting must clear the flag; left at 1 from the first worker it would tell the new one to
    // abort at once.
    ASSERT_EQ(0, StartSocialWorker(&again, nullptr));
    EXPECT_EQ(0, SocialAbortRequested());
    StopSocialWorker(&again);
}

// The frame on the manual clock; standard output is caught for the lines.
class WorkerFrame : public ::testing::Test {
protected:
    // dbtype 1 selects SQLite, and the MariaDB fixture below sets 2. The workers get a pointer to
    // config, so a test must stop them before it ends and TearDown releases the strings.
    void SetUp() override
    {
        config.Init();
        config.dbtype = 1;
    }
    void TearDown() override { config.Release(); }
    void UseFile(const std::string& path) { config.dbpath.Assign(path.data(), static_cast<int32_t>(path.size())); }

    hvtest::ManualClock clock;
    hvtest::StdoutCapture out;
    ServiceConfig config;
};

TEST_F(WorkerFrame, UnopenableDatabaseBacksOffThirtySecondsThenRestartsFiveSecondsLater)
{
    hvtest::DbuTestFolder folder;
    // The folder is not made, so SQLite cannot create the file and the open fails.
    UseFile(folder.File("missing-folder/helvn.db"));
    const uint64_t t0 = clock.Ms();
    WorkerSupervisor record;
    ASSERT_EQ(0, StartSlaWorker(&record, &config));

    // WaitForWaiterAt returns once a thread sleeps until that very time. This checks the length of
    // the wait and also shows that the worker has already printed its line, so the text can be
    // read now. Advancing without it could move the clock before the wait has begun.
    ASSERT_TRUE(clock.WaitForWaiterAt(t0 + 30000));  // the worker's back-off
    EXPECT_EQ(out.Text(), std::string(kSlaConnection) + "\n");
    clock.Advance(30000);
    // The supervisor's 5 s run from the end of the worker, 30 s after the start, hence 35 s; the
    // second back-off then ends at 35 plus 30.
    ASSERT_TRUE(clock.WaitForWaiterAt(t0 + 35000));  // the supervisor's pause
    EXPECT_EQ(out.Text(), std::string(kSlaConnection) + "\n" + kSlaRestart + "\n");
    clock.Advance(5000);
    ASSERT_TRUE(clock.WaitForWaiterAt(t0 + 65000));  // the second worker's back-off
    EXPECT_EQ(out.LinesWith("SLA"), (Lines{kSlaConnection, kSlaRestart, kSlaConnection}));

    StopWorker(&record);  // cuts the second back-off short, no restart line
    EXPECT_EQ(2u, record.workerStarts.load());
    EXPECT_EQ(1u, record.unexpectedEnds.load());
    EXPECT_EQ(out.LinesWith("SLA"), (Lines{kSlaConnection, kSlaRestart, kSlaConnection}));
    EXPECT_EQ(clock.Ms(), t0 + 35000);
}

TEST_F(WorkerFrame, StopDuringTheDatabaseBackOffEndsWorkerAndSupervisorAtOnce)
{
    hvtest::DbuTestFolder folder;
    UseFile(folder.File("missing-folder/helvn.db"));
    const uint64_t t0 = clock.Ms();
    WorkerSupervisor record;
    ASSERT_EQ(0, StartSlaWorker(&record, &config));
    ASSERT_TRUE(clock.WaitForWaiterAt(t0 + 30000));
    StopWorker(&record);  // the clock never moves: an unwoken wait would hang here
    EXPECT_EQ(out.LinesWith("SLA"), (Lines{kSlaConnection}));
    EXPECT_EQ(1u, record.workerStarts.load());
    EXPECT_EQ(0u, record.unexpectedEnds.load());
}

TEST_F(WorkerFrame, DroppedConfigurationTableGivesItsLineAndRestartWhileTheWebhookWorkerSweeps)
{
    hvtest::SchemaTestDb db;
    ASSERT_TRUE(db.Ok());
    ASSERT_EQ(0, db.Store()->CreateSchema(nullptr, nullptr));
    // The database still opens but one configuration table is missing, so the worker fails after
    // its connection succeeded; the 30 s back-off is the same.
    ASSERT_TRUE(db.Exec("DROP TABLE helvn_s_branding"));
    UseFile(db.Path());
    const uint64_t t0 = clock.Ms();

    WorkerSupervisor sla, webhook;
    ASSERT_EQ(0, StartSlaWorker(&sla, &config));
    ASSERT_TRUE(clock.WaitForWaiterAt(t0 + 30000));
    EXPECT_EQ(out.LinesWith("SLA"), (Lines{kSlaConfiguration}));
    EXPECT_EQ(0u, sla.sweeps.load());

    ASSERT_EQ(0, StartWebhookWorker(&webhook, &config));  // loads no tables: it sweeps
    ASSERT_TRUE(WaitUntil([&] { return webhook.sweeps.load() == 1; }));
    // The webhook worker must be asleep before the clock jumps; otherwise its wait would be
    // counted from after the jump and the second sweep would not come.
    ASSERT_TRUE(clock.WaitForWaiterAt(t0 + 15000));

    clock.Advance(30000);  // the SLA back-off ends; the webhook worker sweeps again meanwhile
    ASSERT_TRUE(clock.WaitForWaiterAt(t0 + 35000));
    EXPECT_EQ(out.LinesWith("SLA"), (Lines{kSlaConfiguration, kSlaRestart}));
    ASSERT_TRUE(WaitUntil([&] { return webhook.sweeps.load() >= 2; }));
    StopWorker(&sla);
    StopWorker(&webhook);
    EXPECT_TRUE(out.LinesWith("Webhook").empty());
    EXPECT_EQ(0u, webhook.unexpectedEnds.load());
}

// Messages the mail and social workers store wake the search indexer: their
// own stores carry the service's wake event.
TEST_F(WorkerFrame, MailAndSocialWorkerStoresWakeTheSearchIndexer)
{
    hvtest::SchemaTestDb db;
    ASSERT_TRUE(db.Ok());
    ASSERT_EQ(0, db.Store()->CreateSchema(nullptr, nullptr));
    UseFile(db.Path());
    hvtest::DbuTestFolder data;
    std::string folder = data.File("data");  // the mail journal's
    mkdir(folder.c_str(), 0700);
    setenv("HELVN_APPDATA", folder.c_str(), 1);
    struct Case {
        const char* name;
        int (*start)(WorkerSupervisor*, ServiceConfig*, SearchService*);
        void (*stop)(WorkerSupervisor*);
        int32_t interval;
    } cases[] = {
        {"mail", StartMailWorker, StopMailWorker, 60},
        {"social", StartSocialWorker, StopSocialWorker, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SearchService search;
        InitSearchService(&search);
        WorkerSupervisor record;
        ASSERT_EQ(0, c.start(&record, &config, &search));
        ASSERT_TRUE(WaitUntil([&] { return record.sweeps.load() >= 1; }));
        // Between sweeps the worker's store stays open.
        ASSERT_TRUE(clock.WaitForWaiterAt(clock.Ms() + c.interval * 1000));
        // The worker is asleep now, so its store can be used from this thread. The first TakeIfSet
        // shows that the sweep left no wake behind, so the one after the call can only come from
        // this store.
        EXPECT_FALSE(search.indexerWake.TakeIfSet());
        WakeSearchIndexer(record.store);
        EXPECT_TRUE(search.indexerWake.TakeIfSet());
        // The worker goes first: its store still refers to the wake event inside search.
        c.stop(&record);
        DestroySearchService(&search);
    }
    unsetenv("HELVN_APPDATA");
}

int g_endSweeps = 0;  // sweeps that end their thread before the others go on
std::vector<uint64_t> g_sweepStarts, g_sweepEnds;
hvtest::ManualClock* g_clock = nullptr;
uint64_t g_sweepAdvanceMs = 0;

// Serves as the worker's sweep; it gets no data of its own, so settings and results are globals.
// Advancing the clock between the two readings makes the sweep last g_sweepAdvanceMs. Returning 1
// ends the worker's thread, which counts as an unexpected end, and 0 lets it sleep its interval.
int RecordingSweep(WorkerSupervisor*)
{
    g_sweepStarts.push_back(MillisecondClock());
    if (g_sweepAdvanceMs) g_clock->Advance(g_sweepAdvanceMs);
    g_sweepEnds.push_back(MillisecondClock());
    if (g_endSweeps > 0) {
        g_endSweeps--;
        return 1;
    }
    return 0;
}

class SweepTiming : public WorkerFrame {
protected:
    // The globals outlive each test, so they are set back before the next one; g_clock points at
    // this fixture's clock and must not be used after it.
    void SetUp() override
    {
        WorkerFrame::SetUp();
        g_clock = &clock;
        g_endSweeps = 0;
        g_sweepAdvanceMs = 0;
        g_sweepStarts.clear();
        g_sweepEnds.clear();
    }
};

TEST_F(SweepTiming, NextSweepStartsTheIntervalAfterTheLastOneEnded)
{
    g_sweepAdvanceMs = 10000;  // a sweep that takes 10 s
    WorkerSupervisor record;
    ASSERT_EQ(0, StartSupervisedWorker(&record, "test", nullptr, 15, RecordingSweep, &kSlaWorkerLines));
    ASSERT_TRUE(WaitUntil([&] { return record.sweeps.load() == 1; }));
    const uint64_t end1 = g_sweepEnds[0];
    // A sweep that starts at 0 s ends at 10 s, so the next is due at 25 s; an interval counted
    // from the start would give 15 s.
    ASSERT_TRUE(clock.WaitForWaiterAt(end1 + 15000));
    clock.Advance(15000);
    ASSERT_TRUE(WaitUntil([&] { return record.sweeps.load() == 2; }));
    EXPECT_EQ(g_sweepStarts[1], end1 + 15000);
    StopWorker(&record);
    EXPECT_TRUE(out.Text().empty());
}

TEST_F(SweepTiming, SweepEndingItsThreadGivesTheRestartLineAndANewWorkerFiveSecondsLater)
{
    g_endSweeps = 1;
    const uint64_t t0 = clock.Ms();
    WorkerSupervisor record;
    ASSERT_EQ(0, StartSupervisedWorker(&record, "test", nullptr, 15, RecordingSweep, &kSlaWorkerLines));
    // A sweep that ends its thread brings no 30 s back-off, only the supervisor's 5 s pause, so
    // the second sweep starts 5 s after the first.
    ASSERT_TRUE(clock.WaitForWaiterAt(t0 + 5000));
    EXPECT_EQ(out.LinesWith("SLA"), (Lines{kSlaRestart}));
    EXPECT_EQ(1u, record.workerStarts.load());
    clock.Advance(5000);
    ASSERT_TRUE(WaitUntil([&] { return record.sweeps.load() == 2; }));
    EXPECT_EQ(g_sweepStarts[1], t0 + 5000);
    StopWorker(&record);
    EXPECT_EQ(2u, record.workerStarts.load());
    EXPECT_EQ(1u, record.unexpectedEnds.load());
    EXPECT_EQ(out.LinesWith("SLA"), (Lines{kSlaRestart}));
}

TEST_F(SweepTiming, StopDuringTheRestartPauseMakesNoFurtherWorker)
{
    g_endSweeps = 1;
    const uint64_t t0 = clock.Ms();
    WorkerSupervisor record;
    ASSERT_EQ(0, StartSupervisedWorker(&record, "test", nullptr, 15, RecordingSweep, &kSlaWorkerLines));
    ASSERT_TRUE(clock.WaitForWaiterAt(t0 + 5000));
    // There is no worker to end at this point; the stop must wake the supervisor itself, which
    // then makes no second worker.
    StopWorker(&record);
    EXPECT_EQ(1u, record.workerStarts.load());
    EXPECT_EQ(1u, record.unexpectedEnds.load());
}

std::vector<std::string> g_sinkLines;
// Runs on whichever thread logs. The tests read g_sinkLines when those threads are asleep or
// stopped, so it has no lock.
int CollectSinkLine(const char* text)
{
    g_sinkLines.push_back(text);
    return 0;
}

TEST_F(SweepTiming, LinesReachTheLogSinkAsEachWorkerSays)
{
    g_sinkLines.clear();
    SetLogSink(CollectSinkLine);
    // Every mail worker line also goes to the log.
    {
        hvtest::DbuTestFolder folder;
        UseFile(folder.File("missing-folder/helvn.db"));
        const uint64_t t0 = clock.Ms();
        WorkerSupervisor mail;
        ASSERT_EQ(0, StartMailWorker(&mail, &config, nullptr));
        ASSERT_TRUE(clock.WaitForWaiterAt(t0 + 30000));
        clock.Advance(30000);
        ASSERT_TRUE(clock.WaitForWaiterAt(t0 + 35000));
        StopMailWorker(&mail);
        const Lines mailLines = {"Mail handler: could not open its database connection",
                                 "Mail handler worker exited unexpectedly; restarting"};
        EXPECT_EQ(out.LinesWith("Mail handler"), mailLines);
        EXPECT_EQ(g_sinkLines, mailLines);
    }
    // A restart line limited to one log line per ten minutes: ten deaths within
    // a minute give ten lines on standard output and one in the log.
    g_sinkLines.clear();
    const WorkerLines limited = {"Search indexer worker exited unexpectedly; restarting",
                                 "Search indexer: could not open its database connection", nullptr,
                                 kWorkerRestartLogLimited};
    g_endSweeps = 1000;
    WorkerSupervisor record;
    ASSERT_EQ(0, StartSupervisedWorker(&record, "indexer", nullptr, 5, RecordingSweep, &limited));
    for (int death = 1; death <= 10; death++) {
        ASSERT_TRUE(WaitUntil([&] { return record.unexpectedEnds.load() == (uint32_t)death; }));
        ASSERT_TRUE(clock.WaitForWaiterAt(clock.Ms() + 5000));
        clock.Advance(5000);
    }
    // The tenth advance starts an eleventh worker, which dies 50 s after the first: eleven lines
    // on standard output, but still only the first death in the log.
    ASSERT_TRUE(WaitUntil([&] { return record.unexpectedEnds.load() == 11; }));
    ASSERT_TRUE(clock.WaitForWaiterAt(clock.Ms() + 5000));
    EXPECT_EQ(11u, out.LinesWith("Search indexer").size());
    EXPECT_EQ(1u, g_sinkLines.size());
    // The jump from 50 s to 600 s lands exactly on the limit: the twelfth death falls ten minutes
    // after the first and is logged again.
    clock.Advance(600000 - 50000);  // ten minutes after the first logged line
    ASSERT_TRUE(WaitUntil([&] { return record.unexpectedEnds.load() == 12; }));
    StopWorker(&record);
    EXPECT_EQ(12u, out.LinesWith("Search indexer").size());
    EXPECT_EQ(2u, g_sinkLines.size());
    // Without this, later tests would still log into g_sinkLines.
    SetLogSink(nullptr);
}

std::atomic<int> g_createCalls{0};
std::atomic<int> g_createFailuresLeft{0};
// Takes the place of pthread_create through record.createThread and, like it, returns the error
// instead of setting errno. The count drops by one per failure: 2 gives two failures, while -1
// moves away from 0 and so keeps failing.
int FailingCreate(pthread_t* t, void* (*entry)(void*), void* arg)
{
    g_createCalls.fetch_add(1);
    if (g_createFailuresLeft.load() != 0) {
        g_createFailuresLeft.fetch_sub(1);
        return EAGAIN;
    }
    return pthread_create(t, nullptr, entry, arg);
}

TEST_F(WorkerFrame, FailedThreadCreationIsRetriedEveryThreeSecondsWithoutALine)
{
    const uint64_t t0 = clock.Ms();
    g_createFailuresLeft = 2;
    WorkerSupervisor record;
    record.createThread = FailingCreate;
    // The start returns 0 although the first creation fails; the retries are left to the
    // supervisor. The tries fall at 0, 3 and 6 s, and the third succeeds. With a null sweep
    // function the worker still counts its sweeps.
    ASSERT_EQ(0, StartSupervisedWorker(&record, "test", nullptr, 15, nullptr, &kSlaWorkerLines));
    ASSERT_TRUE(clock.WaitForWaiterAt(t0 + 3000));
    clock.Advance(3000);
    ASSERT_TRUE(clock.WaitForWaiterAt(t0 + 6000));
    EXPECT_EQ(0u, record.workerStarts.load());
    clock.Advance(3000);
    ASSERT_TRUE(WaitUntil([&] { return record.sweeps.load() == 1; }));
    StopWorker(&record);
    EXPECT_EQ(2u, record.createFailures.load());
    EXPECT_EQ(1u, record.workerStarts.load());
    EXPECT_TRUE(out.Text().empty());

    // A stop during the 3 s retry: no worker at all.
    g_createFailuresLeft = -1;  // every creation fails
    WorkerSupervisor never;
    never.createThread = FailingCreate;
    const uint64_t t1 = clock.Ms();
    ASSERT_EQ(0, StartSupervisedWorker(&never, "test", nullptr, 15, nullptr, &kSlaWorkerLines));
    ASSERT_TRUE(clock.WaitForWaiterAt(t1 + 3000));
    StopWorker(&never);
    EXPECT_EQ(0u, never.workerStarts.load());
    // A single failure shows that the stop cut the wait before a second try.
    EXPECT_EQ(1u, never.createFailures.load());
}

// A creator that takes its time, as one on a loaded machine may.
int SlowCreate(pthread_t* t, void* (*entry)(void*), void* arg)
{
    // Delays the creation in real time, so a start that returned too early would be caught with
    // workerStarts still at 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return pthread_create(t, nullptr, entry, arg);
}

// The service logs a worker as started when its start returns, and the flood
// tests count the service's threads from then on.
TEST(WorkerSupervisor, StartReturnsOnceTheWorkersThreadExists)
{
    WorkerSupervisor record;
    record.createThread = SlowCreate;
    ASSERT_EQ(0, StartSupervisedWorker(&record, "test", nullptr, 15, nullptr));
    EXPECT_EQ(1u, record.workerStarts.load());
    StopWorker(&record);
    EXPECT_EQ(1u, record.workerStarts.load());
}

// ---- the private MariaDB ----

class WorkerFrameMariaDb : public WorkerFrame {
protected:
    // The port is apart from the settings so that a test can aim the same credentials at a closed
    // port. A second call changes config in place, so no worker may be running on it then.
    void UseServer(const hvtest::MariaDbSettings& s, unsigned port)
    {
        config.dbtype = 2;
        config.dbaddr.Assign(s.host.data(), (int32_t)s.host.size());
        config.dbport = port;
        config.dbuser.Assign(s.user.data(), (int32_t)s.user.size());
        config.dbpass.Assign(s.password.data(), (int32_t)s.password.size());
        config.dbname.Assign(s.database.data(), (int32_t)s.database.size());
    }
    // Counts the server's sessions under the test's user, the test's own store included, so
    // callers compare it with an earlier count.
    static int Connections(const hvtest::MariaDbSettings& s)
    {
        std::string rows;
        hvtest::SharedMariaDbAdminSql(
            "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '" + s.user + "'", &rows);
        return atoi(rows.c_str());
    }
    // The sessions of the test's own user only: the server may serve other
    // test programs too.
    static int WaitingForTableLock(const hvtest::MariaDbSettings& s)
    {
        std::string rows;
        hvtest::SharedMariaDbAdminSql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '" + s.user +
                                          "' AND STATE LIKE 'Waiting for table%'",
                                      &rows);
        return atoi(rows.c_str());
    }
};

TEST_F(WorkerFrameMariaDb, RunningWorkerHasItsOwnConnectionAndAClosedPortGivesTheConnectionLine)
{
    hvtest::MariaDbSchemaTestDb db;
    if (!db.Settings()) GTEST_SKIP() << db.Error();
    ASSERT_TRUE(db.Ok()) << db.Error();
    ASSERT_EQ(0, db.Store()->CreateSchema(nullptr, nullptr));
    const int before = Connections(*db.Settings());

    UseServer(*db.Settings(), db.Settings()->port);
    WorkerSupervisor sla;
    ASSERT_EQ(0, StartSlaWorker(&sla, &config));
    ASSERT_TRUE(WaitUntil([&] { return sla.sweeps.load() == 1; }));
    // The worker sleeps on a clock that stands still and keeps its store open between sweeps, so
    // the count stays at the test's own sessions plus one.
    EXPECT_EQ(before + 1, Connections(*db.Settings()));
    StopWorker(&sla);
    // Polled because the server may drop a closed session from its list slightly later.
    EXPECT_TRUE(WaitUntil([&] { return Connections(*db.Settings()) == before; }));
    EXPECT_TRUE(out.LinesWith("SLA").empty());

    UseServer(*db.Settings(), (unsigned)hvtest::FreeLoopbackPort());  // nothing listens there
    const uint64_t t0 = clock.Ms();
    WorkerSupervisor closed;
    ASSERT_EQ(0, StartSlaWorker(&closed, &config));
    ASSERT_TRUE(clock.WaitForWaiterAt(t0 + 30000));
    StopWorker(&closed);
    EXPECT_EQ(out.LinesWith("SLA"), (Lines{kSlaConnection}));
}

TEST_F(WorkerFrameMariaDb, LoadAbandonedForAStopWritesNothing)
{
    hvtest::MariaDbSchemaTestDb db;
    if (!db.Settings()) GTEST_SKIP() << db.Error();
    ASSERT_TRUE(db.Ok()) << db.Error();
    ASSERT_EQ(0, db.Store()->CreateSchema(nullptr, nullptr));
    UseServer(*db.Settings(), db.Settings()->port);
    // The first cached table is held, so the load stops inside its first select.
    ASSERT_TRUE(db.Exec("LOCK TABLES helvn_s_dept WRITE"));
    WorkerSupervisor sla;
    ASSERT_EQ(0, StartSlaWorker(&sla, &config));
    // Waits until the worker is really stuck in the select; a stop asked earlier could end it
    // before the load began, and the case would not be reached.
    ASSERT_TRUE(WaitUntil([&] { return WaitingForTableLock(*db.Settings()) == 1; }));
    // The order matters: the request comes while the select is blocked, the unlock lets it return,
    // and only then does StopWorker wait for the threads. Calling StopWorker first would wait for
    // a thread held up by this test's own lock.
    RequestWorkerStop(&sla);
    ASSERT_TRUE(db.Exec("UNLOCK TABLES"));
    StopWorker(&sla);
    // A load given up for a stop counts neither as a sweep nor as an unexpected end, and it does
    // not print the line of a failed load.
    EXPECT_EQ(0u, sla.sweeps.load());
    EXPECT_EQ(0u, sla.unexpectedEnds.load());
    EXPECT_TRUE(out.LinesWith("SLA").empty());
}

}  // namespace
