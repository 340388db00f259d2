// The background-worker supervisor: every worker starts, sweeps and stops on
// request; an unexpected end and a failed thread creation lead to a restart
// after the pause; a stop during a pause ends the supervisor without restart.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "workers/hv_mail_worker.h"
#include "workers/hv_worker_supervisor.h"

namespace {

bool WaitUntil(const std::function<bool()>& done)
{
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

TEST(WorkerSupervisor, EveryWorkerStartsSweepsAndStops)
{
    struct Case {
        const char* name;
        int (*start)(WorkerSupervisor*);
        void (*stop)(WorkerSupervisor*);
        uint32_t interval;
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
        ASSERT_TRUE(WaitUntil([&] { return record.sweeps.load() >= 1; }));
        EXPECT_EQ(0, WorkerStopRequested(&record));
        c.stop(&record);  // the worker sleeps its interval: the stop must end that wait
        EXPECT_EQ(0, record.supervisorRunning);
        EXPECT_EQ(nullptr, record.stopEvent);
        EXPECT_EQ(1u, record.workerStarts.load());
        EXPECT_EQ(0u, record.unexpectedEnds.load());
        c.stop(&record);  // stopping again is harmless
    }
}

TEST(WorkerSupervisor, StopOnNeverStartedRecordsIsHarmless)
{
    WorkerSupervisor a, b, c;
    StopWorker(&a);
    StopSocialWorker(&b);
    DestroyMailWorker(&c);
    InitAgentProgressWorker(&a);
    EXPECT_EQ(30u, a.intervalSeconds);
    EXPECT_EQ(nullptr, a.stopEvent);
}

TEST(WorkerSupervisor, SocialAbortFlagFollowsStopAndStart)
{
    WorkerSupervisor record;
    ASSERT_EQ(0, StartSocialWorker(&record, nullptr));
    EXPECT_EQ(0, SocialAbortRequested());
    RequestSocialWorkerStop(&record);
    EXPECT_EQ(1, SocialAbortRequested());
    EXPECT_EQ(1, WorkerStopRequested(&record));
    StopSocialWorker(&record);
    WorkerSupervisor again;
    ASSERT_EQ(0, StartSocialWorker(&again, nullptr));
    EXPECT_EQ(0, SocialAbortRequested());
    StopSocialWorker(&again);
}

std::atomic<int> g_endFirstSweeps{0};
int EndTwiceThenRun(WorkerSupervisor*)
{
    return g_endFirstSweeps.fetch_add(1) < 2 ? 1 : 0;
}

TEST(WorkerSupervisor, UnexpectedEndRestartsTheWorker)
{
    g_endFirstSweeps = 0;
    WorkerSupervisor record;
    record.restartDelayMs = 20;
    ASSERT_EQ(0, StartSupervisedWorker(&record, "test", nullptr, 60, EndTwiceThenRun));
    ASSERT_TRUE(WaitUntil([&] { return record.workerStarts.load() == 3; }));
    EXPECT_EQ(2u, record.unexpectedEnds.load());
    StopWorker(&record);
    EXPECT_EQ(3u, record.workerStarts.load());
}

int EndAlways(WorkerSupervisor*)
{
    return 1;
}

TEST(WorkerSupervisor, StopDuringTheRestartPauseEndsWithoutRestart)
{
    WorkerSupervisor record;  // default pause: 5 s
    ASSERT_EQ(0, StartSupervisedWorker(&record, "test", nullptr, 60, EndAlways));
    ASSERT_TRUE(WaitUntil([&] { return record.unexpectedEnds.load() == 1; }));
    StopWorker(&record);
    EXPECT_EQ(1u, record.workerStarts.load());
}

std::atomic<int> g_createCalls{0};
int FailTwiceCreate(pthread_t* t, void* (*entry)(void*), void* arg)
{
    if (g_createCalls.fetch_add(1) < 2) return EAGAIN;
    return pthread_create(t, nullptr, entry, arg);
}

TEST(WorkerSupervisor, FailedThreadCreationIsRetried)
{
    g_createCalls = 0;
    WorkerSupervisor record;
    record.createFailDelayMs = 20;
    record.createThread = FailTwiceCreate;
    ASSERT_EQ(0, StartSupervisedWorker(&record, "test", nullptr, 60, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return record.workerStarts.load() == 1; }));
    EXPECT_EQ(2u, record.createFailures.load());
    StopWorker(&record);
}

TEST(WorkerSupervisor, MailStopTestSeesFlagAndEvent)
{
    WorkerSupervisor record;
    EXPECT_EQ(0, MailWorkerStopRequested(&record));
    ASSERT_EQ(0, StartMailWorker(&record, nullptr, nullptr));
    EXPECT_EQ(0, MailWorkerStopRequested(&record));
    RequestMailWorkerStop(&record);
    EXPECT_EQ(1, MailWorkerStopRequested(&record));
    StopMailWorker(&record);
}

}  // namespace
