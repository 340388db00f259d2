// Agent progress records on SQLite files and MariaDB: one row per agent even
// when two savers insert at once, the update path, the run state, the count
// of an author's published articles and a ticket's newest events.
#include <gtest/gtest.h>

#include <string>

#include "db/hv_config_cache.h"
#include "db/hv_support_store.h"
#include "tests/store/hv_store_race.h"
#include "tests/store/hv_ticket_test_input.h"

namespace {

using hvtest::FaultAction;
using hvtest::FaultKind;
using hvtest::MakeRule;

// Exercises the saving of agent progress through the store and checks the outcome with direct SQL.
// Progress builds an unsaved row whose agid and adddate stay zero, which sends SaveAgentProgress
// down its insert path; a row that already carries an agid is updated instead. The fixture's Row
// helper reads the stored columns back as text. Later tests force the insert to fail, lose its
// answer or race a second connection, and each time one row per agent must remain. The last test
// covers the run state, article counts and recent events.
AgentGameRow Progress(uint64_t sid, int32_t streak, int64_t csatSum)
{
    AgentGameRow row;
    ClearAgentGameRow(&row);
    row.sid = sid;
    row.streak_current = streak;
    row.streak_best = streak + 1;
    row.csat_sum = csatSum;
    row.badges = 0x8000000000000001ull;
    row.foldqeid = 77;
    return row;
}

template <class B> class AgentProgress : public hvtest::FaultStoreTest<B> {
protected:
    // Returns an empty vector for no row and also for more than one, so a non-empty result proves
    // the agent has exactly one row. Callers index by the select order: 0 agid, 1 adddate, 2
    // streak_current, 4 csat_sum, 5 badges, 6 lastcalc.
    std::vector<std::string> Row(uint64_t sid)
    {
        auto rows = this->Db().Query("SELECT agid, adddate, streak_current, streak_best, csat_sum, badges, lastcalc, "
                                     "foldqeid FROM helvn_s_agentgame WHERE sid = " +
                                     std::to_string(sid));
        return rows.size() == 1 ? rows[0] : std::vector<std::string>();
    }
};
TYPED_TEST_SUITE(AgentProgress, hvtest::StoreBackends, hvtest::StoreBackendNames);

TYPED_TEST(AgentProgress, InsertThenUpdateKeepsOneRowPerAgent)
{
    int64_t before = CurrentUnixTime();
    AgentGameRow row = Progress(4, 3, 40);
    uint64_t agid = this->Store()->SaveAgentProgress(&row);
    ASSERT_NE(0u, agid);
    // The save writes the new id back into the caller's row, which is what makes the second save
    // below an update.
    EXPECT_EQ(agid, row.agid);
    EXPECT_GE(row.adddate, before);  // adddate 0 became the time of the save
    EXPECT_GE(row.lastcalc, before);
    auto stored = this->Row(4);
    // Must stop the test here, since the next lines index into the vector.
    ASSERT_FALSE(stored.empty());
    // All 64 bits of the badges (SQLite shows them as a signed number).
    uint64_t badges = stored[5][0] == '-' ? static_cast<uint64_t>(std::stoll(stored[5])) : std::stoull(stored[5]);
    EXPECT_EQ(0x8000000000000001ull, badges);
    EXPECT_EQ(std::to_string(row.lastcalc), stored[6]);

    row.streak_current = 9;
    row.adddate = 1234;  // a set adddate is kept
    EXPECT_EQ(agid, this->Store()->SaveAgentProgress(&row));
    stored = this->Row(4);
    EXPECT_EQ("1234", stored[1]);
    EXPECT_EQ("9", stored[2]);

    // A row that no longer exists is not created again by the update path.
    AgentGameRow gone = Progress(5, 1, 1);
    // An id that matches no row. The save has to report 0 and must not fall back to an insert for
    // agent 5.
    gone.agid = 999;
    gone.lastcalc = 0;
    EXPECT_EQ(0u, this->Store()->SaveAgentProgress(&gone));
    EXPECT_NE(0, gone.lastcalc);  // stamped whether stored or not
    EXPECT_TRUE(this->Row(5).empty());
    // Agent id 0 is refused.
    AgentGameRow nobody = Progress(0, 1, 1);
    EXPECT_EQ(0u, this->Store()->SaveAgentProgress(&nobody));
}

TYPED_TEST(AgentProgress, AnInsertRefusedByTheUniqueAgentUpdatesTheExistingRow)
{
    // Planted behind the store's back, so the row saved next still has agid 0 and tries an insert
    // that the unique sid rejects.
    ASSERT_TRUE(this->Db().Exec("INSERT INTO helvn_s_agentgame (adddate, sid, streak_current, streak_best, "
                                "streak_lastday, rec_fastest_fr_secs, rec_fastest_fr_date, rec_bestday_n, "
                                "rec_bestday_date, day_epochday, day_fr_total, day_fr_missed, day_resolutions, "
                                "hist_worked, hist_missed, badges, badge_newest, badge_newest_date, csat_n, csat_sum, "
                                "res_total, reply_total, kb_total, chmask, lastcalc, foldqeid) VALUES (555, 6, 1, 1, "
                                "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)"));
    AgentGameRow row = Progress(6, 12, 99);
    uint64_t agid = this->Store()->SaveAgentProgress(&row);
    EXPECT_EQ(std::stoull(this->Row(6)[0]), agid);
    auto stored = this->Row(6);
    // The planted creation time survives although the saved row came with adddate 0; only the
    // progress values are replaced.
    EXPECT_EQ("555", stored[1]);
    EXPECT_EQ("12", stored[2]);
    EXPECT_EQ("99", stored[4]);

    // An insert lost after storing: the row is found by sid and updated.
    this->Faults().Add(MakeRule(FaultKind::Insert, "INSERT INTO helvn_s_agentgame", FaultAction::RunThenLose));
    AgentGameRow lost = Progress(7, 5, 5);
    EXPECT_NE(0u, this->Store()->SaveAgentProgress(&lost));
    EXPECT_EQ("1", this->Db().Value("SELECT COUNT(*) FROM helvn_s_agentgame WHERE sid = 7"));
}

TYPED_TEST(AgentProgress, TwoSaversOfANewAgentLeaveOneRowWithTheLaterValues)
{
    // Each thread needs its own store and connection; the barrier in RunTogether then lets both
    // saves start at the same moment.
    hvtest::SecondStore other(&this->Db(), this->kBackEnd);
    ASSERT_TRUE(other.Ok());
    // Ten fresh agents repeat the race, because a single attempt may happen to run one save after
    // the other.
    for (uint64_t sid = 10; sid < 20; sid++) {
        AgentGameRow a = Progress(sid, 100, 1000), b = Progress(sid, 200, 2000);
        uint64_t ra = 0, rb = 0;
        hvtest::RunTogether([&] { ra = this->Store()->SaveAgentProgress(&a); },
                            [&] { rb = other.get()->SaveAgentProgress(&b); });
        ASSERT_NE(0u, ra);
        // Both savers must end up with the same row id, whichever of them inserted it.
        EXPECT_EQ(ra, rb);
        auto stored = this->Row(sid);
        ASSERT_FALSE(stored.empty()) << sid;
        // Whole values of one saver, never a mix: the loser's update came last.
        EXPECT_TRUE((stored[2] == "100" && stored[4] == "1000") || (stored[2] == "200" && stored[4] == "2000"))
            << stored[2] << " " << stored[4];
    }
}

TYPED_TEST(AgentProgress, RunStateArticlesAndRecentEvents)
{
    GameRunStateRow state;
    ClearGameRunStateRow(&state);
    EXPECT_EQ(0, this->Store()->ReadAgentProgressRunState(&state));
    // With no run state row there is nothing to update: the save reports 0 and does not create
    // one, so the test inserts the row itself.
    EXPECT_EQ(0, this->Store()->SaveAgentProgressRunState(1, 5, 6));
    ASSERT_TRUE(this->Db().Exec("INSERT INTO helvn_s_gamerunstate (adddate, lastqeid, lastfold) VALUES (1, 0, 0)"));
    // The largest unsigned 64-bit value shows that the event id is not squeezed through a signed
    // number on its way in or out.
    EXPECT_EQ(1, this->Store()->SaveAgentProgressRunState(1, 18446744073709551615ull, 66));
    EXPECT_EQ(1, this->Store()->ReadAgentProgressRunState(&state));
    EXPECT_EQ(18446744073709551615ull, state.lastqeid);
    EXPECT_EQ(66, state.lastfold);

    // Drafts and hidden articles do not count; internal ones do.
    const char* articles[] = {"0, 0, 0", "1, 0, 0", "0, 1, 0", "0, 0, 1", "0, 0, 0"};
    for (const char* flags : articles)
        ASSERT_TRUE(this->Db().Exec(std::string("INSERT INTO helvn_s_kbarticle (adddate, lastupdated, kbcatid, "
                                                "authorid, title, summary, tags, content, isfeatured, viewcount, "
                                                "helpfulcount, needsupdate, isinternal, isdraft, ishidden) VALUES "
                                                "(1, 1, 1, 8, 't', 's', '', 'c', 0, 0, 0, 0, ") +
                                    flags + ")"));
    EXPECT_EQ(3, this->Store()->ListPublishedKBArticlesOfAuthor(8));
    EXPECT_EQ(0, this->Store()->ListPublishedKBArticlesOfAuthor(9));
    EXPECT_EQ(0, this->Store()->ListPublishedKBArticlesOfAuthor(0));

    // Events of one second come newest id first.
    for (int i = 0; i < 5; i++)
        ASSERT_TRUE(
            this->Db().Exec("INSERT INTO helvn_s_queryevent (qid, adddate, eventcode, status, priority, "
                            "escalationlevel, rating, deptid, solverid, sfirstname, slastname, semail, askerid, "
                            "afirstname, alastname, aemail) VALUES (3, " +
                            std::to_string(i < 3 ? 500 : 400) + ", " + std::to_string(100 + i) +
                            ", 1, 1, 0, 0, 1, 0, '', '', '', 1, '', '', '')"));
    QueryEventRowList events;
    ASSERT_EQ(4, this->Store()->ListRecentTicketEvents(3, 4, &events));
    // Codes 100 to 102 have time 500, codes 103 and 104 time 400. Newest first with falling ids
    // gives 102, 101, 100, 104, and the limit of 4 leaves out 103.
    const int32_t codes[] = {102, 101, 100, 104};
    int i = 0;
    for (auto* e = events.first; e; e = e->next) EXPECT_EQ(codes[i++], e->eventcode);
    // Ticket 0 yields no events and also empties the list still filled by the call before, so old
    // rows cannot be mistaken for new ones.
    EXPECT_EQ(0, this->Store()->ListRecentTicketEvents(0, 8, &events));
    EXPECT_EQ(0, events.count);
    FreeQueryEventRowList(&events);
}

}  // namespace
