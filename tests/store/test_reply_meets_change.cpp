// A requester's reply and an agent's change meeting on one ticket, on SQLite
// files and MariaDB, met on purpose through the test build's hold points: a
// reply whose caller read the ticket before an agent closed it, two replies
// to one finished ticket, a fixed race of replies against closes, and a
// change whose commit answer was lost while another request changed the same
// ticket before the look.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/hv_support_store.h"
#include "store/hv_store_types.h"
#include "store/hv_ticket_updates.h"
#include "tests/store/hv_store_race.h"
#include "tests/store/hv_ticket_test_input.h"
#include "tests/support/hv_held_points.h"

namespace {

using hvtest::Background;
using hvtest::FaultAction;
using hvtest::FaultKind;
using hvtest::HeldPoints;
using hvtest::MakeRule;

const uint64_t kBo = 5, kCy = 9;
const uint64_t kSeenDept = 3;  // the department of the tickets made here

// What the portal tells from an outcome: "could not be reopened just now"
// when the ticket was not updated, or a reopen was due and did not happen.
bool ToldNotReopened(const ReplyOutcome& outcome)
{
    return !outcome.ticketupdated || (outcome.statuschanged && !outcome.reopened);
}

template <class B> class ReplyMeetsChange : public hvtest::TicketStoreTest<B> {
protected:
    void SetUp() override
    {
        hvtest::TicketStoreTest<B>::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure()) return;
        qid_ = this->CreateSimple();
        ASSERT_NE(0u, qid_);
        this->ClearEvents();
    }

    // A second request thread's store: its own connection to the database.
    std::unique_ptr<hvtest::SecondStore> Other()
    {
        std::unique_ptr<hvtest::SecondStore> other(new hvtest::SecondStore(&this->Db(), this->kBackEnd));
        EXPECT_TRUE(other->Ok());
        EXPECT_EQ(0, other->get()->LoadConfiguration());
        return other;
    }
    // The ticket as a page reads it before the reply is sent.
    struct PageRead {
        QueryRow row;
        PageRead() { ClearQueryRow(&row); }
        ~PageRead() { FreeQueryRowStrings(&row); }
    };
    void Read(SupportStore* store, uint64_t qid, PageRead* read)
    {
        FreeQueryRowStrings(&read->row);
        ClearQueryRow(&read->row);
        ASSERT_EQ(1, store->ReadTicketById(qid, &read->row));
    }
    static uint64_t Reply(SupportStore* store, QueryRow* row, ReplyOutcome* outcome)
    {
        ScopedTextBuffer text("Still broken"), plain("Still broken");
        return store->AddRequesterReply(row, row->aid, "Ann", "Lee", "ann@x.org", text.get(), plain.get(), 1, nullptr,
                                        nullptr, outcome);
    }
    std::string Col(uint64_t qid, const std::string& column) { return this->TicketColumn(qid, column); }
    // The ticket's events as "code:status", oldest first.
    std::vector<std::string> EventStatuses(uint64_t qid)
    {
        std::vector<std::string> out;
        for (auto& row : this->Db().Query("SELECT eventcode, status FROM helvn_s_queryevent WHERE qid = " +
                                          std::to_string(qid) + " ORDER BY qeid"))
            out.push_back(row[0] + ":" + row[1]);
        return out;
    }
    std::string NewestEventStatus(uint64_t qid)
    {
        auto events = EventStatuses(qid);
        return events.empty() ? "" : events.back().substr(events.back().find(':') + 1);
    }
    std::string S(int code) { return std::to_string(this->StatusOfCode(code)); }

    uint64_t qid_ = 0;
};
TYPED_TEST_SUITE(ReplyMeetsChange, hvtest::StoreBackends, hvtest::StoreBackendNames);

// The portal read the ticket open; an agent resolves it before the reply's
// transaction begins. The reply reopens it, and every event tells the status
// the ticket then had.
TYPED_TEST(ReplyMeetsChange, AReplyHeldAfterItsPageReadReopensATicketClosedMeanwhile)
{
    ASSERT_EQ(this->S(100), this->Col(this->qid_, "statusid"));
    typename TestFixture::PageRead page;
    this->Read(this->Store(), this->qid_, &page);
    auto agent = this->Other();
    ReplyOutcome outcome = {};
    uint64_t mid = 0;
    {
        HeldPoints points("requester-deciding");
        Background reply(points, [&] { mid = TestFixture::Reply(this->Store(), &page.row, &outcome); });
        ASSERT_TRUE(points.WaitHeld("requester-deciding"));
        ASSERT_EQ(1, agent->get()->SetTicketStatus(this->qid_, this->StatusOfCode(600), kSeenDept, kBo, "Bo", "Ek",
                                                   "bo@x.org"));
        points.LetGo("requester-deciding");
        reply.Join();
    }
    ASSERT_NE(0u, mid);
    EXPECT_EQ(this->S(900) + "|1", this->Col(this->qid_, "statusid") + "|" + this->Col(this->qid_, "reopencount"));
    EXPECT_EQ((std::vector<std::string>{"400:" + this->S(600), "200:" + this->S(900), "400:" + this->S(900)}),
              this->EventStatuses(this->qid_));
    EXPECT_EQ(this->Col(this->qid_, "statusid"), this->NewestEventStatus(this->qid_));
    EXPECT_FALSE(ToldNotReopened(outcome));
    EXPECT_EQ(1, outcome.reopened);
    // The caller's row is the ticket as the reply left it.
    EXPECT_EQ(this->S(900), std::to_string(page.row.statusid));
}

// Two requesters' pages read one resolved ticket; both replies are held
// before their transactions and let go in turn. The first reopens it, the
// second finds it open: one reopen, and neither is told it could not be
// reopened.
TYPED_TEST(ReplyMeetsChange, TwoRepliesHeldOnOneResolvedTicketReopenItOnce)
{
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_query SET statusid = " + this->S(600) +
                                " WHERE qid = " + std::to_string(this->qid_)));
    typename TestFixture::PageRead first, second;
    this->Read(this->Store(), this->qid_, &first);
    this->Read(this->Store(), this->qid_, &second);
    auto twin = this->Other();
    ReplyOutcome one = {}, two = {};
    uint64_t midOne = 0, midTwo = 0;
    {
        // The first reply stops at the first point; the second passes it and
        // stops at the next one, still before its transaction.
        HeldPoints points("requester-deciding,requester-decided");
        Background a(points, [&] { midOne = TestFixture::Reply(this->Store(), &first.row, &one); });
        ASSERT_TRUE(points.WaitHeld("requester-deciding"));
        Background b(points, [&] { midTwo = TestFixture::Reply(twin->get(), &second.row, &two); });
        ASSERT_TRUE(points.WaitHeld("requester-decided"));
        points.LetGo("requester-deciding");
        a.Join();
        points.LetGo("requester-decided");
        b.Join();
    }
    ASSERT_NE(0u, midOne);
    ASSERT_NE(0u, midTwo);
    EXPECT_EQ(this->S(900) + "|1", this->Col(this->qid_, "statusid") + "|" + this->Col(this->qid_, "reopencount"));
    EXPECT_EQ((std::vector<std::string>{"200:" + this->S(900), "400:" + this->S(900), "200:" + this->S(900)}),
              this->EventStatuses(this->qid_));
    EXPECT_FALSE(ToldNotReopened(one));
    EXPECT_FALSE(ToldNotReopened(two));
    EXPECT_EQ(1, one.reopened);
    EXPECT_EQ(0, two.statuschanged);
    EXPECT_EQ(1, two.ticketupdated);
}

// Replies against changes to finished states, started together on two
// connections, each reply sent from a page read before the round: whoever
// commits last, the ticket's status is the one its newest event recorded,
// and no reply's event records a finished ticket.
TYPED_TEST(ReplyMeetsChange, RacedRepliesAndClosesLeaveEveryTicketAtItsNewestEvent)
{
    const int kTickets = 3, kRounds = 12;
    const int finished[] = {600, 700, 800, 850};
    std::vector<uint64_t> tickets = {this->qid_};
    for (int i = 1; i < kTickets; i++) tickets.push_back(this->CreateSimple());
    auto agent = this->Other();
    for (int round = 0; round < kRounds; round++) {
        for (uint64_t qid : tickets) {
            typename TestFixture::PageRead page;
            this->Read(this->Store(), qid, &page);
            ReplyOutcome outcome = {};
            uint64_t mid = 0;
            int32_t changed = -1;
            const uint32_t to = this->StatusOfCode(finished[(round + static_cast<int>(qid)) % 4]);
            hvtest::RunTogether(
                [&] { mid = TestFixture::Reply(this->Store(), &page.row, &outcome); },
                [&] { changed = agent->get()->SetTicketStatus(qid, to, kSeenDept, kCy, "Cy", "Ek", "cy@x.org"); });
            ASSERT_NE(0u, mid) << "round " << round;
            ASSERT_TRUE(changed == 1 || changed == 2) << "round " << round << ": " << changed;
            EXPECT_FALSE(ToldNotReopened(outcome)) << "round " << round;
        }
    }
    for (uint64_t qid : tickets) {
        SCOPED_TRACE("ticket " + std::to_string(qid));
        EXPECT_EQ(this->Col(qid, "statusid"), this->NewestEventStatus(qid));
        // Every reply left its ticket open or reopened.
        for (const std::string& event : this->EventStatuses(qid))
            for (int code : finished) EXPECT_NE("200:" + this->S(code), event);
    }
    EXPECT_EQ(kTickets * kRounds,
              std::stoi(this->Db().Value("SELECT COUNT(*) FROM helvn_s_queryevent WHERE eventcode = 200")));
}

// A status change whose commit stood but whose answer was lost; before it
// looks, another request changes the same ticket's status (an event of the
// same code). The look finds the change's own event: answered once, no
// second event, and the newer change kept.
TYPED_TEST(ReplyMeetsChange, ALostCommitsLookIsNotMisledByANewerChangeOfTheSameCode)
{
    const uint32_t hold = this->StatusOfCode(400), progress = this->StatusOfCode(300);
    auto other = this->Other();
    this->Faults().Add(MakeRule(FaultKind::Update, "COMMIT", FaultAction::RunThenLose));
    int32_t answer = 0;
    {
        HeldPoints points("change-commit-lost");
        Background change(points, [&] {
            answer = this->Store()->SetTicketStatus(this->qid_, hold, kSeenDept, kBo, "Bo", "Ek", "bo@x.org");
        });
        ASSERT_TRUE(points.WaitHeld("change-commit-lost"));
        ASSERT_EQ(1, other->get()->SetTicketStatus(this->qid_, progress, kSeenDept, kCy, "Cy", "Ek", "cy@x.org"));
        points.LetGo("change-commit-lost");
        change.Join();
    }
    EXPECT_EQ(1, this->Faults().Fired());
    EXPECT_EQ(1, answer);
    EXPECT_EQ(std::to_string(progress), this->Col(this->qid_, "statusid"));
    EXPECT_EQ((std::vector<std::string>{"400:" + std::to_string(hold), "400:" + std::to_string(progress)}),
              this->EventStatuses(this->qid_));
    // Its AUDIT ticket line once, as for any change that stood.
    int lines = 0;
    for (const std::string& line : this->Lines())
        if (line.find("AUDIT ticket") == 0 && line.find("Bo Ek") != std::string::npos) lines++;
    EXPECT_EQ(1, lines);
}

}  // namespace
