// test_agent_progress_worker.cpp - the agent progress sweep on real databases
// in Europe/Berlin time with the test clock: streaks and history across a
// week, first-response verdicts and held pages, resolutions, ratings and
// badges, the day boundary and the day pass, zones with daylight saving,
// failures and replays through the fault seam, late commits, excluded agents.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "core/hv_local_day.h"
#include "db/hv_support_store.h"
#include "store/hv_worker_frame.h"
#include "tests/agent/hv_report_fixture.h"
#include "tests/support/hv_fault_store_test.h"
#include "tests/support/hv_manual_clock.h"
#include "tests/support/hv_stdout_capture.h"
#include "workers/hv_progress_rules.h"
#include "workers/hv_progress_worker.h"
#include "workers/hv_sla_calendar.h"
#include "workers/hv_worker_supervisor.h"
#include "workers/hv_worker_sweeps.h"

namespace {

using hvtest::FaultAction;
using hvtest::FaultKind;

const char kHeld[] = "Agent progress worker: holding a page for a verdict to settle";

int64_t Local(int y, int m, int d, int h, int min)
{
    return MakeSlaTime(y, m, d, h * 60 + min, 0);
}

void UseZone(const char* zone)
{
    setenv("TZ", zone, 1);
    PrepareLocalTime();
}

template <class B> class ProgressWorker : public hvtest::FaultStoreTest<B> {
protected:
    void SetUp() override
    {
        UseZone("Europe/Berlin");
        hvtest::FaultStoreTest<B>::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure()) return;
        InitAgentProgressWorker(&record_);
        record_.store = this->Store();
        for (uint64_t sid : {1, 2, 3}) Sql(hvtest::AgentSql(sid, "A" + std::to_string(sid), "B"));
        ASSERT_EQ(0, this->Store()->LoadConfiguration());
    }
    void TearDown() override
    {
        record_.store = nullptr;
        hvtest::FaultStoreTest<B>::TearDown();
    }
    void Sql(const std::string& sql) { ASSERT_TRUE(this->Db().Exec(sql)) << sql; }
    int32_t StatusId(int32_t code) { return static_cast<int32_t>(this->Store()->FindStatusIdByCode(code)); }

    void Ticket(uint64_t qid, int64_t t, int32_t channel = 1)
    {
        hvtest::TicketSpec spec{qid, t};
        spec.openchtype = channel;
        Sql(hvtest::TicketSql(spec));
    }
    void Reply(uint64_t qid, int64_t t, uint64_t sid)
    {
        Sql("INSERT INTO helvn_s_message (qid, adddate, msgtype, authorid, firstname, lastname, email, chtype, chid, "
            "langid, subject, format, content, textcontent, attachcount, overflowmid) VALUES (" +
            std::to_string(qid) + ", " + std::to_string(t) + ", 200, " + std::to_string(sid) +
            ", '', '', '', 1, 0, 0, '', 1, 'x', 'x', 0, 0)");
        Sql(hvtest::EventSql(qid, t, 300, sid));
    }
    void Status(uint64_t qid, int64_t t, uint64_t sid, int32_t code)
    {
        Sql(hvtest::EventSql(qid, t, 400, sid, StatusId(code)));
    }
    void Rate(uint64_t qid, int64_t t, int32_t rating) { Sql(hvtest::EventSql(qid, t, 280, 0, 0, rating)); }
    // A ticket opened at t with a reply by sid an hour later and resolved then.
    void Worked(uint64_t qid, int64_t t, uint64_t sid, bool resolve = true)
    {
        Ticket(qid, t);
        Reply(qid, t + 3600, sid);
        if (resolve) Status(qid, t + 3660, sid, 600);
    }
    void Sweep(int64_t at)
    {
        clock_.Set(at, clock_.Ms() + 1000);
        AgentProgressWorkerSweep(&record_);
    }
    AgentGameRow Row(uint64_t sid)
    {
        AgentGameRow row{};
        EXPECT_EQ(1, ReadAgentProgressRow(this->Store(), sid, &row)) << "agent " << sid;
        return row;
    }
    bool HasRow(uint64_t sid)
    {
        AgentGameRow row{};
        return ReadAgentProgressRow(this->Store(), sid, &row) == 1;
    }
    uint64_t Cursor() { return std::stoull(this->Db().Value("SELECT lastqeid FROM helvn_s_gamerunstate")); }
    uint64_t LastEvent() { return std::stoull(this->Db().Value("SELECT MAX(qeid) FROM helvn_s_queryevent")); }

    hvtest::ManualClock clock_{Local(2026, 3, 1, 12, 0)};
    WorkerSupervisor record_;
};

template <class B> class ProgressSqlite : public ProgressWorker<B> {
};
TYPED_TEST_SUITE(ProgressSqlite, ::testing::Types<hvtest::SqliteBackend>, hvtest::StoreBackendNames);
template <class B> class ProgressBoth : public ProgressWorker<B> {
};
TYPED_TEST_SUITE(ProgressBoth, hvtest::StoreBackends, hvtest::StoreBackendNames);

// Monday 2 March 2026 to Friday, a weekend without work, then Monday again.
TYPED_TEST(ProgressSqlite, WeekdayStreakSurvivesTheWeekendAndHistoryShifts)
{
    uint64_t qid = 1;
    for (int d = 2; d <= 6; d++) {
        this->Worked(qid++, Local(2026, 3, d, 9, 0), 1);
        if (d == 4) this->Worked(qid++, Local(2026, 3, d, 13, 0), 1);  // Wednesday: two resolutions
    }
    this->Worked(qid++, Local(2026, 3, 9, 9, 0), 1);
    this->Sweep(Local(2026, 3, 9, 12, 0));
    AgentGameRow row = this->Row(1);
    EXPECT_EQ(5, row.streak_current);
    EXPECT_EQ(5, row.streak_best);
    EXPECT_EQ(LocalDayNumber(Local(2026, 3, 6, 12, 0)), row.streak_lastday);
    EXPECT_EQ(LocalDayNumber(Local(2026, 3, 9, 12, 0)), row.day_epochday);
    EXPECT_EQ(1, row.day_fr_total);
    EXPECT_EQ(1, row.day_resolutions);
    EXPECT_EQ(2, row.rec_bestday_n);
    EXPECT_EQ(LocalDayNumber(Local(2026, 3, 4, 12, 0)), LocalDayNumber(row.rec_bestday_date));
    EXPECT_EQ(7, row.reply_total);
    EXPECT_EQ(7, row.res_total);
    EXPECT_EQ(3600, row.rec_fastest_fr_secs);
    // Friday 3 days back, then Thursday to Monday.
    EXPECT_EQ(0xF8u, row.hist_worked);
    EXPECT_EQ(0u, row.hist_missed);
    EXPECT_EQ(this->LastEvent(), row.foldqeid);
    EXPECT_EQ(this->LastEvent(), this->Cursor());

    // 00:02 is too early for the day pass; 00:06 closes Monday.
    this->Sweep(Local(2026, 3, 10, 0, 2));
    EXPECT_EQ(5, this->Row(1).streak_current);
    this->Sweep(Local(2026, 3, 10, 0, 6));
    row = this->Row(1);
    EXPECT_EQ(6, row.streak_current);
    EXPECT_EQ(LocalDayNumber(Local(2026, 3, 10, 0, 6)), row.day_epochday);
    EXPECT_EQ(0x1F2u, row.hist_worked);
    EXPECT_TRUE(row.badges & (1u << 7)) << "five worked days in a window of seven: Perfect week";
    EXPECT_EQ(LocalDayNumber(Local(2026, 3, 10, 0, 6)), this->record_.lastRolledDay);
}

}  // namespace
