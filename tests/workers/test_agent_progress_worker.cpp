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
#include "core/hv_service_config.h"
#include "db/hv_support_store.h"
#include "store/hv_worker_frame.h"
#include "tests/agent/hv_report_fixture.h"
#include "tests/support/hv_fault_store_test.h"
#include "tests/support/hv_manual_clock.h"
#include "tests/support/hv_schema_test_db.h"
#include "tests/support/hv_stdout_capture.h"
#include "workers/hv_progress_rules.h"
#include "workers/hv_progress_worker.h"
#include "workers/hv_sla_calendar.h"
#include "workers/hv_worker_supervisor.h"
#include "workers/hv_worker_sweeps.h"

namespace {

using hvtest::FaultAction;
using hvtest::FaultKind;

// Tests count the console lines containing this text, to show that a run of held sweeps is
// announced once and not on each sweep.
const char kHeld[] = "Agent progress worker: holding a page for a verdict to settle";
// Start of the statement with which the sweep reads a page of events. The fault seam picks
// statements by this text, so it has to follow the worker's own column list.
const char kPageList[] =
    "SELECT qeid, qid, adddate, eventcode, status, priority, escalationlevel, rating, deptid, solverid, sfirstname, "
    "slastname, semail, askerid, afirstname, alastname, aemail FROM helvn_s_queryevent WHERE qeid >";

// The counted fields of a row (lastcalc and the keys left out), for equality.
std::vector<long long> Counted(const AgentGameRow& r)
{
    // A new counted column has to be added here, or the replay test will not notice that it was
    // counted twice. foldqeid is included, so the point up to which a row is folded must match as
    // well.
    return {r.streak_current,    r.streak_best,      r.streak_lastday,     r.rec_fastest_fr_secs, r.rec_fastest_fr_date,
            r.rec_bestday_n,     r.rec_bestday_date, r.day_epochday,       r.day_fr_total,        r.day_fr_missed,
            r.day_resolutions,   r.hist_worked,      r.hist_missed,        (long long)r.badges,   r.badge_newest,
            r.badge_newest_date, r.csat_n,           r.csat_sum,           r.res_total,           r.reply_total,
            r.kb_total,          r.chmask,           (long long)r.foldqeid};
}

// The result depends on the zone set last by UseZone. Hour and minute are passed on as one minute
// of the day, so 9:30 becomes 570.
int64_t Local(int y, int m, int d, int h, int min)
{
    return MakeSlaTime(y, m, d, h * 60 + min, 0);
}

// The zone belongs to the whole process and outlasts the test that set it, so tests that depend on
// local days set it themselves.
void UseZone(const char* zone)
{
    setenv("TZ", zone, 1);
    PrepareLocalTime();
}

// Drives the sweep directly on the test's thread: helpers write the rows that a ticket's life
// would leave behind, Sweep sets the time and runs one pass, and Row, HasRow and Cursor read what
// was stored.
template <class B> class ProgressWorker : public hvtest::FaultStoreTest<B> {
protected:
    // The zone comes before the seed rows and sweeps, which compute local times. If the base
    // fixture skipped or failed, the rest is left out because it needs a working store.
    void SetUp() override
    {
        UseZone("Europe/Berlin");
        hvtest::FaultStoreTest<B>::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure()) return;
        InitAgentProgressWorker(&record_);
        // The store is attached after the record is initialised, the same order as in the restart
        // played through later in the day pass test.
        record_.store = this->Store();
        for (uint64_t sid : {1, 2, 3}) Sql(hvtest::AgentSql(sid, "A" + std::to_string(sid), "B"));
        ASSERT_EQ(0, this->Store()->LoadConfiguration());
    }
    // The record lets go of the store before the base fixture takes it down, so it holds no stale
    // pointer.
    void TearDown() override
    {
        record_.store = nullptr;
        hvtest::FaultStoreTest<B>::TearDown();
    }
    void Sql(const std::string& sql) { ASSERT_TRUE(this->Db().Exec(sql)) << sql; }
    // Status events hold the id of a status row, while the tests speak in codes such as 600; this
    // turns one into the other.
    int32_t StatusId(int32_t code) { return static_cast<int32_t>(this->Store()->FindStatusIdByCode(code)); }

    void Ticket(uint64_t qid, int64_t t, int32_t channel = 1)
    {
        hvtest::TicketSeed seed{qid, t};
        seed.openchtype = channel;
        Sql(hvtest::TicketSql(seed));
    }
    // A reply is two rows at the same time by the same agent: the message itself and the event
    // with code 300 that the sweep finds in its page.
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
    // The event names no agent. Whom the rating is credited to has to come from the ticket's
    // earlier status events.
    void Rate(uint64_t qid, int64_t t, int32_t rating) { Sql(hvtest::EventSql(qid, t, 280, 0, 0, rating)); }
    // A ticket opened at t with a reply by sid an hour later and resolved then.
    void Worked(uint64_t qid, int64_t t, uint64_t sid, bool resolve = true)
    {
        // For a ticket opened at 9:00 this gives a reply at 10:00, a first response of 3600
        // seconds, and a resolution at 10:01. Without resolve only the reply counts.
        Ticket(qid, t);
        Reply(qid, t + 3600, sid);
        if (resolve) Status(qid, t + 3660, sid, 600);
    }
    void Sweep(int64_t at)
    {
        // Wall time jumps to wherever the test wants it, while the millisecond clock moves on by
        // one second per sweep and so does not run backwards.
        clock_.Set(at, clock_.Ms() + 1000);
        AgentProgressWorkerSweep(&record_);
    }
    // For rows that must exist: a missing one is reported as a failure and comes back zeroed, so
    // the checks after it still run.
    AgentGameRow Row(uint64_t sid)
    {
        AgentGameRow row{};
        EXPECT_EQ(1, ReadAgentProgressRow(this->Store(), sid, &row)) << "agent " << sid;
        return row;
    }
    // Unlike Row, this treats a missing row as an ordinary answer.
    bool HasRow(uint64_t sid)
    {
        AgentGameRow row{};
        return ReadAgentProgressRow(this->Store(), sid, &row) == 1;
    }
    // One cursor serves all agents: the id of the last event whose page was completely stored. 0
    // means that nothing has been finished yet.
    uint64_t Cursor() { return std::stoull(this->Db().Value("SELECT lastqeid FROM helvn_s_gamerunstate")); }
    uint64_t LastEvent() { return std::stoull(this->Db().Value("SELECT MAX(qeid) FROM helvn_s_queryevent")); }

    hvtest::ManualClock clock_{Local(2026, 3, 1, 12, 0)};
    WorkerSupervisor record_;
};

// The suites differ only in the back ends they run on. Separate class templates are needed because
// a typed suite is tied to one list of types.
template <class B> class ProgressSqlite : public ProgressWorker<B> {
};
TYPED_TEST_SUITE(ProgressSqlite, ::testing::Types<hvtest::SqliteBackend>, hvtest::StoreBackendNames);
template <class B> class ProgressMariaDb : public ProgressWorker<B> {
};
TYPED_TEST_SUITE(ProgressMariaDb, ::testing::Types<hvtest::MariaDbBackend>, hvtest::StoreBackendNames);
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
    // All seven tickets are folded in a single sweep, so the days in between are closed by the
    // dates of the events and not by daily passes.
    this->Sweep(Local(2026, 3, 9, 12, 0));
    AgentGameRow row = this->Row(1);
    // Monday the 9th is still open and does not count yet. The free Saturday and Sunday did not
    // break the streak.
    EXPECT_EQ(5, row.streak_current);
    EXPECT_EQ(5, row.streak_best);
    EXPECT_EQ(LocalDayNumber(Local(2026, 3, 6, 12, 0)), row.streak_lastday);
    EXPECT_EQ(LocalDayNumber(Local(2026, 3, 9, 12, 0)), row.day_epochday);
    EXPECT_EQ(1, row.day_fr_total);
    EXPECT_EQ(1, row.day_resolutions);
    // Wednesday the 4th holds the record with its two resolutions; the date is compared by day
    // because a time is stored.
    EXPECT_EQ(2, row.rec_bestday_n);
    EXPECT_EQ(LocalDayNumber(Local(2026, 3, 4, 12, 0)), LocalDayNumber(row.rec_bestday_date));
    // Five weekdays, the extra ticket on Wednesday and the second Monday make seven.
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
    // Closing Monday moves the history up by one day, 0xF8 to 0x1F0, and sets bit 1 for the day
    // just closed. Bit n stands for n days before the current day.
    EXPECT_EQ(0x1F2u, row.hist_worked);
    EXPECT_TRUE(row.badges & (1u << 7)) << "five worked days in a window of seven: Perfect week";
    EXPECT_EQ(LocalDayNumber(Local(2026, 3, 10, 0, 6)), this->record_.lastRolledDay);
}

TYPED_TEST(ProgressSqlite, FirstResponseVerdictHoldsThePageUntilSettled)
{
    hvtest::StdoutCapture out;
    int64_t mon = Local(2026, 3, 2, 9, 0);
    this->Ticket(1, mon);
    // Due an hour after opening, with firstrespat at 0: the response is not recorded yet, so there
    // is no verdict on the reply below.
    this->Sql("INSERT INTO helvn_s_slastate (adddate, qid, slalotid, prioweight, firstrespdue, firstrespat, "
              "firstrespbreach, resolvedue, resolvedat, resolvebreach, resolvestart, nextresparmed, nextrespdue, "
              "nextrespbreach, statresparmed, statrespdue, statrespbreach, lastcalc) VALUES (0, 1, 0, 0, " +
              std::to_string(mon + 3600) + ", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)");
    this->Reply(1, mon + 5400, 1);
    // Both sweeps find the reply without a verdict. Nothing of the page is stored, neither the
    // agent's row nor the cursor, and the counter of held sweeps rises by one each time.
    this->Sweep(mon + 7200);
    this->Sweep(mon + 7230);
    EXPECT_EQ(2, this->record_.heldSweeps);
    EXPECT_EQ(1u, out.LinesWith(kHeld).size());
    EXPECT_FALSE(this->HasRow(1));
    EXPECT_EQ(0u, this->Cursor());

    // The SLA worker records the first response: the page goes through.
    this->Sql("UPDATE helvn_s_slastate SET firstrespat = " + std::to_string(mon + 5400) + " WHERE qid = 1");
    this->Sweep(mon + 7260);
    EXPECT_EQ(0, this->record_.heldSweeps);
    AgentGameRow row = this->Row(1);
    EXPECT_EQ(1, row.day_fr_total);
    // firstrespbreach was left at 0, so the miss follows from the times: answered after 5400
    // seconds, due after 3600.
    EXPECT_EQ(1, row.day_fr_missed);
    EXPECT_EQ(5400, row.rec_fastest_fr_secs);
    EXPECT_EQ(mon + 5400, row.rec_fastest_fr_date);

    // Never settled: after 20 held sweeps the reply's own time decides.
    for (uint64_t qid : {2, 3}) {
        this->Ticket(qid, mon);
        this->Sql(hvtest::SlaSql(qid, mon + 3600));
    }
    this->Reply(2, mon + 4000, 2);  // after its due time
    this->Reply(3, mon + 3000, 2);  // before
    // Starting the counter at 19 spares the test nineteen sweeps. The next sweep is the twentieth
    // and still holds; the one after it folds the page.
    this->record_.heldSweeps = 19;
    this->Sweep(mon + 7300);
    EXPECT_EQ(20, this->record_.heldSweeps);
    EXPECT_FALSE(this->HasRow(2));
    this->Sweep(mon + 7330);
    row = this->Row(2);
    // Both replies count, but only the one at 4000 seconds is past its due time of 3600. The other
    // one sets the fastest response at 3000.
    EXPECT_EQ(2, row.day_fr_total);
    EXPECT_EQ(1, row.day_fr_missed);
    EXPECT_EQ(3000, row.rec_fastest_fr_secs);
    EXPECT_EQ(0, this->record_.heldSweeps);
    EXPECT_EQ(1u, out.LinesWith(kHeld).size());  // the second run of holds began at 19

    // A closed day with a miss breaks the streak and marks the history.
    this->Sweep(Local(2026, 3, 3, 0, 6));
    row = this->Row(1);
    // Bit 1 is set in both masks: Monday was worked and also missed, and the miss alone sets the
    // streak to 0.
    EXPECT_EQ(0, row.streak_current);
    EXPECT_EQ(0x2u, row.hist_missed);
    EXPECT_EQ(0x2u, row.hist_worked);
}

TYPED_TEST(ProgressSqlite, ResolutionsRatingsAndBadges)
{
    int64_t t = Local(2026, 3, 2, 9, 0);
    this->Ticket(10, t, 2);
    this->Status(10, t + 60, 1, 600);
    this->Status(10, t + 120, 1, 800);  // closing a resolved ticket is no second resolution
    this->Status(10, t + 180, 1, 900);  // reopened ...
    this->Status(10, t + 240, 1, 600);  // ... and resolved again
    int32_t channel = 1;
    for (uint64_t qid : {11, 12, 13}) {
        channel += channel == 2 ? 2 : 1;  // 2 is ticket 10's
        // Together with channel 2 of ticket 10, the channels 1, 3 and 4 complete the set that
        // earns the badge.
        this->Ticket(qid, t, qid == 11 ? 1 : qid == 12 ? 3 : 4);
        this->Status(qid, t + 300, 1, 600);
    }
    // Ticket 20: resolved by agent 2, closed by agent 3; the run's earliest is credited.
    this->Ticket(20, t);
    this->Status(20, t + 400, 2, 600);
    this->Status(20, t + 410, 3, 800);
    // A rating of 15 is taken as 10 and a rating of 0 is not counted. With the 6 from ticket 21,
    // agent 2 ends at two ratings and a sum of 16.
    this->Rate(20, t + 420, 15);
    this->Rate(20, t + 430, 0);
    // Ticket 21: agent 3's resolution was broken by a reopen; agent 2's run counts.
    this->Ticket(21, t);
    this->Status(21, t + 400, 3, 600);
    this->Status(21, t + 410, 3, 900);
    // Code 700 counts as a resolution just as 600 does, which gives agent 2 the second of two.
    this->Status(21, t + 420, 2, 700);
    this->Rate(21, t + 430, 6);
    this->Sweep(t + 3600);

    AgentGameRow one = this->Row(1);
    // Ticket 10 brings two, as it was reopened in between, and tickets 11 to 13 bring one each.
    EXPECT_EQ(5, one.res_total);
    EXPECT_EQ(5, one.day_resolutions);
    // Bits 1 to 4, one for each channel number: 2 + 4 + 8 + 16 = 30.
    EXPECT_EQ(0x1E, one.chmask);
    EXPECT_EQ((1u << 5), one.badges) << "Every channel, nothing else";
    EXPECT_EQ(5, one.badge_newest);
    // The badge carries the time of the event that earned it, not the time of the sweep.
    EXPECT_EQ(t + 300, one.badge_newest_date);
    AgentGameRow two = this->Row(2);
    EXPECT_EQ(2, two.csat_n);
    EXPECT_EQ(16, two.csat_sum);
    EXPECT_EQ(2, two.res_total);
    AgentGameRow three = this->Row(3);
    EXPECT_EQ(1, three.res_total);  // ticket 21 only; 800 after 600 is not one
    EXPECT_EQ(0, three.csat_n);
}

TEST(ProgressRules, DayCloseAndBadgeThresholds)
{
    // The closed day lands on bit gap and older bits move up by gap. Gap 1: 0x4 becomes 0x8, plus
    // bit 1 gives 0xA. Gap 3: 0x20 plus 0x8 gives 0x28. At gap 30 the old bit is shifted out and
    // only bit 30 remains; from 31 on the history is empty.
    struct Case {
        int32_t gap;
        uint32_t worked;
    } cases[] = {{1, 0xAu}, {3, 0x28u}, {30, 0x40000000u}, {31, 0}, {40, 0}};
    for (const Case& c : cases) {
        AgentGameRow row{};
        row.day_epochday = 20000;
        row.day_fr_total = 1;
        row.hist_worked = 0x4;
        row.hist_missed = 0x4;
        RollAgentProgressDay(&row, 20000 + c.gap, 0);
        EXPECT_EQ(c.worked, row.hist_worked & 0x7FFFFFFFu) << c.gap;
        // The large gaps are handled apart because shifting a 32-bit value by 32 or more is
        // undefined in C++.
        EXPECT_EQ(c.gap >= 31 ? 0u : (0x4u << c.gap) & 0x7FFFFFFFu, row.hist_missed) << c.gap;
        // A long gap does not cost the streak: the closed day was worked without a miss, so it
        // counts even after 40 days.
        EXPECT_EQ(1, row.streak_current);
        EXPECT_EQ(20000 + c.gap, row.day_epochday);
        EXPECT_EQ(0, row.day_fr_total);
    }
    // A later day only: an earlier one changes nothing.
    AgentGameRow same{};
    same.day_epochday = 20000;
    same.day_fr_total = 3;
    RollAgentProgressDay(&same, 19999, 0);
    EXPECT_EQ(3, same.day_fr_total);

    // The threshold lies between the two averages over 50 ratings: 398 gives 7.96 and earns the
    // badge, 397 gives 7.94 and does not.
    for (auto sum : {398, 397}) {
        AgentGameRow row{};
        row.csat_n = 50;
        row.csat_sum = sum;
        row.badges = 1;  // earned badges stay
        // The return value holds just the newly earned bits, so the badge set beforehand appears
        // in row.badges and not in fresh.
        uint64_t fresh = UpdateAgentBadges(&row, 77);
        EXPECT_EQ(sum == 398 ? (1u << 8) : 0u, fresh) << sum;
        EXPECT_EQ(sum == 398 ? 0x101u : 1u, row.badges);
    }
    AgentGameRow many{};
    many.res_total = 1000;
    many.streak_best = 30;
    // Bits 1 to 4, 9 and 10 are earned in one call. The highest of them, 10, becomes the newest
    // badge.
    EXPECT_EQ(0x61Eu, UpdateAgentBadges(&many, 5));
    EXPECT_EQ(10, many.badge_newest);
    // Falling back below the thresholds takes no badge away, and since nothing new is earned the
    // date stays at 5.
    many.res_total = 0;
    EXPECT_EQ(0u, UpdateAgentBadges(&many, 6));
    EXPECT_EQ(0x61Eu, many.badges);
    EXPECT_EQ(5, many.badge_newest_date);
}

TYPED_TEST(ProgressSqlite, DayBoundaryHoldAndDayPassOncePerDay)
{
    hvtest::StdoutCapture out;
    this->Worked(1, Local(2026, 3, 2, 9, 0), 1);
    this->Sweep(Local(2026, 3, 2, 12, 0));
    int32_t monday = LocalDayNumber(Local(2026, 3, 2, 12, 0));
    // The first sweep of a fresh record runs the day pass at once and notes the day.
    EXPECT_EQ(monday, this->record_.lastRolledDay);
    uint64_t cursor = this->Cursor();
    this->Ticket(2, Local(2026, 3, 3, 0, 0));
    this->Reply(2, Local(2026, 3, 3, 0, 1), 1);
    // The reply belongs to Tuesday while the agent's row still stands at Monday. The page is held
    // until the day pass has closed Monday, so the cursor does not move.
    this->Sweep(Local(2026, 3, 3, 0, 2));
    EXPECT_EQ(cursor, this->Cursor());
    EXPECT_EQ(1u, out.LinesWith(kHeld).size());
    EXPECT_EQ(monday, this->record_.lastRolledDay) << "no day pass at 00:02";
    EXPECT_EQ(monday, this->Row(1).day_epochday);

    // One sweep does both: the day pass closes Monday first, then the held page is folded into
    // Tuesday, which takes the cursor to the end.
    this->Sweep(Local(2026, 3, 3, 0, 6));
    EXPECT_EQ(monday + 1, this->record_.lastRolledDay);
    AgentGameRow row = this->Row(1);
    EXPECT_EQ(monday + 1, row.day_epochday);
    EXPECT_EQ(1, row.streak_current);
    EXPECT_EQ(this->LastEvent(), this->Cursor());

    // Ten published articles: only a day pass counts them again.
    for (int i = 0; i < 10; i++) this->Sql(hvtest::ArticleSql(1, "a" + std::to_string(i), 0));
    this->record_.workerStarts++;  // a new worker thread keeps the day
    this->Sweep(Local(2026, 3, 3, 0, 30));
    EXPECT_EQ(0, this->Row(1).kb_total);
    // Initialising the record forgets the last rolled day, so the pass runs a second time on the
    // same Tuesday. It picks up the articles but does not close a day again: streak and day stay
    // as they were.
    InitAgentProgressWorker(&this->record_);  // a service restart
    this->record_.store = this->Store();
    this->Sweep(Local(2026, 3, 3, 0, 40));
    row = this->Row(1);
    EXPECT_EQ(10, row.kb_total);
    EXPECT_TRUE(row.badges & (1u << 6));
    EXPECT_EQ(monday + 1, row.day_epochday);
    EXPECT_EQ(1, row.streak_current);
}

TEST(ProgressDays, TimeWithinLocalDayOnChangeDays)
{
    // Havana changes its clocks at midnight, so 00:00 is missing on one of its dates and occurs
    // twice on the other. Berlin changes later in the night, and its days have 23 and 25 hours.
    struct Zone {
        const char* name;
        int dates[2][3];
    } zones[] = {{"Europe/Berlin", {{2026, 3, 29}, {2026, 10, 25}}}, {"America/Havana", {{2026, 3, 8}, {2026, 11, 1}}}};
    for (const Zone& z : zones) {
        UseZone(z.name);
        for (auto& d : z.dates) {
            int32_t day = static_cast<int32_t>(DaysFromCivilDate(d[0], d[1], d[2]));
            // The days next to the change are checked too, because an hour's error would show as
            // the neighbouring day number.
            for (int32_t k = day - 1; k <= day + 1; k++)
                EXPECT_EQ(k, LocalDayNumber(TimeWithinLocalDay(k))) << z.name << " " << k;
        }
        // Day 20454 is 1 January 2026; the loop goes through the whole year and one day beyond. It
        // stops at the first wrong day instead of reporting hundreds.
        for (int32_t k = 20454; k < 20454 + 366; k++) ASSERT_EQ(k, LocalDayNumber(TimeWithinLocalDay(k))) << z.name;
    }
    UseZone("Europe/Berlin");
    // 23:30 UTC on 13 December is 00:30 CET on the 14th: the local day, not the UTC one.
    int64_t late = static_cast<int64_t>(DaysFromCivilDate(2026, 12, 13)) * 86400 + 23 * 3600 + 1800;
    EXPECT_EQ(DaysFromCivilDate(2026, 12, 14), LocalDayNumber(late));
}

TYPED_TEST(ProgressSqlite, RepliesAfterLocalMidnightCountInTheirDay)
{
    this->Worked(1, Local(2026, 10, 25, 9, 0), 1);  // the October change day
    this->Ticket(2, Local(2026, 10, 26, 0, 0));
    this->Reply(2, Local(2026, 10, 26, 0, 30), 1);
    this->Ticket(3, Local(2026, 12, 13, 23, 0));
    // 23:30 UTC, which is already 00:30 on the 14th in Berlin. Counting by UTC would put this
    // reply on the 13th.
    int64_t cet = static_cast<int64_t>(DaysFromCivilDate(2026, 12, 13)) * 86400 + 23 * 3600 + 1800;
    this->Sweep(Local(2026, 10, 26, 1, 0));
    AgentGameRow row = this->Row(1);
    EXPECT_EQ(LocalDayNumber(Local(2026, 10, 26, 12, 0)), row.day_epochday);
    // The reply at 00:30 is the only one of the 26th. The one from the 25th went into the closed
    // day and into the streak.
    EXPECT_EQ(1, row.day_fr_total);
    EXPECT_EQ(1, row.streak_current);
    this->Reply(3, cet, 1);
    this->Sweep(cet + 600);
    row = this->Row(1);
    EXPECT_EQ(static_cast<int32_t>(DaysFromCivilDate(2026, 12, 14)), row.day_epochday);
    // Closing October's open day cleared the day's counter, so only the December reply is in it.
    EXPECT_EQ(1, row.day_fr_total);
}

TYPED_TEST(ProgressSqlite, FailuresReplayWithoutCountingTwice)
{
    hvtest::StdoutCapture out;
    int64_t t = Local(2026, 3, 2, 9, 0);
    this->Worked(1, t, 1, false);
    this->Worked(2, t, 2, false);
    // An unreadable page leaves the cursor.
    this->Faults().Add({FaultKind::Select, kPageList, 1, 0, FaultAction::LoseUnrun});
    // With the page unread there is nothing to fold, so neither the cursor nor a row may change.
    this->Sweep(t + 7200);
    EXPECT_EQ(1u,
              out.LinesWith("Agent progress worker: an event page could not be read; the range will replay").size());
    EXPECT_EQ(0u, this->Cursor());
    EXPECT_FALSE(this->HasRow(1));

    // Agent 2's row cannot be stored, then the cursor cannot.
    this->Faults().Clear();
    // The second insert is the one for agent 2, so agent 1's row may be stored already. The cursor
    // is written after the rows and therefore stays at 0.
    this->Faults().Add({FaultKind::Insert, "INSERT INTO helvn_s_agentgame", 2, 1, FaultAction::LoseUnrun});
    this->Sweep(t + 7230);
    EXPECT_EQ(1u, out.LinesWith("could not write progress state for agent 2; the range will replay").size());
    EXPECT_EQ(0u, this->Cursor());
    this->Faults().Clear();
    this->Faults().Add({FaultKind::Update, "UPDATE helvn_s_gamerunstate", 1, 0, FaultAction::LoseUnrun});
    // This time both rows are stored and only the cursor is lost: the rows are ahead of it.
    this->Sweep(t + 7260);
    EXPECT_EQ(1u, out.LinesWith("Agent progress worker: cursor write failed; the range will replay").size());
    EXPECT_EQ(0u, this->Cursor());
    this->Faults().Clear();
    // Taken while the cursor is still at 0. The next sweep reads the same events again, and the
    // stored rows must come out unchanged apart from the time of calculation.
    AgentGameRow one = this->Row(1), two = this->Row(2);
    this->Sweep(t + 7290);
    EXPECT_EQ(this->LastEvent(), this->Cursor());
    EXPECT_EQ(Counted(one), Counted(this->Row(1)));
    EXPECT_EQ(Counted(two), Counted(this->Row(2)));
    EXPECT_EQ(1, this->Row(1).reply_total);
    EXPECT_EQ(1, this->Row(2).day_fr_total);
}

TYPED_TEST(ProgressSqlite, AnEventFailingFiveSweepsIsSkipped)
{
    int64_t t = Local(2026, 3, 2, 9, 0);
    this->Worked(1, t, 1, false);
    this->Worked(2, t, 2, false);
    // Events are folded in the order of their ids, so the lowest one is the first to meet the
    // fault.
    uint64_t first = std::stoull(this->Db().Value("SELECT MIN(qeid) FROM helvn_s_queryevent"));
    // The fault stays active until Clear, so each of the five sweeps fails at the same event.
    this->Faults().Add({FaultKind::Select, "SELECT qid, qtag", 1, 0, FaultAction::LoseUnrun});
    for (int i = 0; i < 5; i++) this->Sweep(t + 7200 + 30 * i);
    this->Faults().Clear();
    EXPECT_EQ(0u, this->Cursor());
    char audit[120];
    snprintf(audit, sizeof audit, "AUDIT progress fold: event %llu failed 5 sweeps in a row - skipped",
             (unsigned long long)first);
    EXPECT_EQ(1, this->LinesEqual(audit));
    // The skip takes effect in the sweep after the fifth failure. Agent 1's only reply was the
    // skipped event, so no row exists for that agent, while agent 2's reply behind it is counted.
    this->Sweep(t + 7400);
    EXPECT_EQ(this->LastEvent(), this->Cursor());
    EXPECT_FALSE(this->HasRow(1));
    EXPECT_EQ(1, this->Row(2).reply_total);
}

TYPED_TEST(ProgressSqlite, ExcludedAgentIsNotTracked)
{
    int64_t t = Local(2026, 3, 2, 9, 0);
    // Agents with this flag get no row, although their events are read and the cursor passes them.
    this->Sql("UPDATE helvn_s_solver SET sflags = 16 WHERE sid = 3");
    this->Worked(1, t, 3);
    this->Sweep(t + 7200);
    EXPECT_FALSE(this->HasRow(3));
    this->Sql("UPDATE helvn_s_solver SET sflags = 0 WHERE sid = 3");
    this->Worked(2, t + 7200, 3, false);
    this->Sweep(t + 14400);
    AgentGameRow row = this->Row(3);
    // Only the reply made after the flag was cleared counts. The earlier reply and resolution lie
    // behind the cursor and are not made up for.
    EXPECT_EQ(1, row.reply_total);
    EXPECT_EQ(0, row.res_total);
}

// Forty days of work by three agents: both back ends end with the same table.
TYPED_TEST(ProgressBoth, FortyDaysOnEachBackEnd)
{
    int64_t start = Local(2026, 2, 1, 8, 0);
    uint64_t qid = 100;
    int replies[4] = {0, 0, 0, 0};
    for (int d = 0; d < 40; d++) {
        for (uint64_t sid = 1; sid <= 3; sid++) {
            // Each agent is off every fourth day, on different days, which leaves 30 working days
            // out of 40.
            if ((d + sid) % 4 == 0) continue;  // days off
            int64_t t = start + d * 86400 + static_cast<int64_t>(sid) * 600;
            this->Ticket(qid, t, static_cast<int32_t>(1 + (qid % 4)));
            // The response time grows by ten seconds a day and all three agents work on day 0, so
            // the fastest response is 300 seconds for each of them.
            this->Reply(qid, t + 300 + d * 10, sid);
            this->Status(qid, t + 2000, sid, 600);
            this->Rate(qid, t + 2100, static_cast<int32_t>(6 + qid % 5));
            replies[sid]++;
            qid++;
        }
    }
    // The time does not move between these sweeps, so a repeated one must not add to the counts.
    for (int i = 0; i < 3; i++) this->Sweep(start + 41 * 86400);
    for (uint64_t sid = 1; sid <= 3; sid++) {
        AgentGameRow row = this->Row(sid);
        EXPECT_EQ(replies[sid], row.reply_total) << sid;
        EXPECT_EQ(replies[sid], row.res_total) << sid;
        EXPECT_EQ(replies[sid], row.csat_n) << sid;
        // foldqeid says how far the row has been brought up to date, not which event of the agent
        // came last; it is therefore the same for all three.
        EXPECT_EQ(this->LastEvent(), row.foldqeid);
        EXPECT_EQ(LocalDayNumber(start + 41 * 86400), row.day_epochday);
        EXPECT_EQ(replies[sid], row.streak_current) << sid;  // days off neither extend nor break it
        EXPECT_EQ(0x1E, row.chmask);
        EXPECT_EQ(300 + (sid == 1 ? 0 : 0), row.rec_fastest_fr_secs);
    }
}

// An event whose lower id commits after a higher one was read is folded by a
// second pass over the page, and counted once.
TYPED_TEST(ProgressMariaDb, LateCommitRefoldsThePage)
{
    hvtest::StdoutCapture out;
    int64_t t = Local(2026, 3, 2, 9, 0);
    this->Ticket(1, t);
    this->Ticket(2, t);
    std::string message = "INSERT INTO helvn_s_message (qid, adddate, msgtype, authorid, firstname, lastname, email, "
                          "chtype, chid, langid, subject, format, content, textcontent, attachcount, overflowmid) "
                          "VALUES (%Q, %T, 200, 1, '', '', '', 1, 0, 0, '', 1, 'x', 'x', 0, 0)";
    // The messages are committed before the events, so only the visibility of the events differs
    // between the two connections.
    for (int q = 1; q <= 2; q++) {
        std::string sql = message;
        sql.replace(sql.find("%Q"), 2, std::to_string(q));
        sql.replace(sql.find("%T"), 2, std::to_string(t + 600 * q));
        this->Sql(sql);
    }
    // The lower id stays uncommitted on the checking connection ...
    this->Sql("START TRANSACTION");
    // The id is assigned here although other connections cannot see the row before the commit.
    this->Sql(hvtest::EventSql(1, t + 600, 300, 1));
    // ... while the higher one commits on the store's connection.
    std::string later = hvtest::EventSql(2, t + 1200, 300, 1);
    ASSERT_GE(this->Connection()->Update(later.c_str(), -1, nullptr, nullptr), 0);
    // The commit runs just before the second read of the page. The first read sees only the higher
    // id, the second one finds both.
    this->Faults().Add(
        {FaultKind::Select, kPageList, 2, 1, FaultAction::CallbackFirst, 0, [this] { this->Db().Exec("COMMIT"); }});
    // A reply 2 s before the sweep is left for the next one.
    std::string fresh = hvtest::EventSql(2, t + 7198, 300, 1);
    ASSERT_GE(this->Connection()->Update(fresh.c_str(), -1, nullptr, nullptr), 0);
    this->Sweep(t + 7200);
    EXPECT_EQ(1u, out.LinesWith("Agent progress worker: late-committing event(s) surfaced in a processed range; "
                                "re-folding")
                      .size());
    AgentGameRow row = this->Row(1);
    // Two and not three: the reply of ticket 2 was read in both passes but is counted once.
    EXPECT_EQ(2, row.reply_total);
    EXPECT_EQ(2, row.day_fr_total);
    // The fresh reply has the highest id, so the cursor stops one before it and the event is not
    // lost to the next sweep.
    EXPECT_EQ(this->LastEvent() - 1, this->Cursor());
    this->Sweep(t + 7230);
    EXPECT_EQ(3, this->Row(1).reply_total);
    EXPECT_EQ(this->LastEvent(), this->Cursor());
}

TYPED_TEST(ProgressSqlite, StopMidPageLeavesTheCursor)
{
    int64_t t = Local(2026, 3, 2, 9, 0);
    this->Worked(1, t, 1);
    this->Worked(2, t, 2);
    // The stop comes while the second agent is read.
    this->Faults().Add({FaultKind::Select, "SELECT sid", 2, 1, FaultAction::CallbackFirst, 0,
                        [this] { this->record_.stopFlag.store(1); }});
    // The sweep gives up between the agents. Rows are not written one by one as the agents are
    // read, so even agent 1, read before the stop, has none.
    this->Sweep(t + 7200);
    EXPECT_EQ(0u, this->Cursor());
    EXPECT_FALSE(this->HasRow(1));
    this->record_.stopFlag.store(0);
    // With the flag cleared the same page is folded from the start, and each ticket counts once.
    this->Sweep(t + 7230);
    EXPECT_EQ(this->LastEvent(), this->Cursor());
    EXPECT_EQ(1, this->Row(1).res_total);
    EXPECT_EQ(1, this->Row(2).reply_total);
}

// The worker as the service runs it: its own thread, store and configuration
// tables; its first sweep counts a first reply and earns "First reply".
TEST(ProgressService, WorkerThreadCountsAFirstReply)
{
    UseZone("Europe/Berlin");
    hvtest::SchemaTestDb db;
    ASSERT_TRUE(db.Ok());
    ASSERT_EQ(0, db.Store()->CreateSchema(nullptr, nullptr));
    int64_t t = Local(2026, 3, 2, 9, 0);
    ASSERT_TRUE(db.Exec(hvtest::AgentSql(1, "A", "B")));
    hvtest::TicketSeed ticket{1, t};
    ASSERT_TRUE(db.Exec(hvtest::TicketSql(ticket)));
    ASSERT_TRUE(db.Exec("INSERT INTO helvn_s_message (qid, adddate, msgtype, authorid, firstname, lastname, email, "
                        "chtype, chid, langid, subject, format, content, textcontent, attachcount, overflowmid) VALUES "
                        "(1, " +
                        std::to_string(t + 60) + ", 200, 1, '', '', '', 1, 0, 0, '', 1, 'Hi', 'Hi', 0, 0)"));
    ASSERT_TRUE(db.Exec(hvtest::EventSql(1, t + 60, 300, 1)));

    // The clock is set up before the thread starts, so the worker sees test time from its first
    // look. Ten minutes after opening, the reply is old enough to be folded.
    hvtest::ManualClock clock(t + 600);
    hvtest::StdoutCapture out;
    ServiceConfig config;
    config.Init();
    config.dbtype = 1;
    config.dbpath.Assign(db.Path().data(), static_cast<int32_t>(db.Path().size()));
    WorkerSupervisor record;
    InitAgentProgressWorker(&record);
    ASSERT_EQ(0, StartAgentProgressWorker(&record, &config));
    // The worker waits 30 seconds between sweeps. The test does not move the clock, so when the
    // thread is seen waiting for that moment exactly one sweep is done.
    ASSERT_TRUE(clock.WaitForWaiterAt(clock.Ms() + 30000));  // swept once, waiting its interval
    // The thread has to end before the record is read, and before the configuration it was given
    // is released.
    StopWorker(&record);
    config.Release();
    EXPECT_EQ(LocalDayNumber(t), record.lastRolledDay);

    auto rows = db.Query("SELECT reply_total, day_fr_total, badges, badge_newest FROM helvn_s_agentgame WHERE sid = 1");
    ASSERT_EQ(1u, rows.size());
    // badges is a mask and badge_newest a bit number: the first badge is bit 0, which gives 1 and
    // 0.
    EXPECT_EQ((std::vector<std::string>{"1", "1", "1", "0"}), rows[0]);
}

}  // namespace
