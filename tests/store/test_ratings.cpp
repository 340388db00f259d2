// Rating invites and ratings on SQLite files and MariaDB: one use per invite
// (also under a race and after a lost answer), the rating with its event
// recorded exactly once after lost answers, and an invite given back after a
// rating that failed.
#include <gtest/gtest.h>

#include <string>

#include "db/hv_support_store.h"
#include "store/hv_store_types.h"
#include "tests/store/hv_store_race.h"
#include "tests/store/hv_ticket_test_input.h"

namespace {

using hvtest::FaultAction;
using hvtest::FaultKind;
using hvtest::MakeRule;

// Runs rating invites and ticket ratings against the back ends listed for the typed suite. The
// tests insert invite rows by plain SQL, call the store, then compare its return codes with the
// columns, events, deliveries and log lines left behind. Fault rules keyed on statement text
// either run an update and lose its answer, or lose it before it runs; old rules are cleared
// before new ones are added or faultless calls follow. Invite and rating are separate steps: the
// invite is used first, then the rating is stored, and the invite is released if that rating
// failed.
const char kRatingUpdate[] = "UPDATE helvn_s_query SET rating";
const char kTicketSelect[] = "SELECT qid, qtag";

template <class B> class Ratings : public hvtest::TicketStoreTest<B> {
protected:
    // Inserts the row by SQL and takes the highest inviteid as its own, which holds only while
    // nothing else inserts invites in between. The token goes into the statement unescaped, so it
    // must not contain a quote.
    uint64_t AddInvite(uint64_t qid, const std::string& token, int used = 0)
    {
        EXPECT_TRUE(
            this->Db().Exec("INSERT INTO helvn_s_csatinvite (adddate, qid, aid, isused, ratetoken) VALUES (1, " +
                            std::to_string(qid) + ", 1, " + std::to_string(used) + ", '" + token + "')"));
        return std::stoull(this->Db().Value("SELECT MAX(inviteid) FROM helvn_s_csatinvite"));
    }
    std::string Used(uint64_t inviteid)
    {
        return this->Column("helvn_s_csatinvite", "isused", "inviteid = " + std::to_string(inviteid));
    }
    // Counts the ticket's events with code 280, the one a stored rating records; each comparison
    // adds 0 or 1.
    int RatedEvents(uint64_t qid)
    {
        int n = 0;
        for (int code : this->Events(qid)) n += code == 280;
        return n;
    }
};
TYPED_TEST_SUITE(Ratings, hvtest::StoreBackends, hvtest::StoreBackendNames);

TYPED_TEST(Ratings, InvitesAreUsedOnce)
{
    this->AddInvite(1, "tok-a");
    // Both rows carry the same token on purpose: the lookup must return the one with the higher
    // inviteid.
    uint64_t newer = this->AddInvite(1, "tok-a");
    CSATInviteRow row;
    ClearCSATInviteRow(&row);
    EXPECT_EQ(1, this->Store()->FindRatingInviteByToken("tok-a", &row));
    EXPECT_EQ(newer, row.inviteid);
    FreeCSATInviteRowStrings(&row);
    EXPECT_EQ(0, this->Store()->FindRatingInviteByToken("", &row));
    EXPECT_EQ(0, this->Store()->FindRatingInviteByToken("none", &row));

    EXPECT_EQ(1, this->Store()->UseRatingInvite(newer));
    EXPECT_EQ(0, this->Store()->UseRatingInvite(newer));
    // An id of 0 or one without a row gets the same 0 as an invite already used, not a negative
    // failure code.
    EXPECT_EQ(0, this->Store()->UseRatingInvite(0));
    EXPECT_EQ(0, this->Store()->UseRatingInvite(999999));

    uint64_t raced = this->AddInvite(1, "tok-b");
    // A value neither call should return, so a call that never ran breaks the sum below: 1 + -9 is
    // -8, not 1.
    int results[2] = {-9, -9};
    ASSERT_TRUE(hvtest::RaceTwoStores(&this->Db(), this->kBackEnd,
                                      [&](SupportStore* store, int i) { results[i] = store->UseRatingInvite(raced); }));
    EXPECT_EQ(1, results[0] + results[1]);
    // The sum alone would also accept 2 and -1; with one result fixed at 0 the other has to be 1.
    EXPECT_TRUE(results[0] == 0 || results[1] == 0);

    // Applied, then the answer lost: used now, but maybe not by this call.
    uint64_t lost = this->AddInvite(1, "tok-c");
    this->Faults().Add(MakeRule(FaultKind::Update, "UPDATE helvn_s_csatinvite", FaultAction::RunThenLose));
    EXPECT_EQ(-2, this->Store()->UseRatingInvite(lost));
    EXPECT_EQ("1", this->Used(lost));
    // Lost before it ran: tried once more.
    uint64_t unrun = this->AddInvite(1, "tok-d");
    this->Faults().Clear();
    this->Faults().Add(MakeRule(FaultKind::Update, "UPDATE helvn_s_csatinvite", FaultAction::LoseUnrun));
    EXPECT_EQ(1, this->Store()->UseRatingInvite(unrun));
}

TYPED_TEST(Ratings, RefusedRatings)
{
    uint64_t qid = this->CreateSimple();
    ASSERT_NE(0u, qid);
    // Ratings run from 1 to 10, so 0 and 11 lie just outside at either end. Refusals give 0 and
    // leave the rating column at 0, which is how an unrated ticket reads.
    EXPECT_EQ(0, this->Store()->StoreTicketRating(qid, 0, nullptr, nullptr));
    EXPECT_EQ(0, this->Store()->StoreTicketRating(qid, 11, nullptr, nullptr));
    EXPECT_EQ(0, this->Store()->StoreTicketRating(0, 5, nullptr, nullptr));
    EXPECT_EQ(0, this->Store()->StoreTicketRating(999999, 5, nullptr, nullptr));
    EXPECT_EQ("0", this->TicketColumn(qid, "rating"));
    EXPECT_EQ(1, this->Store()->StoreTicketRating(qid, 4, "ok", nullptr));
    EXPECT_EQ(0, this->Store()->StoreTicketRating(qid, 4, "ok", nullptr));  // rated once only
    uint64_t merged = this->CreateSimple();
    // A ticket merged into another takes no rating, even though its own rating is still unset.
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_query SET mergedto = " + std::to_string(qid) +
                                " WHERE qid = " + std::to_string(merged)));
    EXPECT_EQ(0, this->Store()->StoreTicketRating(merged, 5, nullptr, nullptr));
}

TYPED_TEST(Ratings, ARatingRecordsItsEventAndDeliveries)
{
    // Two active hooks that differ in their event mask, 32 and 1. Only the first may get a
    // delivery for the rating, which shows that the mask is applied.
    ASSERT_TRUE(this->Db().Exec("INSERT INTO helvn_s_webhook (adddate, isnotactive, name, url, secret, eventmask, "
                                "deptid) VALUES (1, 0, 'rated', 'https://h.example/', 's', 32, 0), (1, 0, 'created', "
                                "'https://h.example/', 's', 1, 0)"));
    uint64_t qid = this->CreateSimple();
    this->ClearEvents();
    // Deliveries, events and log lines from creating the ticket are dropped, so the counts of one
    // further down belong to the rating alone.
    ASSERT_TRUE(this->Db().Exec("DELETE FROM helvn_s_webhookdelivery"));
    this->ClearLines();
    // Starts at -1 so that the 0 checked afterwards must have been written by the store.
    int32_t reason = -1;
    EXPECT_EQ(1, this->Store()->StoreTicketRating(qid, 7, "Quick and kind", &reason));
    EXPECT_EQ(0, reason);
    EXPECT_EQ("7", this->TicketColumn(qid, "rating"));
    EXPECT_EQ("Quick and kind", this->TicketColumn(qid, "ratingtext"));
    EXPECT_EQ(1, this->RatedEvents(qid));
    auto lines = this->LinesStarting("AUDIT ticket");
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find(" -> 7 of 10")) << lines[0];
    auto deliveries = this->Db().Query("SELECT w.name, d.eventcode FROM helvn_s_webhookdelivery d JOIN helvn_s_webhook "
                                       "w ON w.whid = d.whid");
    ASSERT_EQ(1u, deliveries.size());
    EXPECT_EQ("rated", deliveries[0][0]);
    EXPECT_EQ("280", deliveries[0][1]);
}

TYPED_TEST(Ratings, LostAnswersRecordTheEventOnce)
{
    struct Case {
        const char* name;
        int updateTimes;  // rating updates applied and then lost
    } cases[] = {{"update lost after landing", 1}, {"its repeat lost too", 2}};
    for (const Case& c : cases) {
        // Each case needs a new ticket, because a rated one refuses a second rating.
        uint64_t qid = this->CreateSimple();
        this->ClearEvents();
        this->Faults().Clear();
        auto rule = MakeRule(FaultKind::Update, kRatingUpdate, FaultAction::RunThenLose);
        // With 1 the first update lands and only its answer is lost; with 2 the repeat loses its
        // answer as well. Both must still end in 1 with a single event, although the rating is
        // already in place when the repeat runs.
        rule.times = c.updateTimes;
        this->Faults().Add(rule);
        int32_t reason = -1;
        EXPECT_EQ(1, this->Store()->StoreTicketRating(qid, 9, "", &reason)) << c.name;
        EXPECT_EQ("9", this->TicketColumn(qid, "rating")) << c.name;
        EXPECT_EQ(1, this->RatedEvents(qid)) << c.name;
    }

    // The read-back fails as well: nothing recorded, and a line names the ticket.
    uint64_t qid = this->CreateSimple();
    this->ClearEvents();
    this->Faults().Clear();
    auto update = MakeRule(FaultKind::Update, kRatingUpdate, FaultAction::RunThenLose);
    update.times = 2;
    this->Faults().Add(update);
    auto readBack = MakeRule(FaultKind::Select, kTicketSelect, FaultAction::LoseUnrun, 2);
    readBack.times = 0;
    this->Faults().Add(readBack);
    int32_t reason = -1;
    // Both updates lost their answers and the read-back failed, so the store cannot tell whether
    // the rating stands. That is reported as unsettled, unlike StoreFailureLost in the next test,
    // where neither update ran.
    EXPECT_EQ(-1, this->Store()->StoreTicketRating(qid, 9, "", &reason));
    EXPECT_EQ(StoreFailureUnsettled, reason);
    this->Faults().Clear();
    EXPECT_EQ(0, this->RatedEvents(qid));
    EXPECT_EQ(1, this->LinesEqual("AUDIT ticket " + std::to_string(qid) +
                                  ": a requester rating may have been stored but its rating event was not recorded - "
                                  "the ticket could not be read back"));
}

TYPED_TEST(Ratings, AnInviteIsGivenBackAfterAFailedRating)
{
    uint64_t qid = this->CreateSimple();
    uint64_t invite = this->AddInvite(qid, "tok-r");
    EXPECT_EQ(1, this->Store()->UseRatingInvite(invite));
    auto rule = MakeRule(FaultKind::Update, kRatingUpdate, FaultAction::LoseUnrun);
    // Covers the first attempt and its repeat, so the rating certainly was not stored and giving
    // the invite back is right.
    rule.times = 2;
    this->Faults().Add(rule);
    int32_t reason = 0;
    EXPECT_EQ(-1, this->Store()->StoreTicketRating(qid, 6, "", &reason));
    EXPECT_EQ(StoreFailureLost, reason);
    this->Faults().Clear();
    EXPECT_EQ(1, this->Store()->ReleaseRatingInvite(invite));
    EXPECT_EQ("0", this->Used(invite));
    EXPECT_EQ(0, this->Store()->ReleaseRatingInvite(invite));  // not used: nothing to give back
    // A released invite works again, and the ticket is still unrated, so this second round stores
    // the 6.
    EXPECT_EQ(1, this->Store()->UseRatingInvite(invite));
    EXPECT_EQ(1, this->Store()->StoreTicketRating(qid, 6, "", &reason));
    EXPECT_EQ("6", this->TicketColumn(qid, "rating"));
    // Once a rating landed, a retry through a given-back invite is refused.
    EXPECT_EQ(1, this->Store()->ReleaseRatingInvite(invite));
    EXPECT_EQ(1, this->Store()->UseRatingInvite(invite));
    // The ticket, not the invite, stops a second rating: the invite was used successfully just
    // before, yet the answer is 0 and the 6 stays.
    EXPECT_EQ(0, this->Store()->StoreTicketRating(qid, 8, "", &reason));
    EXPECT_EQ("6", this->TicketColumn(qid, "rating"));
}

}  // namespace
