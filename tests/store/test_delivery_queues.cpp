// The webhook delivery and agent notification queues on SQLite files and
// MariaDB: due lists, claims (raced by two stores, and lost after applying),
// saved outcomes with cut failure texts, and the recovery of abandoned claims.
#include <gtest/gtest.h>

#include <string>

#include "db/hv_support_store.h"
#include "tests/store/hv_store_race.h"
#include "tests/store/hv_ticket_test_input.h"

namespace {

using hvtest::FaultAction;
using hvtest::FaultKind;
using hvtest::MakeRule;

// The tests judge a store by its tables: a queue row is inserted with plain SQL, one store method
// runs on it, and the row is read back with SQL. Rules added through Faults() make chosen
// statements fail, with or without having run. The states seen here are 0 waiting, 1 claimed, 2
// final and 3 given up; while a row is claimed, nextattempt holds the claim's deadline. Deliveries
// and notifications follow the same scheme, each in a table of its own.
const char kGivenUpDelivery[] =
    "the service stopped while sending this delivery on every attempt (crash or restart mid-send) - given up";
// The recovery test compares both texts whole with lasterr, so a new wording in the store has to
// be repeated here.
const char kGivenUpNotification[] =
    "the service stopped while sending this notification on every attempt (crash or restart mid-send) - given up";

template <class B> class DeliveryQueues : public hvtest::FaultStoreTest<B> {
protected:
    // A delivery row in the given state; its id.
    std::string AddDelivery(int state, int attempts, long long nextattempt)
    {
        EXPECT_TRUE(this->Db().Exec("INSERT INTO helvn_s_webhookdelivery (adddate, whid, qid, eventcode, wstatus, "
                                    "attempts, nextattempt, lastcode, lasterr, payload) VALUES (1, 7, 9, 200, " +
                                    std::to_string(state) + ", " + std::to_string(attempts) + ", " +
                                    std::to_string(nextattempt) + ", 0, '', '{}')"));
        return this->Db().Value("SELECT MAX(wdid) FROM helvn_s_webhookdelivery");
    }
    std::string AddNotification(int state, int attempts, long long nextattempt)
    {
        EXPECT_TRUE(this->Db().Exec("INSERT INTO helvn_s_agentnotify (adddate, qid, sid, eventcode, nstatus, "
                                    "attempts, nextattempt, lasterr, qtag, subject) VALUES (1, 9, 4, 210, " +
                                    std::to_string(state) + ", " + std::to_string(attempts) + ", " +
                                    std::to_string(nextattempt) + ", '', 'ABC-1', 'Printer')"));
        return this->Db().Value("SELECT MAX(anid) FROM helvn_s_agentnotify");
    }
    // The tests index by this column order: 0 state, 1 attempts, 2 nextattempt, 3 lasterr, all as
    // text. An unknown id gives an empty vector, so index only a row known to exist.
    std::vector<std::string> Delivery(const std::string& id)
    {
        auto rows = this->Db().Query("SELECT wstatus, attempts, nextattempt, lasterr FROM helvn_s_webhookdelivery "
                                     "WHERE wdid = " +
                                     id);
        return rows.empty() ? std::vector<std::string>() : rows[0];
    }
    std::vector<std::string> Notification(const std::string& id)
    {
        auto rows = this->Db().Query("SELECT nstatus, attempts, nextattempt, lasterr FROM helvn_s_agentnotify "
                                     "WHERE anid = " +
                                     id);
        return rows.empty() ? std::vector<std::string>() : rows[0];
    }
};
TYPED_TEST_SUITE(DeliveryQueues, hvtest::StoreBackends, hvtest::StoreBackendNames);

TYPED_TEST(DeliveryQueues, DueListsServeTheLowestDueWaitingRows)
{
    // A time equal to the asked time 100 counts as due. The table starts empty, so these rows get
    // ids 1 to 60, ten more than one list hands out.
    for (int i = 0; i < 60; i++) this->AddDelivery(0, 0, 100);
    this->AddDelivery(0, 0, 101);  // not yet due
    // This row and the next have a time well before 100, so only their state can keep them off the
    // list.
    this->AddDelivery(1, 0, 50);   // claimed
    this->AddDelivery(2, 1, 50);   // final
    for (int i = 0; i < 25; i++) this->AddNotification(0, 0, 100);
    this->AddNotification(3, 6, 50);

    WebhookDeliveryRowList due;
    ASSERT_EQ(50, this->Store()->ListDueWebhookDeliveries(&due, 100));
    uint64_t expected = 1;
    for (auto* r = due.first; r; r = r->next) EXPECT_EQ(expected++, r->wdid);
    EXPECT_EQ("{}", std::string(due.first->payload.CStr()));
    // The list is emptied first; a failed read gives an empty list.
    this->Faults().Add(MakeRule(FaultKind::Select, "SELECT wdid", FaultAction::DriverCode, 1, 1146));
    // The list still holds the 50 rows of the read above. The result is 0 as for an empty queue,
    // so it does not tell a caller that the read failed.
    EXPECT_EQ(0, this->Store()->ListDueWebhookDeliveries(&due, 100));
    EXPECT_EQ(0, due.count);
    FreeWebhookDeliveryRowList(&due);

    AgentNotifyRowList notes;
    ASSERT_EQ(20, this->Store()->ListDueAgentNotifications(&notes, 100));
    EXPECT_EQ(1u, notes.first->anid);
    EXPECT_EQ(20u, notes.last->anid);
    FreeAgentNotifyRowList(&notes);
}

TYPED_TEST(DeliveryQueues, TwoStoresClaimingOneRowOneWins)
{
    hvtest::SecondStore other(&this->Db(), this->kBackEnd);
    ASSERT_TRUE(other.Ok());
    for (int round = 0; round < 10; round++) {
        std::string wdid = this->AddDelivery(0, 0, 100);
        std::string anid = this->AddNotification(0, 0, 100);
        // A claim answers 1 or 0 here, so a call that did not run cannot pass for either with -9.
        int32_t a = -9, b = -9, c = -9, d = -9;
        hvtest::RunTogether(
            [&] {
                // Both sides claim the same two rows, with deadline 1000 here and 2000 there, so
                // the row itself tells later who won.
                a = this->Store()->ClaimWebhookDelivery(std::stoull(wdid), 1000);
                c = this->Store()->ClaimAgentNotification(std::stoull(anid), 1000);
            },
            [&] {
                b = other.get()->ClaimWebhookDelivery(std::stoull(wdid), 2000);
                d = other.get()->ClaimAgentNotification(std::stoull(anid), 2000);
            });
        EXPECT_EQ(1, a + b) << a << " " << b;
        EXPECT_TRUE((a == 1 && b == 0) || (a == 0 && b == 1));
        EXPECT_TRUE((c == 1 && d == 0) || (c == 0 && d == 1)) << c << " " << d;
        // The row names the winner's deadline.
        EXPECT_EQ(a == 1 ? "1000" : "2000", this->Delivery(wdid)[2]);
        EXPECT_EQ(c == 1 ? "1000" : "2000", this->Notification(anid)[2]);
    }
    // A claimed or final row is not claimable again.
    std::string held = this->AddDelivery(1, 0, 100);
    EXPECT_EQ(0, this->Store()->ClaimWebhookDelivery(std::stoull(held), 500));
    EXPECT_EQ(0, this->Store()->ClaimWebhookDelivery(999999, 500));
}

TYPED_TEST(DeliveryQueues, ALostClaimIsJudgedByReadingTheRow)
{
    const std::string claim = "UPDATE helvn_s_webhookdelivery SET wstatus = 1";
    // times is how many matching statements the fault hits, expected the claim's answer, state the
    // wstatus afterwards. One loss before running is made good by a second try, so the fault must
    // hit twice to end in -1 with the row still waiting.
    struct Case {
        const char* name;
        FaultAction action;
        int times;
        int expected;
        const char* state;
    } cases[] = {
        {"applied, answer lost", FaultAction::RunThenLose, 1, 1, "1"},
        {"lost before running: run once more", FaultAction::LoseUnrun, 1, 1, "1"},
        {"lost twice, still waiting", FaultAction::LoseUnrun, 2, -1, "0"},
        {"conflict twice", FaultAction::Transient, 2, -1, "0"},
    };
    for (const Case& c : cases) {
        std::string wdid = this->AddDelivery(0, 0, 100);
        this->Faults().Clear();
        auto rule = MakeRule(FaultKind::Update, claim, c.action);
        rule.times = c.times;
        this->Faults().Add(rule);
        EXPECT_EQ(c.expected, this->Store()->ClaimWebhookDelivery(std::stoull(wdid), 777)) << c.name;
        EXPECT_EQ(c.state, this->Delivery(wdid)[0]) << c.name;
    }
    // Another sweep claimed it while our answer was lost: not ours.
    std::string wdid = this->AddDelivery(0, 0, 100);
    this->Faults().Clear();
    this->Faults().Add(MakeRule(FaultKind::Update, claim, FaultAction::LoseUnrun));
    // The claim's UPDATE did not run, so the store reads the row to see what became of it. The
    // callback runs just before that SELECT and lets a rival claim the row with deadline 5.
    auto rival = MakeRule(FaultKind::Select, "SELECT wdid", FaultAction::CallbackFirst);
    rival.callback = [&] {
        this->Db().Exec("UPDATE helvn_s_webhookdelivery SET wstatus = 1, nextattempt = 5 WHERE wdid = " + wdid);
    };
    this->Faults().Add(rival);
    // The row is claimed, but its deadline is 5 and not 777, so the answer is a definite 0 instead
    // of -1. The 5 read back below shows that the claim was not run over the rival's.
    EXPECT_EQ(0, this->Store()->ClaimWebhookDelivery(std::stoull(wdid), 777));
    EXPECT_EQ("5", this->Delivery(wdid)[2]);

    std::string anid = this->AddNotification(0, 0, 100);
    this->Faults().Clear();
    this->Faults().Add(
        MakeRule(FaultKind::Update, "UPDATE helvn_s_agentnotify SET nstatus = 1", FaultAction::RunThenLose));
    EXPECT_EQ(1, this->Store()->ClaimAgentNotification(std::stoull(anid), 777));
}

TYPED_TEST(DeliveryQueues, RecoveryCountsTheAbandonedAttempt)
{
    // Recovery runs at time 100. With deadline 99 the claim has run out and its attempt is
    // counted: 4 becomes 5 and the row waits again, 5 becomes 6 and the row is given up. Deadline
    // 100 is not yet past, so that row keeps state 1 and its 5 attempts.
    struct Case {
        int attempts;
        long long deadline;
        const char* state;
        const char* attemptsAfter;
        bool givenUp;
    } cases[] = {
        {4, 99, "0", "5", false}, {5, 99, "3", "6", true}, {5, 100, "1", "5", false},  // the deadline has not passed
    };
    for (const Case& c : cases) {
        std::string wdid = this->AddDelivery(1, c.attempts, c.deadline);
        std::string anid = this->AddNotification(1, c.attempts, c.deadline);
        int32_t givenUp = -1;
        // The return value counts rows put back to waiting; rows given up are counted apart, in
        // the second argument.
        int32_t back = this->Store()->RecoverWebhookClaims(100, &givenUp);
        EXPECT_EQ(c.givenUp ? 1 : 0, givenUp);
        EXPECT_EQ(c.state[0] == '0' ? 1 : 0, back);
        auto row = this->Delivery(wdid);
        EXPECT_EQ(c.state, row[0]) << c.attempts;
        EXPECT_EQ(c.attemptsAfter, row[1]) << c.attempts;
        EXPECT_EQ(c.givenUp ? kGivenUpDelivery : "", row[3]);

        back = this->Store()->RecoverAgentNotificationClaims(100, &givenUp);
        EXPECT_EQ(c.givenUp ? 1 : 0, givenUp);
        EXPECT_EQ(c.state[0] == '0' ? 1 : 0, back);
        row = this->Notification(anid);
        EXPECT_EQ(c.state, row[0]);
        EXPECT_EQ(c.attemptsAfter, row[1]);
        EXPECT_EQ(c.givenUp ? kGivenUpNotification : "", row[3]);
        // Ends the rows of this round, so that the next round's counts speak of its own rows
        // alone.
        this->Db().Exec("UPDATE helvn_s_webhookdelivery SET wstatus = 2; UPDATE helvn_s_agentnotify SET nstatus = 2");
    }
}

TYPED_TEST(DeliveryQueues, AGiveUpWhoseAnswerWasLostIsCountedOnce)
{
    std::string doomed = this->AddDelivery(1, 5, 10);
    std::string other = this->AddDelivery(1, 1, 10);
    // Matches the UPDATE that gives up. It adds to attempts instead of setting a value, so running
    // it again after the lost answer would turn the 5 into 7.
    this->Faults().Add(MakeRule(FaultKind::Update,
                                "UPDATE helvn_s_webhookdelivery SET wstatus = ?, attempts = "
                                "attempts + 1",
                                FaultAction::RunThenLose));
    int32_t givenUp = -1;
    EXPECT_EQ(0, this->Store()->RecoverWebhookClaims(100, &givenUp));
    EXPECT_EQ(1, givenUp);
    EXPECT_EQ("3", this->Delivery(doomed)[0]);
    EXPECT_EQ("6", this->Delivery(doomed)[1]);  // not run a second time
    EXPECT_EQ("1", this->Delivery(other)[0]);   // the recovery stopped; the next one puts it back
    this->Faults().Clear();
    // The doomed row is no longer claimed, so this run gives up nothing and puts back the other
    // row, its attempts going from 1 to 2.
    EXPECT_EQ(1, this->Store()->RecoverWebhookClaims(100, &givenUp));
    EXPECT_EQ(0, givenUp);
    EXPECT_EQ("6", this->Delivery(doomed)[1]);
    EXPECT_EQ("2", this->Delivery(other)[1]);
}

TYPED_TEST(DeliveryQueues, SavesWriteTheOutcomeWithACutText)
{
    std::string wdid = this->AddDelivery(1, 0, 100);
    std::string anid = this->AddNotification(1, 0, 100);
    // 622 ASCII bytes, then three-byte characters: byte 625 falls inside one.
    std::string text(622, 'a');
    while (text.size() < 700) text += "\xE2\x82\xAC";
    // The row goes back to waiting with next time 500 and code 503. The first three-byte character
    // takes bytes 623 to 625; a cut inside it steps back to 622, so no broken character is stored.
    EXPECT_EQ(1, this->Store()->SaveWebhookDeliveryResult(std::stoull(wdid), 0, 1, 500, 503, text.c_str()));
    auto row = this->Delivery(wdid);
    EXPECT_EQ("0", row[0]);
    EXPECT_EQ("500", row[2]);
    EXPECT_EQ(text.substr(0, 622), row[3]);
    EXPECT_EQ("503", this->Db().Value("SELECT lastcode FROM helvn_s_webhookdelivery WHERE wdid = " + wdid));
    // Lost after applying: repeated at once (absolute values).
    this->Faults().Add(
        MakeRule(FaultKind::Update, "UPDATE helvn_s_agentnotify SET nstatus = ?", FaultAction::RunThenLose));
    // The repeat writes values that are already there and still has to answer 1. A null text is
    // accepted.
    EXPECT_EQ(1, this->Store()->SaveAgentNotificationResult(std::stoull(anid), 2, 1, 0, nullptr));
    EXPECT_EQ("2", this->Notification(anid)[0]);
    EXPECT_EQ(0, this->Store()->SaveWebhookDeliveryResult(999999, 2, 1, 0, 200, ""));
    EXPECT_EQ(0, this->Store()->SaveAgentNotificationResult(999999, 2, 1, 0, ""));
}

TYPED_TEST(DeliveryQueues, ReadWebhookById)
{
    ASSERT_TRUE(this->Db().Exec("INSERT INTO helvn_s_webhook (adddate, isnotactive, name, url, secret, eventmask, "
                                "deptid) VALUES (5, 1, 'Ops', 'https://hooks.example/x', 'sealed', 36, 2)"));
    WebhookRow row;
    ClearWebhookRow(&row);
    EXPECT_EQ(1, this->Store()->ReadWebhookById(1, &row));  // inactive rows too
    EXPECT_STREQ("https://hooks.example/x", row.url.CStr());
    EXPECT_EQ(36u, row.eventmask);
    FreeWebhookRowStrings(&row);
    // The row pointer may be null. An id without a row gives 0 and the failed read below gives -1,
    // so a caller can tell a missing webhook from a database error.
    EXPECT_EQ(0, this->Store()->ReadWebhookById(2, nullptr));
    this->Faults().Add(MakeRule(FaultKind::Select, "SELECT whid", FaultAction::DriverCode, 1, 1146));
    EXPECT_EQ(-1, this->Store()->ReadWebhookById(1, nullptr));
}

}  // namespace
