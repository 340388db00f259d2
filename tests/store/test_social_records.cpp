// Social channel records on SQLite files and MariaDB: message keys and their
// claims (raced by two stores, and refused by the unique key), poll cursors,
// conversations, the channel reads, and an incoming message with its event.
#include <gtest/gtest.h>

#include <string>

#include "db/hv_support_store.h"
#include "tests/store/hv_store_race.h"
#include "tests/store/hv_ticket_test_input.h"

namespace {

using hvtest::FaultAction;
using hvtest::FaultKind;
using hvtest::MakeRule;

// Drives the social channel calls of the store against each back end and compares answers, ids and
// stored rows. An incoming message is first claimed under a key made from its channel and platform
// id, then tied to a ticket and message; from then on a claim answers 0 and hands those ids back.
// An answer of 1 means the message still has to be stored, and -1 that the store could not find
// out. Fault rules and a second store bring about lost connections and races between the read and
// the insert of a claim. Later tests cover poll cursors, conversations, channel lists and the
// message itself.
template <class B> class SocialRecords : public hvtest::TicketStoreTest<B> {
protected:
    std::string KeyOf(const std::string& smid)
    {
        return this->Db().Value("SELECT msgkey FROM helvn_s_socialmsgid WHERE smid = " + smid);
    }
};
TYPED_TEST_SUITE(SocialRecords, hvtest::StoreBackends, hvtest::StoreBackendNames);

TYPED_TEST(SocialRecords, MessageKeysAndClaims)
{
    SupportStore* s = this->Store();
    // The outputs start at 9 so that a call that leaves them untouched shows; a new claim has to
    // set qid and mid to 0.
    uint64_t smid = 9, qid = 9, mid = 9;
    ASSERT_EQ(1, s->ClaimSocialMessageKey(3, "m.123", &smid, &qid, &mid));
    ASSERT_NE(0u, smid);
    EXPECT_EQ(0u, qid);
    EXPECT_EQ("9f06fdcaa267d9ed647ce7386e73973bac723e47fce98402dedaa99d5cf82f33", this->KeyOf(std::to_string(smid)));
    // The same id on channel 4 is another message.
    uint64_t other = 0;
    // Outputs the caller does not need may be null.
    ASSERT_EQ(1, s->ClaimSocialMessageKey(4, "m.123", &other, nullptr, nullptr));
    EXPECT_NE(smid, other);
    EXPECT_NE(this->KeyOf(std::to_string(smid)), this->KeyOf(std::to_string(other)));

    // Claimed but not stored: the next sweep gets the same claim.
    uint64_t again = 0;
    EXPECT_EQ(1, s->ClaimSocialMessageKey(3, "m.123", &again, &qid, &mid));
    EXPECT_EQ(smid, again);
    // Stored: later sweeps skip it.
    EXPECT_EQ(1, s->SetSocialMessageTicket(smid, 41, 77));
    // Once a ticket is recorded the claim answers 0, returns the ticket and message ids, and
    // clears smid so that it cannot be taken for an open claim.
    EXPECT_EQ(0, s->ClaimSocialMessageKey(3, "m.123", &again, &qid, &mid));
    EXPECT_EQ(41u, qid);
    EXPECT_EQ(77u, mid);
    EXPECT_EQ(0u, again);
    EXPECT_EQ(0, s->SetSocialMessageTicket(0, 41, 77));
    // Answers 0 for a claim row that does not exist, as for id 0 above, so a caller can tell that
    // nothing was recorded.
    EXPECT_EQ(0, s->SetSocialMessageTicket(999999, 41, 77));

    // No id: not de-duplicated, no row.
    EXPECT_EQ(1, s->ClaimSocialMessageKey(3, "", &again, &qid, &mid));
    EXPECT_EQ(0u, again);
    // An id over 624 bytes is kept cut; its key is of the whole id.
    std::string longId(700, 'x');
    uint64_t cutId = 0;
    ASSERT_EQ(1, s->ClaimSocialMessageKey(3, longId.c_str(), &cutId, nullptr, nullptr));
    EXPECT_EQ(std::string(624, 'x'),
              this->Db().Value("SELECT platformmsgid FROM helvn_s_socialmsgid WHERE smid = " + std::to_string(cutId)));
    uint64_t shorter = 0;
    // This id equals the stored, cut text of the 700-byte one. It still gets a row of its own,
    // because the key is worked out before the cut; a key of the cut text would make two messages
    // look like one.
    ASSERT_EQ(1, s->ClaimSocialMessageKey(3, longId.substr(0, 624).c_str(), &shorter, nullptr, nullptr));
    EXPECT_NE(cutId, shorter);
    // The rows are m.123 on channels 3 and 4 and the two long ids. The repeated claims and the
    // empty id added none.
    EXPECT_EQ(4, this->Db().Count("helvn_s_socialmsgid"));

    // A failed read: nothing may be assumed.
    this->Faults().Add(MakeRule(FaultKind::Select, "SELECT smid", FaultAction::DriverCode, 1, 1146));
    EXPECT_EQ(-1, s->ClaimSocialMessageKey(3, "m.999", &again, nullptr, nullptr));
}

TYPED_TEST(SocialRecords, AClaimRefusedByTheUniqueKeyReadsTheWinnersRow)
{
    // A rival writer stores the key between our read and our insert.
    auto rule = MakeRule(FaultKind::Insert, "INSERT INTO helvn_s_socialmsgid", FaultAction::CallbackFirst);
    // Runs just before the store's insert, when its read has already found no row. The insert then
    // breaks the unique key, and the store has to read the rival's row and return its smid.
    rule.callback = [this] {
        // The key must be the one the store works out for channel 3 and "m.123", as in the test
        // above; with a different key the two rows would not collide.
        this->Db().Exec("INSERT INTO helvn_s_socialmsgid (adddate, chanid, qid, mid, msgkey, platformmsgid) VALUES "
                        "(1, 3, 0, 0, '9f06fdcaa267d9ed647ce7386e73973bac723e47fce98402dedaa99d5cf82f33', 'm.123')");
    };
    this->Faults().Add(rule);
    uint64_t smid = 0;
    EXPECT_EQ(1, this->Store()->ClaimSocialMessageKey(3, "m.123", &smid, nullptr, nullptr));
    EXPECT_EQ(this->Db().Value("SELECT smid FROM helvn_s_socialmsgid"), std::to_string(smid));
    EXPECT_EQ(1, this->Db().Count("helvn_s_socialmsgid"));
    // The loser saw the unique-key refusal of its back end (19 SQLite, 1062 MariaDB).
    EXPECT_EQ(1, this->LinesEqual(std::string("DB insert failed: code ") + (this->kBackEnd == 1 ? "19" : "1062") +
                                  " (driver text not logged)"))
        << ::testing::PrintToString(this->Lines());

    // The same when the rival had already stored the message.
    this->Faults().Clear();
    // Claim once to learn the key the rival will store.
    uint64_t probe = 0;
    ASSERT_EQ(1, this->Store()->ClaimSocialMessageKey(4, "m.5", &probe, nullptr, nullptr));
    std::string key = this->KeyOf(std::to_string(probe));
    // The probe row has to go, or the next claim would find it on its first read and would not
    // reach the insert that sets off the callback.
    ASSERT_TRUE(this->Db().Exec("DELETE FROM helvn_s_socialmsgid WHERE smid = " + std::to_string(probe)));
    // The rule keeps its statement and action, and just the callback changes. The key is captured
    // by value because the rule runs it later, inside the claim.
    rule.callback = [this, key] {
        this->Db().Exec("INSERT INTO helvn_s_socialmsgid (adddate, chanid, qid, mid, msgkey, platformmsgid) VALUES "
                        "(1, 4, 8, 88, '" +
                        key + "', 'm.5')");
    };
    this->Faults().Add(rule);
    uint64_t qid = 0, mid = 0;
    // The rival's row already carries a ticket, so the refused insert ends in 0 with ids 8 and 88,
    // just as if the first read had found the row.
    EXPECT_EQ(0, this->Store()->ClaimSocialMessageKey(4, "m.5", nullptr, &qid, &mid));
    EXPECT_EQ(8u, qid);
    EXPECT_EQ(88u, mid);
}

TYPED_TEST(SocialRecords, InsertsLostAfterStoringAreFoundAgain)
{
    this->Faults().Add(MakeRule(FaultKind::Insert, "INSERT INTO helvn_s_socialmsgid", FaultAction::RunThenLose));
    uint64_t smid = 0;
    EXPECT_EQ(1, this->Store()->ClaimSocialMessageKey(3, "m.1", &smid, nullptr, nullptr));
    EXPECT_EQ(this->Db().Value("SELECT smid FROM helvn_s_socialmsgid"), std::to_string(smid));
    EXPECT_EQ(1, this->Db().Count("helvn_s_socialmsgid"));

    uint64_t qid = this->CreateSimple();
    ASSERT_NE(0u, qid);
    // The count is taken after the ticket is made, so whatever rows that left are not mistaken for
    // a repeated insert.
    long long before = this->Db().Count("helvn_s_message");
    this->Faults().Add(MakeRule(FaultKind::Insert, "INSERT INTO helvn_s_message", FaultAction::RunThenLose));
    ScopedTextBuffer text("Hello again");
    uint64_t mid = this->Store()->AddSocialMessage(qid, "Fan", "fan@social.example", text.get());
    EXPECT_NE(0u, mid);
    EXPECT_EQ(before + 1, this->Db().Count("helvn_s_message"));
    // One line from the claim and one from the message: both inserts were found again by reading
    // and not sent twice.
    EXPECT_EQ(2, this->LinesEqual(
                     "DB insert: the row was already stored before the connection was lost - not inserted again"));
}

TYPED_TEST(SocialRecords, TwoStoresClaimingOneNewMessage)
{
    hvtest::SecondStore other(&this->Db(), this->kBackEnd);
    ASSERT_TRUE(other.Ok());
    // A new id per round, so both stores start without a row and may race to the insert.
    for (int round = 0; round < 10; round++) {
        std::string id = "race." + std::to_string(round);
        uint64_t a = 0, b = 0;
        // -9 is not an answer of the claim, so a call that did not run would show.
        int32_t ra = -9, rb = -9;
        hvtest::RunTogether([&] { ra = this->Store()->ClaimSocialMessageKey(3, id.c_str(), &a, nullptr, nullptr); },
                            [&] { rb = other.get()->ClaimSocialMessageKey(3, id.c_str(), &b, nullptr, nullptr); });
        // Both stores get 1, since neither has stored the message yet: the loser reads the
        // winner's row and gets the same smid. So 1 says that the message is not stored, not that
        // this caller alone holds it.
        EXPECT_EQ(1, ra);
        EXPECT_EQ(1, rb);
        EXPECT_NE(0u, a);
        EXPECT_EQ(a, b);
    }
    EXPECT_EQ(10, this->Db().Count("helvn_s_socialmsgid"));
}

TYPED_TEST(SocialRecords, PollStateThreadsAndChannelReads)
{
    SupportStore* s = this->Store();
    EXPECT_EQ(1, s->SaveSocialPollState(2, "page-1", 100));
    EXPECT_EQ(1, s->SaveSocialPollState(2, std::string(1248, 'c').c_str(), 200));
    // A cursor over 1248 bytes is refused with -1 and not cut as a message id is. The row keeps
    // the cursor and time of the save before, which the length 1248 and the 200 below confirm.
    EXPECT_EQ(-1, s->SaveSocialPollState(2, std::string(1249, 'c').c_str(), 300));
    // A null cursor is stored as an empty one, so a channel can have its poll time saved before it
    // has a cursor.
    EXPECT_EQ(1, s->SaveSocialPollState(5, nullptr, 300));
    auto rows = this->Db().Query("SELECT chanid, LENGTH(pollcursor), lastpolled FROM helvn_s_socialpollstate ORDER BY "
                                 "chanid");
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ("1248", rows[0][1]);
    EXPECT_EQ("200", rows[0][2]);
    EXPECT_EQ("0", rows[1][1]);
    // A creating insert lost after storing is found again, not repeated.
    this->Faults().Add(MakeRule(FaultKind::Insert, "INSERT INTO helvn_s_socialpollstate", FaultAction::RunThenLose));
    EXPECT_EQ(1, s->SaveSocialPollState(6, "x", 1));
    EXPECT_EQ("1", this->Db().Value("SELECT COUNT(*) FROM helvn_s_socialpollstate WHERE chanid = 6"));

    SocialThreadRow thread;
    ClearSocialThreadRow(&thread);
    EXPECT_EQ(0, s->FindSocialThread(2, "", &thread));
    // Creates the conversation with ticket 0; the ticket is set in a separate step below.
    uint64_t stid = s->FindOrCreateSocialThread(2, 0, "t-1", "u-1");
    ASSERT_NE(0u, stid);
    // A thread id over 624 bytes gives 0 and no row. A cut id could stand for two conversations.
    EXPECT_EQ(0u, s->FindOrCreateSocialThread(2, 0, std::string(625, 't').c_str(), "u"));
    EXPECT_EQ(1, s->SetSocialThreadTicket(stid, 41));
    // Ticket 0 is refused, so a conversation cannot lose its ticket this way; the read below still
    // finds 41.
    EXPECT_EQ(0, s->SetSocialThreadTicket(stid, 0));
    EXPECT_EQ(1, s->SetSocialThreadLastSeen(stid, "m.9"));
    // Too long an id is refused with -1 and the old "m.9" stays in place.
    EXPECT_EQ(-1, s->SetSocialThreadLastSeen(stid, std::string(625, 'm').c_str()));
    EXPECT_EQ(1, s->FindSocialThread(2, "t-1", &thread));
    EXPECT_EQ(41u, thread.qid);
    EXPECT_STREQ("m.9", thread.lastseenmsgid.CStr());
    // The row owns its text, so it has to be freed before the row is cleared and filled by the
    // next read.
    FreeSocialThreadRowStrings(&thread);
    ClearSocialThreadRow(&thread);
    EXPECT_EQ(1, s->FindSocialThreadByTicket(41, &thread));
    EXPECT_EQ(stid, thread.stid);
    FreeSocialThreadRowStrings(&thread);
    EXPECT_EQ(0, s->FindSocialThreadByTicket(42, nullptr));

    // Channel B comes first but has displayorder 2, Off is inactive, and A has displayorder 1. The
    // active list must therefore hold two rows and begin with A.
    ASSERT_TRUE(this->Db().Exec(
        "INSERT INTO helvn_s_socialchannel (adddate, isnotactive, displayorder, chantype, name, accountid, "
        "accesstoken, "
        "accesssecret, extraconfig, pollintervalsecs, deptid) VALUES (1, 0, 2, 1, 'B', 'a', 'sealed', '', '', 60, 3), "
        "(1, 1, 1, 1, 'Off', 'a', '', '', '', 60, 3), (1, 0, 1, 2, 'A', 'a', '', '', '', 60, 3)"));
    SocialChannelRowList channels;
    ASSERT_EQ(2, s->ListActiveSocialChannels(&channels));
    EXPECT_STREQ("A", channels.first->name.CStr());
    FreeSocialChannelRowList(&channels);
    SocialChannelRow channel;
    ClearSocialChannelRow(&channel);
    // Id 2 is the second row inserted, the inactive one. Reading by id does not filter on
    // isnotactive as the list does.
    EXPECT_EQ(1, s->ReadSocialChannelById(2, &channel));  // inactive too
    EXPECT_STREQ("Off", channel.name.CStr());
    FreeSocialChannelRowStrings(&channel);
    EXPECT_EQ(0, s->ReadSocialChannelById(99, nullptr));
    ASSERT_TRUE(this->Db().Exec("INSERT INTO helvn_s_socialroute (adddate, isnotactive, displayorder, keywords, "
                                "deptid) VALUES (1, 0, 1, 'billing', 2), (1, 1, 1, 'x', 2)"));
    SocialRouteRowList routes;
    EXPECT_EQ(1, s->ListActiveSocialRoutes(&routes));
    FreeSocialRouteRowList(&routes);
    DeptRowList depts;
    EXPECT_EQ(this->Db().Count("helvn_s_dept"), s->ListDepartments(&depts));
    FreeDeptRowList(&depts);
}

TYPED_TEST(SocialRecords, AnIncomingMessageJoinsItsTicket)
{
    uint64_t qid = this->CreateSimple();
    ASSERT_NE(0u, qid);
    // Gives the ticket an old time and another updater type, so the checks below can tell that the
    // new message changed both.
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_query SET lastupdated = 5, updatertype = 2"));
    ScopedTextBuffer text("Still broken");
    std::string name(700, 'n');
    uint64_t mid = this->Store()->AddSocialMessage(qid, name.c_str(), "fan@social.example", text.get());
    ASSERT_NE(0u, mid);
    auto m = this->Db().Query("SELECT msgtype, chtype, subject, LENGTH(firstname), email, format, textcontent, adddate "
                              "FROM helvn_s_message WHERE mid = " +
                              std::to_string(mid));
    ASSERT_EQ(1u, m.size());
    EXPECT_EQ("100", m[0][0]);
    EXPECT_EQ("4", m[0][1]);
    EXPECT_EQ("", m[0][2]);
    // The 700-byte name is cut to 624 bytes and the message is kept, where an overlong thread id
    // is refused.
    EXPECT_EQ("624", m[0][3]);
    EXPECT_EQ("fan@social.example", m[0][4]);
    EXPECT_EQ("Still broken", m[0][6]);
    // The message and the ticket must carry the same time, so a single value has to serve both
    // writes.
    EXPECT_EQ(m[0][7], this->TicketColumn(qid, "lastupdated"));
    EXPECT_EQ("1", this->TicketColumn(qid, "updatertype"));
    EXPECT_EQ("1", this->Db().Value("SELECT COUNT(*) FROM helvn_s_queryevent WHERE eventcode = 200 AND qid = " +
                                    std::to_string(qid)));
    // A missing ticket id or a null text gives 0, the same answer as a failed insert.
    EXPECT_EQ(0u, this->Store()->AddSocialMessage(0, "n", "e", text.get()));
    EXPECT_EQ(0u, this->Store()->AddSocialMessage(qid, "n", "e", nullptr));

    // The ticket cannot be read back: the message stays, one line says the event is missing.
    this->ClearLines();
    // Breaks the ticket read that the event needs, not the insert of the message. The message id
    // is still returned, because giving 0 for a stored message would invite the caller to store it
    // again.
    this->Faults().Add(MakeRule(FaultKind::Select, "SELECT qid", FaultAction::DriverCode, 1, 1146));
    EXPECT_NE(0u, this->Store()->AddSocialMessage(qid, "n", "e", text.get()));
    EXPECT_EQ(1, this->LinesEqual("AUDIT ticket event 200 for ticket " + std::to_string(qid) +
                                  " was not stored - the ticket could not be read"));
}

}  // namespace
