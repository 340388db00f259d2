// Report figures from SQLite fixtures with a chosen "now": period edges, buckets,
// resolutions, first responses and SLA targets, ratings, busiest hours,
// percentiles, visibility, and period starts across daylight-saving changes.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "agent/hv_report_data.h"
#include "agent/hv_report_sections.h"
#include "core/hv_text_buffer.h"
#include "tests/agent/hv_report_fixture.h"
#include "tests/support/hv_schema_test_db.h"

namespace {

using hvtest::EventSql;
using hvtest::TicketSeed;

// TZ belongs to the whole process, and tzset makes mktime and localtime_r follow the new value.
// The setting outlives the call, so a test that switches zones affects later code until someone
// switches back.
void UseZone(const char* zone)
{
    setenv("TZ", zone, 1);
    tzset();
}

// Turns a wall-clock time into epoch seconds in the zone that UseZone set last, so the zone has to
// be chosen before the call. With Europe/Berlin, 2025-04-01 10:00 becomes 08:00 UTC.
int64_t Local(int y, int mo, int d, int h, int mi, int s)
{
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    // -1 leaves it to mktime to decide whether daylight saving applies on that date. A fixed 0
    // would shift summer times in Berlin by an hour.
    t.tm_isdst = -1;
    return (int64_t)mktime(&t);
}

// Gives each test its own database with the schema and agents 1 to 3. Tests add tickets and events
// as SQL and then compare the figures that Load computes for a chosen "now".
class ReportStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseZone("UTC");
        ASSERT_TRUE(db.Ok());
        int32_t created = 0, failures = 0;
        db.Store()->CreateSchema(&created, &failures);
        ASSERT_EQ(0, failures);
        Exec(hvtest::AgentSql(1, "Ann", "Lee"));
        Exec(hvtest::AgentSql(2, "Bo", "Ray"));
        Exec(hvtest::AgentSql(3, "Cy", "Dee"));
    }
    // Runs even when an ASSERT ends a test early, so CalendarDaysAcrossDaylightSaving cannot leave
    // Berlin time behind for the next test.
    void TearDown() override { UseZone("UTC"); }
    // A failed ASSERT here returns from this helper but not from the calling test. The test is
    // marked as failed and goes on with the row missing.
    void Exec(const std::string& sql) { ASSERT_TRUE(db.Exec(sql)) << sql; }
    void Ticket(TicketSeed t) { Exec(hvtest::TicketSql(t)); }
    // Returns a pointer to the fixture's one ReportData, so a second Load in the same test
    // overwrites the figures behind an earlier pointer. Midnight is taken from now in the current
    // zone, which must therefore be set first.
    ReportData* Load(uint64_t agent, int32_t days, int64_t now)
    {
        EXPECT_EQ(0, db.Store()->LoadConfiguration());
        LoadReportData(db.Store(), agent, days, now, LocalMidnightOf(now), &data);
        return &data;
    }
    hvtest::SchemaTestDb db;
    ReportData data;
};

// No values give -1 for both figures, which keeps "nothing measured" apart from a real 0. With two
// values the median is the larger one: {9, 3} gives 9, not 6.
TEST(ReportMath, PercentilesMediansAndBuckets)
{
    struct Case {
        std::vector<int64_t> values;
        int64_t median, p90;
    } cases[] = {{{}, -1, -1}, {{42}, 42, 42}, {{9, 3}, 9, 9}, {{5, 1, 4, 2, 3}, 3, 5}};
    // The case is copied, so values.data() is writable and the table stays as it is even if the
    // callee reorders its input.
    for (Case c : cases) {
        int64_t median = 0, p90 = 0;
        ReportPercentiles(c.values.data(), (int32_t)c.values.size(), &median, &p90);
        EXPECT_EQ(c.median, median);
        EXPECT_EQ(c.p90, p90);
    }
    // Sorted, these are 1, 4, 7, 9. An even count takes the upper of the two middle values, so the
    // result is 7 and not the mean 5.5.
    int32_t ints[] = {7, 1, 4, 9};
    EXPECT_EQ(7, MedianOfInts(ints, 4));
    EXPECT_EQ(-1, MedianOfInts(ints, 0));

    UseZone("UTC");
    int64_t now = Local(2025, 6, 11, 12, 0, 0);
    struct Period {
        // The bucket count is rounded up: 90 days in buckets of 7 make 12 full ones and a last one
        // of 6 days, hence 13.
        int32_t days, bucketDays, buckets;
    } periods[] = {{7, 1, 7}, {30, 3, 10}, {90, 7, 13}};
    for (Period p : periods) {
        ReportData d;
        // No store is needed here, because the period bounds and buckets are filled in without
        // one. The test looks at those fields and leaves d.ok alone.
        LoadReportData(nullptr, 1, p.days, now, LocalMidnightOf(now), &d);
        EXPECT_EQ(p.bucketDays, d.bucketDays) << p.days;
        EXPECT_EQ(p.buckets, d.bucketCount) << p.days;
        // Today is one of the days, so the period starts days - 1 midnights back: 7 days ending on
        // June 11 start on June 5. Plain steps of 86400 are exact here because the zone is UTC.
        EXPECT_EQ(Local(2025, 6, 11, 0, 0, 0) - (int64_t)(p.days - 1) * 86400, d.periodStart);
        EXPECT_EQ(d.periodStart - (int64_t)p.days * 86400, d.priorStart);
        // A time before the period is put into bucket 0 instead of giving a negative index. A time
        // exactly one bucket width after the start already belongs to bucket 1, so lower edges are
        // inclusive.
        EXPECT_EQ(0, ReportBucketOf(&d, d.periodStart - 1));
        EXPECT_EQ(d.bucketCount - 1, ReportBucketOf(&d, now));
        EXPECT_EQ(1, ReportBucketOf(&d, d.periodStart + (int64_t)p.bucketDays * 86400));
    }
}

TEST_F(ReportStore, PeriodFiguresAndEdgeCases)
{
    int64_t now = Local(2025, 6, 11, 12, 0, 0);  // a Wednesday
    int64_t start = Local(2025, 6, 5, 0, 0, 0);
    int64_t prior = Local(2025, 5, 29, 0, 0, 0);
    // Edges: the first second of the period and the last of the prior one.
    Ticket({.qid = 1, .adddate = start, .statusid = 6});
    Ticket({.qid = 2, .adddate = start - 1, .statusid = 6});
    // Resolved twice in the period: once, credited to the first resolver.
    Ticket({.qid = 3, .adddate = Local(2025, 6, 9, 9, 30, 0), .statusid = 6, .openchtype = 2});  // Monday 09:30
    Exec(EventSql(3, Local(2025, 6, 9, 10, 0, 0), 400, 1, 6));
    Exec(EventSql(3, Local(2025, 6, 10, 10, 0, 0), 400, 2, 6));
    // Resolved twice in the prior period: both count.
    Ticket({.qid = 4, .adddate = prior + 100, .statusid = 6});
    // Status 8 counts as a resolution just as status 6 does in the events of ticket 3.
    Exec(EventSql(4, prior + 200, 400, 1, 8));
    Exec(EventSql(4, prior + 300, 400, 1, 8));
    // A reply earlier than creation is skipped; the next one is the first response.
    int64_t t5 = Local(2025, 6, 10, 8, 0, 0);
    Ticket({.qid = 5, .adddate = t5, .sid = 2});
    // This early reply comes from agent 3 and gives no first response, yet it still adds to
    // agentReplies below. The measured time is the 600 s of agent 2.
    Exec(EventSql(5, t5 - 100, 300, 3));
    Exec(EventSql(5, t5 + 600, 300, 2));
    // SLA due not after creation keeps 14,400 s (met at 10,000 s); a real due of 3,600 s is missed at 7,200 s.
    int64_t t6 = Local(2025, 6, 7, 7, 0, 0);  // Saturday
    Ticket({.qid = 6, .adddate = t6, .statusid = 6});
    Exec(hvtest::SlaSql(6, t6 - 5));
    Exec(EventSql(6, t6 + 10000, 300, 1));
    int64_t t7 = Local(2025, 6, 10, 17, 5, 0);  // Tuesday 17:05
    Ticket({.qid = 7, .adddate = t7, .statusid = 6});
    Exec(hvtest::SlaSql(7, t7 + 3600));
    Exec(EventSql(7, t7 + 7200, 300, 1));
    // Ratings: 0 ignored, 8 top band, 6 and 7 middle, 5 low.
    for (int r : {0, 8, 7, 6, 5}) Exec(EventSql(3, Local(2025, 6, 10, 11, 0, 0), 280, 0, 0, r));
    // Without department and assignee: counted nowhere.
    Ticket({.qid = 8, .adddate = start + 3600, .deptid = 0, .statusid = 1});
    Exec(EventSql(8, start + 7200, 300, 1, 0, 0, 0));

    ReportData* d = Load(1, 7, now);
    ASSERT_TRUE(d->ok);
    EXPECT_EQ(start, d->periodStart);
    EXPECT_EQ(prior, d->priorStart);
    EXPECT_EQ(5, d->created);       // 1, 3, 5, 6, 7
    EXPECT_EQ(2, d->createdPrior);  // 2 and 4
    EXPECT_EQ(1, d->resolved);
    EXPECT_EQ(2, d->resolvedPrior);
    const ReportAgent* ann = FindReportAgent(d, 1);
    ASSERT_NE(nullptr, ann);
    EXPECT_EQ(1, ann->resolved);
    const ReportAgent* bo = FindReportAgent(d, 2);
    ASSERT_NE(nullptr, bo);
    EXPECT_EQ(0, bo->resolved);
    EXPECT_EQ(1, bo->openAssigned);
    EXPECT_EQ(1, bo->frMeasured);
    EXPECT_EQ(600, bo->frMedian);
    EXPECT_EQ(3, d->frMeasured);  // tickets 5, 6, 7
    EXPECT_EQ(2, d->frWithin);    // 7 missed its own target
    // The three measured times are 600, 7200 and 10000 s, so the middle one is 7200.
    EXPECT_EQ(7200, d->medianFirstResponse);
    EXPECT_EQ(4, d->ratingCount);
    // 8 + 7 + 6 + 5 = 26 over four ratings; the 0 adds neither to the count nor to the sum.
    EXPECT_EQ(26, d->ratingSum);
    EXPECT_EQ(1, d->ratingHigh);
    EXPECT_EQ(2, d->ratingMid);
    EXPECT_EQ(1, d->ratingLow);
    // The ratings on June 10 at 11:00 also follow agent 2's later resolution of ticket 3 at 10:00.
    // That one was not counted, so it does not take the ratings away from agent 1.
    EXPECT_EQ(4, ann->csatCount);  // rated after Ann's counted resolution
    EXPECT_EQ(26, ann->csatSum);
    // Row 0 is Monday and column 1 is 9 o'clock, so ticket 3, created on Monday at 09:30, lands
    // here.
    EXPECT_EQ(1, d->heat[0][1]);    // Monday 9 o'clock
    EXPECT_EQ(1, d->heatMax);       // Saturday and 17:05 stay out
    EXPECT_EQ(4, d->agentReplies);  // 5 twice, 6, 7 (8's reply is invisible)
    // Ticket 5 is the one visible open ticket. Ticket 8 is open as well, but having neither
    // department nor assignee it would make this 2 if it were counted.
    EXPECT_EQ(1, d->openNow);
    EXPECT_TRUE(d->hasOldest);
    EXPECT_EQ(5u, d->oldestQid);
    // Ticket 3 is the one that sets openchtype, to 2, and that value is reported under the email
    // channel.
    EXPECT_EQ(1, d->channels[kReportChannelEmail].created);
}

// Loads the same report twice for agent 3. Without permission rows he sees the tickets of both
// departments and of other agents; the rows added in between narrow the second report.
TEST_F(ReportStore, NoOpenTicketAndRestrictedViewer)
{
    int64_t now = Local(2025, 6, 11, 12, 0, 0);
    int64_t day = Local(2025, 6, 10, 9, 0, 0);
    Exec(hvtest::DeptSql(2, "Billing"));
    Ticket({.qid = 1, .adddate = day, .statusid = 6, .sid = 3});
    Ticket({.qid = 2, .adddate = day, .statusid = 6, .sid = 1});
    Ticket({.qid = 3, .adddate = day, .deptid = 2, .statusid = 6, .sid = 3});
    for (uint64_t q : {1, 2}) {
        Exec(EventSql(q, day + 60, 300, q == 1 ? 3 : 1));
        Exec(EventSql(q, day + 120, 400, q == 1 ? 3 : 1, 6));
    }
    Exec(EventSql(3, day + 60, 300, 3, 0, 0, 2));

    ReportData* d = Load(3, 7, now);
    ASSERT_TRUE(d->ok);
    EXPECT_FALSE(d->hasOldest);
    EXPECT_EQ(3, d->created);
    // Ticket 3 has status 6 but no event 400, so it is not among the resolved: the figure comes
    // from events, not from the ticket's present status.
    EXPECT_EQ(2, d->resolved);

    // Agent 3 sees department 1 only for his own tickets and department 2 not at all.
    Exec(hvtest::PermissionSql(3, 1, 1, 1));
    Exec(hvtest::PermissionSql(3, 2, 0, 0));
    d = Load(3, 7, now);
    ASSERT_TRUE(d->ok);
    // Ticket 1 is what remains. Ticket 2 belongs to agent 1, and ticket 3 drops out with
    // department 2 even though it is assigned to the viewer.
    EXPECT_EQ(1, d->created);
    EXPECT_EQ(1, d->resolved);
    EXPECT_EQ(1, d->agentReplies);
    EXPECT_EQ(nullptr, FindReportAgent(d, 1));
}

// Compares the slim ticket read used by reports with the full one: same rows and numbers, but no
// subject text. The event read is checked for its time bound and its event codes.
TEST_F(ReportStore, ReportReadsKeepRowsAndNumbersWithoutTheTexts)
{
    Ticket({.qid = 1, .adddate = 500, .statusid = 6, .sid = 2, .lastupdated = 900, .qtag = "HV-1"});
    Ticket({.qid = 2, .adddate = 600, .deptid = 0, .sid = 1, .lastupdated = 950, .reopencount = 2});
    Ticket({.qid = 3, .adddate = 700, .lastupdated = 990, .mergedto = 1});
    Exec(EventSql(1, 800, 400, 2, 6, 0, 1));
    Exec(EventSql(2, 810, 280, 0, 0, 9, 0));
    Exec(EventSql(2, 100, 300, 1));
    Exec(EventSql(2, 820, 200, 0));  // a requester reply: not read for the reports
    QueryRowList full, slim;
    InitRowList(&full);
    InitRowList(&slim);
    // Ticket 3 is merged into ticket 1 and is left out of both lists. Ticket 2 has no department
    // and is still listed, so this read does not apply the visibility rules.
    ASSERT_EQ(2, db.Store()->ListUnmergedTickets(&full));
    ASSERT_EQ(2, db.Store()->ListUnmergedTicketsForReport(&slim));
    // The walk stops at the end of the shorter list. The row counts asserted above keep a missing
    // row from going unnoticed.
    for (QueryRowNode *a = full.first, *b = slim.first; a && b; a = a->next, b = b->next) {
        EXPECT_EQ(a->qid, b->qid);
        EXPECT_EQ(a->lastupdated, b->lastupdated);
        EXPECT_EQ(a->sid, b->sid);
        EXPECT_EQ(a->reopencount, b->reopencount);
        EXPECT_STREQ(a->qtag.CStr(), b->qtag.CStr());
        EXPECT_STREQ("s", a->subject.CStr());
        EXPECT_EQ(0, b->subject.Length());
    }
    FreeQueryRowList(&full);
    FreeQueryRowList(&slim);
    QueryEventRowList events;
    InitRowList(&events);
    // The bound of 500 drops the event at 100, and code 200 is not read, which leaves the
    // resolution at 800 and the rating at 810.
    ASSERT_EQ(2, db.Store()->ListTicketEventsForReport(500, &events));
    EXPECT_EQ(400, events.first->eventcode);
    EXPECT_EQ(6, events.first->status);
    EXPECT_EQ(2u, events.first->solverid);
    EXPECT_EQ(9, events.first->next->rating);
    EXPECT_EQ(0, events.first->semail.Length());
    FreeQueryEventRowList(&events);
}

TEST_F(ReportStore, FailedLoadClearsOk)
{
    // Tickets can still be read while the event read fails, so this checks that one failing query
    // is enough to clear ok.
    Exec("ALTER TABLE helvn_s_queryevent RENAME TO helvn_s_queryevent_gone;");
    int64_t now = Local(2025, 6, 11, 12, 0, 0);
    EXPECT_FALSE(Load(1, 7, now)->ok);
}

// Each Berlin period contains a clock change. Going back 6 * 86400 s from midnight on April 1
// would end at 23:00 on March 25, and from October 28 at 01:00 on October 22, so period starts
// have to follow the calendar.
TEST_F(ReportStore, CalendarDaysAcrossDaylightSaving)
{
    struct Case {
        const char* zone;
        int64_t now;
        int y, mo, d;  // the first day of the period
        const char* label;
    };
    // Local is evaluated while the table is built, so the zone must already match the rows being
    // written. The UTC row is added after switching for the same reason.
    UseZone("Europe/Berlin");
    std::vector<Case> cases = {{"Europe/Berlin", Local(2025, 4, 1, 10, 0, 0), 2025, 3, 26, "Wed 03/26"},
                               {"Europe/Berlin", Local(2025, 10, 28, 10, 0, 0), 2025, 10, 22, "Wed 10/22"}};
    UseZone("UTC");
    cases.push_back({"UTC", Local(2025, 4, 1, 10, 0, 0), 2025, 3, 26, "Wed 03/26"});
    uint64_t qid = 1;
    for (const Case& c : cases) {
        UseZone(c.zone);
        int64_t first = Local(c.y, c.mo, c.d, 0, 0, 0);
        // Without this, the Berlin tickets from March, at 22:59:59 and 23:00 UTC on March 25,
        // would fall into the prior period of the UTC case and raise createdPrior from 1 to 3.
        Exec("DELETE FROM helvn_s_query;");
        Ticket({.qid = qid++, .adddate = first, .statusid = 6});
        Ticket({.qid = qid++, .adddate = first - 1, .statusid = 6});
        ReportData* d = Load(1, 7, c.now);
        ASSERT_TRUE(d->ok);
        EXPECT_EQ(first, d->periodStart) << c.zone;
        EXPECT_EQ(1, d->created) << c.zone;
        EXPECT_EQ(1, d->createdPrior) << c.zone;
        EXPECT_EQ(1, d->bucketCreated[0]) << c.zone;
        TextBuffer label = {};
        RenderBucketLabel(&label, d, 0);
        EXPECT_STREQ(c.label, label.CStr()) << c.zone;
        label.Release();
        // Every bucket begins at a local midnight.
        for (int32_t i = 0; i < d->bucketCount; ++i) {
            // Steps of 86400 s from March 26 would put the sixth bucket at 01:00 on March 31 in
            // Berlin, after the clock change. Converting back to local time shows such a drift.
            time_t t = (time_t)d->bucketStarts[i];
            struct tm local;
            localtime_r(&t, &local);
            EXPECT_EQ(0, local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) << c.zone << " " << i;
        }
    }
}

}  // namespace
