// Ticket updates on SQLite files and MariaDB: agent replies and notes with
// their assignment and events, the single-step updates and their refusals,
// escalation after a lost connection, single-step changes stored with their
// event or not at all, requester replies that reopen and are kept whole or not
// at all, and the search indexer's wake event.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "db/hv_support_store.h"
#include "db/hv_write_transaction.h"
#include "search/hv_search_service.h"
#include "store/hv_attachment_blocks.h"
#include "store/hv_store_types.h"
#include "store/hv_ticket_updates.h"
#include "tests/store/hv_ticket_test_input.h"

namespace {

using hvtest::FaultAction;
using hvtest::FaultKind;
using hvtest::MakeRule;

// Two agents, so that the one a ticket is assigned to and the one who makes the change can be told
// apart.
const uint64_t kBo = 5, kCy = 9;

// Each test starts with one ticket, qid_, whose events have been cleared. The reply helpers read
// the ticket again for each call, so a reply works on the state the previous step left.
template <class B> class TicketUpdates : public hvtest::TicketStoreTest<B> {
protected:
    void SetUp() override
    {
        hvtest::TicketStoreTest<B>::SetUp();
        // The base may have skipped the test or failed while preparing the database. Its return
        // does not stop this override, so the state is asked for here before the store is used.
        if (this->IsSkipped() || this->HasFatalFailure()) return;
        qid_ = this->CreateSimple();
        ASSERT_NE(0u, qid_);
        // Drops the events of the ticket's creation, so a test's list starts with its own first
        // change.
        this->ClearEvents();
    }
    void TearDown() override
    {
        // Done before the base ends the test. A test that never called Row frees a zeroed row
        // here.
        FreeQueryRowStrings(&row_);
        hvtest::TicketStoreTest<B>::TearDown();
    }
    // Reads the ticket into the shared row and returns a pointer to it. A second call frees the
    // strings of the first, so a pointer kept from before must not be used for its texts
    // afterwards.
    QueryRow* Row()
    {
        FreeQueryRowStrings(&row_);
        ClearQueryRow(&row_);
        EXPECT_EQ(1, this->Store()->ReadTicketById(qid_, &row_));
        return &row_;
    }
    // note is 1 for an internal note and 0 for a reply to the requester; status is a statusid,
    // with 0 for leaving it unchanged. updated receives 1 when the ticket's row was written too,
    // which can be 0 although the message was stored.
    uint64_t Reply(uint64_t sid, int32_t note, uint32_t status, int32_t* updated = nullptr,
                   AttachmentPartList* parts = nullptr)
    {
        ScopedTextBuffer text("<p>Done</p>"), plain("Done");
        return this->Store()->AddAgentReply(Row(), sid, sid == kBo ? "Bo" : "Cy", "Ek", "agent@x.org", text.get(),
                                            plain.get(), note, status, parts, nullptr, updated);
    }
    // The author is the ticket's own requester, taken from the row just read. outcome tells what
    // happened besides the message: ticket stamped, status changed, reopened, event recorded.
    uint64_t RequesterReply(ReplyOutcome* outcome, AttachmentPartList* parts = nullptr)
    {
        ScopedTextBuffer text("Still broken"), plain("Still broken");
        QueryRow* row = Row();
        return this->Store()->AddRequesterReply(row, row->aid, "Ann", "Lee", "ann@x.org", text.get(), plain.get(), 1,
                                                parts, nullptr, outcome);
    }
    std::string Col(const std::string& column) { return this->TicketColumn(qid_, column); }
    // The value is put into the SQL unquoted. A failed update marks the test as failed but returns
    // from this helper alone.
    void SetCol(const std::string& column, const std::string& value)
    {
        ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_query SET " + column + " = " + value +
                                    " WHERE qid = " + std::to_string(qid_)));
    }
    // Declaring this overload hides the base's Events, which takes a ticket id; the using line
    // below brings that one back for the call made here.
    std::vector<int> Events() { return this->Events(qid_); }
    using hvtest::TicketStoreTest<B>::Events;

    uint64_t qid_ = 0;
    // Zeroed from the start, because both Row and TearDown free its strings before anything may
    // have been read into it.
    QueryRow row_ = {};
};
TYPED_TEST_SUITE(TicketUpdates, hvtest::StoreBackends, hvtest::StoreBackendNames);

// A note leaves an unassigned ticket unassigned and records 350 alone. A reply takes the ticket:
// 300 for the message and 500 for the assignment.
TYPED_TEST(TicketUpdates, NoteThenReplyOnAnUnassignedTicket)
{
    int32_t updated = -1;
    ASSERT_NE(0u, this->Reply(kBo, 1, 0, &updated));
    EXPECT_EQ(1, updated);
    EXPECT_EQ("0", this->Col("sid"));
    EXPECT_EQ(std::vector<int>{350}, this->Events());

    this->ClearEvents();
    ASSERT_NE(0u, this->Reply(kBo, 0, 0, &updated));
    EXPECT_EQ(1, updated);
    // Bo is now the assigned agent, prevsid keeps the 0 from before, and the updater columns name
    // him as the one who wrote last.
    EXPECT_EQ((std::vector<std::string>{"5", "0", "2", "5", "Bo"}),
              this->Db().Query("SELECT sid, prevsid, updatertype, updaterid, updaterfirstname FROM helvn_s_query "
                               "WHERE qid = " +
                               std::to_string(this->qid_))[0]);
    EXPECT_EQ((std::vector<int>{300, 500}), this->Events());
    EXPECT_EQ(0, this->Db().Count("helvn_s_agentnotify"));  // he took it himself
    // Message type 200 marks a reply to the requester; the earlier note is stored under another
    // type, so this finds one row.
    EXPECT_EQ((std::vector<std::string>{"4", "1", "5"}),
              this->Db().Query("SELECT format, chtype, authorid FROM helvn_s_message WHERE msgtype = 200")[0]);
}

TYPED_TEST(TicketUpdates, StatusGivenWithReplyAndNote)
{
    // Passing the status the ticket already has must count as no change.
    uint32_t current = static_cast<uint32_t>(std::stoul(this->Col("statusid")));
    ASSERT_NE(0u, this->Reply(kBo, 0, current));
    EXPECT_EQ((std::vector<int>{300, 500}), this->Events());  // same status: no 400

    this->ClearEvents();
    // A marker no real clock would produce: a note with a status change must leave it, since the
    // 77 is expected again below.
    this->SetCol("lastupdated", "77");
    // This 400 is the code of a status, turned into its id; the 400 in the event list below is the
    // event for a status change.
    uint32_t hold = this->StatusOfCode(400);
    ASSERT_NE(0u, this->Reply(kBo, 1, hold));
    EXPECT_EQ((std::vector<int>{350, 400}), this->Events());
    EXPECT_EQ(std::to_string(hold), this->Col("statusid"));
    EXPECT_EQ("77", this->Col("lastupdated"));
}

// The reply reads an unassigned ticket, and before its update another connection assigns Bo. Cy's
// update is meant for the ticket as it was read, so it must not overwrite him.
TYPED_TEST(TicketUpdates, AnotherConnectionTakesTheTicketBeforeTheGuardedReply)
{
    int32_t updated = -1;
    if (std::is_same<TypeParam, hvtest::SqliteBackend>::value) {
        // The reply's transaction holds SQLite's write lock from its start: no
        // other connection can take the ticket between its read and its update.
        this->SetCol("sid", std::to_string(kBo));
    } else {
        hvtest::FaultRule take =
            MakeRule(FaultKind::Update, "UPDATE helvn_s_query SET sid = ?, prevsid = ?, lastupdated",
                     FaultAction::CallbackFirst);
        // Runs just before the matched update is sent, which is after the reply has read the
        // ticket and decided to take it.
        take.callback = [this] { this->SetCol("sid", std::to_string(kBo)); };
        this->Faults().Add(take);
        ASSERT_NE(0u, this->Reply(kCy, 0, 0, &updated));
        // The message is stored and has its 300, but the ticket's row was not written: updated is
        // 0, Bo stays, and there is no 500 for an assignment that did not happen.
        EXPECT_EQ(0, updated);
        EXPECT_EQ(std::to_string(kBo), this->Col("sid"));
        EXPECT_EQ(std::vector<int>{300}, this->Events());
    }

    // The next reply finds him assigned, keeps him and stamps itself.
    this->ClearEvents();
    ASSERT_NE(0u, this->Reply(kCy, 0, 0, &updated));
    EXPECT_EQ(1, updated);
    // Reads "5|9": the ticket is still Bo's while Cy is recorded as the last updater. On both back
    // ends this part starts with Bo assigned.
    EXPECT_EQ(std::to_string(kBo) + "|" + std::to_string(kCy), this->Col("sid") + "|" + this->Col("updaterid"));
    EXPECT_EQ(std::vector<int>{300}, this->Events());
}

// The reply is one transaction: a failure after which the database rolled
// the whole transaction back (a full SQLite file; a deadlock on MariaDB) keeps
// nothing of it, and a commit whose answer was lost is settled by the stored
// message.
TYPED_TEST(TicketUpdates, AReplyWithItsPictureIsKeptWholeOrNotAtAll)
{
    const bool sqlite = std::is_same<TypeParam, hvtest::SqliteBackend>::value;
    // The store's own connection is needed because SQLite's page limit belongs to one connection;
    // set through another, it would not stop the reply.
    CDBU* db = this->Connection();
    hvtest::TicketInput picture;
    picture.AddFile("shot.png", std::string(1 << 20, 'p'));  // two blocks
    // None of the reply's parts may be left: no file, no block, no message of type 200, no event,
    // and no assignment.
    auto nothingKept = [&](const char* why) {
        EXPECT_EQ(0, this->Db().Count("helvn_s_attachment")) << why;
        EXPECT_EQ(0, this->Db().Count("helvn_s_attachmentblock")) << why;
        EXPECT_EQ("0", this->Db().Value("SELECT COUNT(*) FROM helvn_s_message WHERE msgtype = 200")) << why;
        EXPECT_EQ(std::vector<int>{}, this->Events()) << why;
        EXPECT_EQ("0", this->Col("sid")) << why;
    };

    if (sqlite) {
        // Room for the message and the picture's row, not for its blocks.
        long long pages = std::stoll(this->Db().Value("PRAGMA page_count"));
        // The limit is put 24 pages above the present size. With pages of 4096 bytes that is 98304
        // bytes, while the picture has 1048576, so the file fills up in the middle of the reply.
        ASSERT_GE(
            db->Update(("PRAGMA max_page_count = " + std::to_string(pages + 24) + ";").c_str(), 0, nullptr, nullptr),
            0);
    } else {
        // 1213 is MariaDB's deadlock error, after which the server has rolled back the whole
        // transaction and not just the one insert.
        this->Faults().Add(
            MakeRule(FaultKind::Insert, "INSERT INTO helvn_s_attachmentblock", FaultAction::DriverCode, 1, 1213));
    }
    // The events' AUDIT ticket lines only for a reply that was kept.
    auto eventLines = [this] { return this->LinesStarting("AUDIT ticket " + this->Col("qtag") + " (qid ").size(); };
    this->ClearLines();  // the ticket's own created line
    EXPECT_EQ(0u, this->Reply(kBo, 0, 0, nullptr, &picture.parts));
    // The limit is lifted again, or the commit cases below would run out of room before they reach
    // their COMMIT.
    if (sqlite) ASSERT_GE(db->Update("PRAGMA max_page_count = 1073741823;", 0, nullptr, nullptr), 0);
    nothingKept("rolled back by the database");
    // The refusal is logged exactly once under the ticket's number. The event lines name the
    // ticket by its tag instead, so the two kinds can be counted apart.
    EXPECT_EQ(1, this->LinesEqual("AUDIT ticket " + std::to_string(this->qid_) +
                                  ": an agent reply was not stored - the database refused it and nothing of it was "
                                  "kept"));
    EXPECT_EQ(0u, eventLines());

    // The commit's answer lost before it ran, or the commit refused: nothing;
    // lost after it ran: all of it.
    for (FaultAction failed : {FaultAction::LoseUnrun, FaultAction::DriverCode}) {
        // Both failures leave the database without the reply, and the call answers 0 for both. The
        // earlier rule goes first so that the commit is the one statement that fails.
        this->Faults().Clear();
        hvtest::FaultRule rule = MakeRule(FaultKind::Update, "COMMIT", failed);
        // Used by the DriverCode round alone: 19 is SQLite's constraint error, 1180 MariaDB's
        // error during COMMIT.
        rule.driverCode = sqlite ? 19 : 1180;
        this->Faults().Add(rule);
        EXPECT_EQ(0u, this->Reply(kBo, 0, 0, nullptr, &picture.parts));
        nothingKept(failed == FaultAction::LoseUnrun ? "commit lost before it ran" : "commit refused");
        EXPECT_EQ(0u, eventLines());
    }
    this->Faults().Clear();
    // Now the commit takes effect and its answer is lost. Answering 0 would invite the agent to
    // send the reply again, so the store must find the message and report it as saved.
    this->Faults().Add(MakeRule(FaultKind::Update, "COMMIT", FaultAction::RunThenLose));
    int32_t updated = -1;
    uint64_t mid = this->Reply(kBo, 0, 0, &updated, &picture.parts);
    EXPECT_EQ(1, this->Faults().Fired());
    ASSERT_NE(0u, mid);
    EXPECT_EQ(1, updated);
    // The id returned is that of the single stored reply, and the picture hangs on the same id.
    // Together with the two blocks this shows that the reply was neither lost nor stored twice.
    EXPECT_EQ(std::to_string(mid), this->Db().Value("SELECT mid FROM helvn_s_message WHERE msgtype = 200"));
    EXPECT_EQ(std::to_string(mid), this->Db().Value("SELECT mid FROM helvn_s_attachment"));
    EXPECT_EQ(2, this->Db().Count("helvn_s_attachmentblock"));
    EXPECT_EQ((std::vector<int>{300, 500}), this->Events());
    // One line for event 300 and one for 500, written although the commit's own answer never
    // arrived.
    EXPECT_EQ(2u, eventLines());
}

// A BEGIN that fails, for whatever cause, is handled as a lost connection: a
// reply or a change runs once more; failing again it is not saved, and
// nothing of it is kept.
TYPED_TEST(TicketUpdates, ABeginThatFailsIsTriedOnceMore)
{
    const bool sqlite = std::is_same<TypeParam, hvtest::SqliteBackend>::value;
    const std::string begin = sqlite ? "BEGIN IMMEDIATE" : "START TRANSACTION";
    // run reduces the different answers to "saved or not". events is what a saved write leaves:
    // 300 and 500 for the agent's reply, 200 for the requester's, 500 for the assignment.
    const struct {
        const char* write;
        std::function<bool()> run;  // true: saved
        int events;
    } writes[] = {
        {"agent reply", [this] { return this->Reply(kBo, 0, 0) != 0; }, 2},
        {"requester reply",
         [this] {
             ReplyOutcome outcome = {};
             return this->RequesterReply(&outcome) != 0;
         },
         1},
        {"assignment",
         [this] { return this->Store()->AssignTicket(this->qid_, kCy, kCy, "Cy", "Ek", "cy@x.org", 0) == 1; }, 1},
    };
    for (const auto& w : writes) {
        // With one refusal the second BEGIN works and the write is saved. With two, both attempts
        // are used up and nothing may be stored.
        for (int times = 1; times <= 2; times++) {
            SCOPED_TRACE(std::string(w.write) + (times == 1 ? ", once" : ", twice"));
            // Unassigned again before each round; otherwise the agent's reply would record no 500,
            // and assigning Cy a second time would answer 2.
            this->SetCol("sid", "0");
            this->ClearEvents();
            this->Faults().Clear();
            hvtest::FaultRule refused =
                MakeRule(FaultKind::Update, begin, FaultAction::DriverCode, 1, sqlite ? 1 : 1064);
            refused.times = times;
            this->Faults().Add(refused);
            EXPECT_EQ(times == 1, w.run());
            // The count also shows that the store stops after its second attempt: with two
            // refusals a third BEGIN would have worked and the write would have been saved.
            EXPECT_EQ(times, this->Faults().Fired());
            EXPECT_EQ(times == 1 ? static_cast<size_t>(w.events) : 0u, this->Events().size());
        }
    }
}

// The five single-step changes share their answers: 1 for changed, 2 for already so, 0 for
// refused. Just the first kind records an event.
TYPED_TEST(TicketUpdates, SingleStepUpdatesAndTheirRefusals)
{
    SupportStore* s = this->Store();
    const uint64_t q = this->qid_;
    EXPECT_EQ(1, s->AssignTicket(q, kBo, kCy, "Cy", "Ek", "cy@x.org", 0));
    EXPECT_EQ(2, s->AssignTicket(q, kBo, kCy, "Cy", "Ek", "cy@x.org", 0));
    // The last argument asks for the assignment only if nobody has the ticket. Bo has it, so Cy is
    // refused and not put in his place.
    EXPECT_EQ(0, s->AssignTicket(q, kCy, kCy, "Cy", "Ek", "cy@x.org", 1));  // only if unassigned
    EXPECT_EQ(std::vector<int>{500}, this->Events());
    // Cy made the assignment, so Bo is told about it; the repeated call and the refused one added
    // no second row.
    EXPECT_EQ(std::to_string(kBo), this->Db().Value("SELECT sid FROM helvn_s_agentnotify"));
    EXPECT_EQ(1, s->SetTicketPriority(q, 4, 3, kCy, nullptr, nullptr, nullptr));
    EXPECT_EQ(2, s->SetTicketPriority(q, 4, 3, kCy, nullptr, nullptr, nullptr));
    EXPECT_EQ(1, s->SetTicketStatus(q, this->StatusOfCode(300), 3, kCy, nullptr, nullptr, nullptr));
    // Status id 0 is no status here and is refused, although 0 in a reply means "leave it as it
    // is".
    EXPECT_EQ(0, s->SetTicketStatus(q, 0, 3, kCy, nullptr, nullptr, nullptr));
    EXPECT_EQ((std::vector<int>{500, 600, 400}), this->Events());

    // Department seen 3, ticket now in 4.
    this->SetCol("deptid", "4");
    EXPECT_EQ(0, s->SetTicketPriority(q, 1, 3, kCy, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, s->SetTicketEscalation(q, 0, 3, kCy, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, s->SetTicketStatus(q, this->StatusOfCode(200), 3, kCy, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, s->TransferTicketDepartment(q, 6, 3, kCy, nullptr, nullptr, nullptr));
    // Here the department seen is right and the target is the one the ticket is already in, so the
    // answer is 2, not a refusal.
    EXPECT_EQ(2, s->TransferTicketDepartment(q, 4, 4, kCy, nullptr, nullptr, nullptr));

    // A merged ticket refuses all five.
    this->SetCol("mergedto", "99");
    EXPECT_EQ(0, s->AssignTicket(q, kCy, kCy, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(0, s->SetTicketPriority(q, 1, 4, kCy, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, s->SetTicketEscalation(q, 0, 4, kCy, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, s->SetTicketStatus(q, this->StatusOfCode(200), 4, kCy, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, s->TransferTicketDepartment(q, 6, 4, kCy, nullptr, nullptr, nullptr));
    // Still the 500, 600 and 400 from the top of the test.
    EXPECT_EQ(3u, this->Events().size());
    EXPECT_EQ(0, s->AssignTicket(0, kCy, kCy, nullptr, nullptr, nullptr, 0));
}

// A step raises the level by one or, with reset, returns it to 0. The answers are 1 for changed, 2
// for a reset at 0, and 3 for a ticket already at the top level 9.
TYPED_TEST(TicketUpdates, EscalationSteps)
{
    SupportStore* s = this->Store();
    const uint64_t q = this->qid_;
    // The columns are level before, reset, answer and level after: {2, 0, 1, 3} raises 2 to 3, and
    // {9, 0, 3, 9} stays at the top.
    struct Case {
        uint32_t level;
        int32_t reset;
        int32_t result;
        uint32_t after;
    } cases[] = {{9, 0, 3, 9}, {0, 1, 2, 0}, {2, 0, 1, 3}, {5, 1, 1, 0}};
    for (const Case& c : cases) {
        this->SetCol("escalationlevel", std::to_string(c.level));
        EXPECT_EQ(c.result, s->SetTicketEscalation(q, c.reset, 3, kBo, nullptr, nullptr, nullptr)) << c.level;
        EXPECT_EQ(std::to_string(c.after), this->Col("escalationlevel")) << c.level;
    }
    // Two of the four cases changed the level, so there are two events.
    EXPECT_EQ((std::vector<int>{650, 650}), this->Events());

    // Lost after it was applied: the lost connection took the transaction
    // with it, and the change runs once more from its read: one level up.
    this->Faults().Clear();
    this->Faults().Add(
        MakeRule(FaultKind::Update, "UPDATE helvn_s_query SET escalationlevel", FaultAction::RunThenLose));
    this->SetCol("escalationlevel", "2");
    // The update is sent twice and the level still ends at 3. If the first one had survived the
    // lost connection, the second run would have read 3 and stored 4.
    EXPECT_EQ(1, s->SetTicketEscalation(q, 0, 3, kBo, nullptr, nullptr, nullptr));
    EXPECT_EQ("3", this->Col("escalationlevel"));
    EXPECT_EQ(2, this->Faults().Count(FaultKind::Update, "UPDATE helvn_s_query SET escalationlevel"));
    EXPECT_EQ((std::vector<int>{650, 650, 650}), this->Events());
}

// A single-step change is stored with its event, its webhook delivery and
// its notification, or not at all; a lost connection or lost commit runs it
// once more, never twice over.
TYPED_TEST(TicketUpdates, ChangeCommitsWithItsEvent)
{
    const bool sqlite = TypeParam::kDialect == SqlDialectSqlite;
    const int32_t other = sqlite ? 1 : 1064;
    // With this webhook in place a change has a third row to keep or lose along with itself. Its
    // deptid of 0 takes in the ticket although that is in department 3.
    ASSERT_TRUE(this->Db().Exec("INSERT INTO helvn_s_webhook (adddate, isnotactive, name, url, secret, eventmask, "
                                "deptid) VALUES (1, 0, 'Ops', 'https://hooks.example/x', '', 127, 0)"));
    SupportStore* s = this->Store();
    const uint32_t open = this->StatusOfCode(100), hold = this->StatusOfCode(400);
    struct Case {
        const char* name;
        // Chooses the write under test. The notification can be refused only on an assignment,
        // because a status change writes none.
        bool assign;  // else a status change from open to on hold
        FaultKind kind;
        const char* prefix;
        FaultAction action;
        int times;  // 0: every matching statement
        int32_t result;
    } cases[] = {
        {"event refused", false, FaultKind::Insert, "INSERT INTO helvn_s_queryevent", FaultAction::DriverCode, 0, -1},
        {"delivery refused", false, FaultKind::Insert, "INSERT INTO helvn_s_webhookdelivery", FaultAction::DriverCode,
         0, -1},
        {"notification refused", true, FaultKind::Insert, "INSERT INTO helvn_s_agentnotify", FaultAction::DriverCode, 0,
         -1},
        {"ticket read lost", false, FaultKind::Select, "SELECT qid, qtag", FaultAction::LoseUnrun, 0, -1},
        {"update lost once", false, FaultKind::Update, "UPDATE helvn_s_query SET statusid", FaultAction::LoseUnrun, 1,
         1},
        {"event lost after it ran", true, FaultKind::Insert, "INSERT INTO helvn_s_queryevent", FaultAction::RunThenLose,
         1, 1},
        {"commit not made", false, FaultKind::Update, "COMMIT", FaultAction::LoseUnrun, 1, 1},
        {"commit made, answer lost", true, FaultKind::Update, "COMMIT", FaultAction::RunThenLose, 1, 1},
    };
    for (const Case& c : cases) {
        // All cases use one ticket, so its status, its agent and the rows of the previous case are
        // put back first; a change that is already in place would answer 2.
        this->SetCol("statusid", std::to_string(open));
        this->SetCol("sid", "0");
        ASSERT_TRUE(this->Db().Exec("DELETE FROM helvn_s_webhookdelivery"));
        ASSERT_TRUE(this->Db().Exec("DELETE FROM helvn_s_agentnotify"));
        this->ClearEvents();
        hvtest::FaultRule rule =
            MakeRule(c.kind, c.prefix, c.action, 1, c.action == FaultAction::DriverCode ? other : 0);
        rule.times = c.times;
        this->Faults().Add(rule);
        // Kept as one callable because a failed case runs exactly the same change a second time.
        auto change = [&] {
            return c.assign ? s->AssignTicket(this->qid_, kBo, kCy, "Cy", "Ek", "cy@x.org", 0)
                            : s->SetTicketStatus(this->qid_, hold, 3, kCy, "Cy", "Ek", "cy@x.org");
        };
        // In the case of the lost commit answer the assignment has taken effect. Running it again
        // would find Bo there already and answer 2, so the expected 1 shows that the store looked
        // before repeating.
        EXPECT_EQ(c.result, change()) << c.name;
        this->Faults().Clear();
        const std::string column = c.assign ? "sid" : "statusid";
        const std::string changed = std::to_string(c.assign ? kBo : hold);
        // After a -1 the old value must be back and all three side tables empty. The second try
        // then has to succeed, so the checks below apply to each case.
        if (c.result != 1) {
            EXPECT_EQ(c.assign ? "0" : std::to_string(open), this->Col(column)) << c.name;
            EXPECT_TRUE(this->Events().empty()) << c.name;
            EXPECT_EQ(0, this->Db().Count("helvn_s_webhookdelivery")) << c.name;
            EXPECT_EQ(0, this->Db().Count("helvn_s_agentnotify")) << c.name;
            EXPECT_EQ(1, change()) << c.name;  // and it can be done again
        }
        // Whichever way the case went, the change is there once now, with one event and one
        // delivery; two rows would mean that an earlier run had not been undone.
        EXPECT_EQ(changed, this->Col(column)) << c.name;
        EXPECT_EQ(std::vector<int>{c.assign ? 500 : 400}, this->Events()) << c.name;
        EXPECT_EQ(1, this->Db().Count("helvn_s_webhookdelivery")) << c.name;
        EXPECT_EQ(c.assign ? 1 : 0, this->Db().Count("helvn_s_agentnotify")) << c.name;
    }
}

// A transfer does not carry the old SLA choice along: the rules of the new department are applied,
// and the ticket gets the policy they name.
TYPED_TEST(TicketUpdates, TransferChoosesTheSlaPolicyAgain)
{
    ASSERT_TRUE(this->Db().Exec("INSERT INTO helvn_s_slalot (adddate, isnotactive, displayorder, name, sladesc) VALUES "
                                "(1, 0, 1, 'Gold', '')"));
    std::string lot = this->Db().Value("SELECT MAX(slalotid) FROM helvn_s_slalot");
    ASSERT_TRUE(this->Db().Exec("INSERT INTO helvn_s_dept_sla (adddate, isnotactive, displayorder, deptid, slalotid, "
                                "matchcond, matchdomain, matchfname, matchfvalue) VALUES (1, 0, 1, 4, " +
                                lot + ", 4, 'X.org', '', '')"));
    // The policy and its rule went straight into the tables, so the store has to load its
    // configuration again before it can use them; 0 means that it loaded.
    ASSERT_EQ(0, this->Store()->LoadConfiguration());
    EXPECT_EQ("0", this->Col("slalotid"));
    EXPECT_EQ(1, this->Store()->TransferTicketDepartment(this->qid_, 4, 3, kBo, "Bo", "Ek", "bo@x.org"));
    // Policy and department are compared as one text, for example "1|4" for policy 1, so a failure
    // shows both.
    EXPECT_EQ(lot + "|4", this->Col("slalotid") + "|" + this->Col("deptid"));
    EXPECT_EQ(std::vector<int>{700}, this->Events());
    // A new ticket of that department gets it at creation.
    hvtest::TicketInput in;
    // The same rule must also be found when a ticket is opened in department 4, without a
    // transfer.
    in.request.deptid = 4;
    uint64_t created = this->Create(&in);
    EXPECT_EQ(lot, this->TicketColumn(created, "slalotid"));
}

// A requester's reply to a finished ticket puts it into the status of code 900 and counts the
// reopening. Where that status does not exist, the reply is stored and stamped but the status
// stays.
TYPED_TEST(TicketUpdates, RequesterRepliesReopenOrStamp)
{
    this->SetCol("statusid", std::to_string(this->StatusOfCode(600)));
    ReplyOutcome outcome = {};
    ASSERT_NE(0u, this->RequesterReply(&outcome));
    EXPECT_EQ(std::to_string(this->StatusOfCode(900)) + "|1", this->Col("statusid") + "|" + this->Col("reopencount"));
    // 200 for the reply and then 400 for the status change that the reopening is.
    EXPECT_EQ((std::vector<int>{200, 400}), this->Events());
    EXPECT_EQ(1, outcome.ticketupdated);
    EXPECT_EQ(1, outcome.statuschanged);
    EXPECT_EQ(1, outcome.reopened);
    EXPECT_EQ(1, outcome.eventrecorded);
    EXPECT_EQ("2", this->Db().Value("SELECT chtype FROM helvn_s_message WHERE msgtype = 100 AND textcontent = "
                                    "'Still broken'"));

    // Lost after the reopen ran: settled by reading, reopened once.
    this->ClearEvents();
    // Code 800 is a second finished status from which a reply reopens.
    this->SetCol("statusid", std::to_string(this->StatusOfCode(800)));
    this->Faults().Add(
        MakeRule(FaultKind::Update, "UPDATE helvn_s_query SET statusid = ?, reopencount", FaultAction::RunThenLose));
    ASSERT_NE(0u, this->RequesterReply(&outcome));
    // 2 and not 3: the count was 1 before this reply, and the update whose answer was lost may
    // count once.
    EXPECT_EQ("2", this->Col("reopencount"));
    EXPECT_EQ(1, outcome.reopened);
    EXPECT_EQ((std::vector<int>{200, 400}), this->Events());

    // Without a reopened status only the stamp and 200.
    this->ClearEvents();
    // Takes the target of a reopening away. The configuration is then loaded again, because the
    // store works from its loaded statuses.
    ASSERT_TRUE(this->Db().Exec("DELETE FROM helvn_s_status WHERE code = 900"));
    ASSERT_EQ(0, this->Store()->LoadConfiguration());
    this->SetCol("statusid", std::to_string(this->StatusOfCode(600)));
    // Set to the agent's value first, so the 1 read below must come from this reply's stamp.
    this->SetCol("updatertype", "2");
    ASSERT_NE(0u, this->RequesterReply(&outcome));
    // Status and count are as before the reply; just the updater type went from 2 to 1.
    EXPECT_EQ(std::to_string(this->StatusOfCode(600)) + "|2|1",
              this->Col("statusid") + "|" + this->Col("reopencount") + "|" + this->Col("updatertype"));
    EXPECT_EQ(std::vector<int>{200}, this->Events());
    EXPECT_EQ(1, outcome.ticketupdated);
    EXPECT_EQ(0, outcome.statuschanged);
}

// Two messages of one author in one second: the second's insert is lost
// before it ran, and the re-check must not take the first for it.
TYPED_TEST(TicketUpdates, ALostInsertIsNotTakenForTheSameSecondsEarlierMessage)
{
    // Both messages get this same time and the same author, so the text is the only thing that
    // tells them apart.
    const int64_t when = 1765000000;
    ScopedTextBuffer first("First words"), second("Second words");
    uint64_t one =
        this->Store()->InsertTicketMessage(this->qid_, 100, 7, "Ann", "Lee", "ann@x.org", first.get(), 0, 0, when);
    ASSERT_NE(0u, one);
    this->Faults().Add(MakeRule(FaultKind::Insert, "INSERT INTO helvn_s_message", FaultAction::LoseUnrun));
    // The first attempt to insert never ran. If the check after the lost connection compared
    // author and second alone, it would find "First words" and hand back its id, and the second
    // message would be gone without a trace.
    uint64_t two =
        this->Store()->InsertTicketMessage(this->qid_, 100, 7, "Ann", "Lee", "ann@x.org", second.get(), 0, 0, when);
    EXPECT_EQ(1, this->Faults().Fired());
    EXPECT_NE(one, two);
    // Exactly one: the lost insert has to be sent again, and must not end up stored twice.
    EXPECT_EQ("1", this->Db().Value("SELECT COUNT(*) FROM helvn_s_message WHERE textcontent = 'Second words'"));
    // A further look at the id itself: a row with the right text is not enough if the caller is
    // given another row's number.
    if (two != 0) {
        EXPECT_EQ("Second words",
                  this->Db().Value("SELECT textcontent FROM helvn_s_message WHERE mid = " + std::to_string(two)));
    }
}

// With requireallfiles set, a reply whose second file is refused is given up altogether, although
// the message and the first file had gone in.
TYPED_TEST(TicketUpdates, RequesterReplyThatLosesARequiredFile)
{
    hvtest::TicketInput files;
    files.AddFile("a.txt", "alpha");
    files.AddFile("b.txt", "beta");
    this->Faults().Add(
        MakeRule(FaultKind::Insert, "INSERT INTO helvn_s_attachment (", FaultAction::DriverCode, 2, 1062));
    ReplyOutcome outcome = {};
    // A nonzero value other than 1, to show that it counts as yes and that the call leaves a plain
    // 1 in the field.
    outcome.requireallfiles = 9;
    EXPECT_EQ(0u, this->RequesterReply(&outcome, &files.parts));
    EXPECT_EQ(StoreFailureFilesMissing, outcome.reason);
    EXPECT_EQ(1, outcome.requireallfiles);
    EXPECT_EQ(2, outcome.filesgiven);
    // Reports how far the attempt got, one file of two. It does not describe the database, where
    // that file was taken back with the reply.
    EXPECT_EQ(1, outcome.filesstored);
    EXPECT_EQ(1, this->Db().Count("helvn_s_message"));  // the first message only
    EXPECT_EQ(0, this->Db().Count("helvn_s_attachment"));
    EXPECT_EQ(std::vector<int>{}, this->Events());
}

// A requester's reply with files on a finished ticket is one transaction: the
// message, both files, the reopen and the events 200 and 400 with their
// webhook deliveries are kept whole or not at all. A run the database took
// back runs once more (never twice over); a commit whose answer was lost is
// settled by the stored message; a file the database refuses leaves the rest.
TYPED_TEST(TicketUpdates, ARequesterReplyWithFilesIsKeptWholeOrNotAtAll)
{
    const bool sqlite = std::is_same<TypeParam, hvtest::SqliteBackend>::value;
    const int32_t other = sqlite ? 1 : 1064;
    ASSERT_TRUE(this->Db().Exec("INSERT INTO helvn_s_webhook (adddate, isnotactive, name, url, secret, eventmask, "
                                "deptid) VALUES (1, 0, 'Ops', 'https://hooks.example/x', '', 127, 0)"));
    // The statuses of code 600, to which each case returns the ticket, and 900, in which a kept
    // reply must leave it.
    const std::string finished = std::to_string(this->StatusOfCode(600));
    const std::string reopened = std::to_string(this->StatusOfCode(900));
    // One planned failure. A case holds a list of them, because losing the commit's answer and
    // then failing the check that follows needs two at once.
    struct Rule {
        FaultKind kind;
        const char* prefix;
        FaultAction action;
        int times;  // 0: every matching statement
        int32_t code;
    };
    const Rule eventLost = {FaultKind::Insert, "INSERT INTO helvn_s_queryevent", FaultAction::LoseUnrun, 1, 0};
    // result and stored are separate because they can differ: in the last case the rows are in the
    // database, but the store cannot find that out, answers -4 and gives the reason as unsettled.
    // runs tells a reply that was repeated (2) from one that was settled by looking (1).
    struct Case {
        const char* name;
        std::vector<Rule> rules;
        int32_t result;  // of AddRequesterReplyWithFiles
        bool stored;     // the reply's rows are in the database
        int files;       // of those, the files
        int runs;        // message inserts sent
        int32_t reason;
        const char* line;  // the AUDIT line of a reply not kept
    } cases[] = {
        {"plain", {}, 1, true, 2, 1, 0, nullptr},
        {"event lost once", {eventLost}, 1, true, 2, 2, 0, nullptr},
        {"block lost after it ran",
         {{FaultKind::Insert, "INSERT INTO helvn_s_attachmentblock", FaultAction::RunThenLose, 1, 0}},
         1,
         true,
         2,
         2,
         0,
         nullptr},
        {"delivery lost after it ran",
         {{FaultKind::Insert, "INSERT INTO helvn_s_webhookdelivery", FaultAction::RunThenLose, 1, 0}},
         1,
         true,
         2,
         2,
         0,
         nullptr},
        {"commit not made", {{FaultKind::Update, "COMMIT", FaultAction::LoseUnrun, 1, 0}}, 1, true, 2, 2, 0, nullptr},
        {"commit made, answer lost",
         {{FaultKind::Update, "COMMIT", FaultAction::RunThenLose, 1, 0}},
         1,
         true,
         2,
         1,
         0,
         nullptr},
        {"a file refused",
         {{FaultKind::Insert, "INSERT INTO helvn_s_attachment (", FaultAction::DriverCode, 1, other}},
         1,
         true,
         1,
         1,
         0,
         nullptr},
        {"every event lost",
         {{FaultKind::Insert, "INSERT INTO helvn_s_queryevent", FaultAction::LoseUnrun, 0, 0}},
         -4,
         false,
         0,
         2,
         StoreFailureOther,
         "a requester reply was not stored - the database refused it and nothing of it was kept"},
        {"commit answer lost, check failed",
         {{FaultKind::Update, "COMMIT", FaultAction::RunThenLose, 1, 0},
          {FaultKind::Select, "SELECT mid, qid", FaultAction::LoseUnrun, 0, 0}},
         -4,
         true,
         2,
         1,
         StoreFailureUnsettled,
         "a requester reply may have been stored - the commit's answer was lost and the check failed"},
    };
    // The files differ in size so that both a single block and a file cut across two blocks are
    // read back and compared.
    const std::string notes = "the first of two files", shot(1 << 20, 'p');  // one block, two blocks
    // The ticket is the same throughout and its reopencount is not put back, so the expected value
    // grows by one with each case that is kept.
    int reopens = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A kept reply has moved the ticket to the reopened status; without this the next one
        // would find nothing to reopen.
        this->SetCol("statusid", finished);
        this->ClearEvents();
        ASSERT_TRUE(this->Db().Exec("DELETE FROM helvn_s_webhookdelivery"));
        this->ClearLines();
        this->Faults().Clear();
        for (const Rule& r : c.rules) {
            hvtest::FaultRule rule = MakeRule(r.kind, r.prefix, r.action, 1, r.code);
            rule.times = r.times;
            this->Faults().Add(rule);
        }
        hvtest::TicketInput files;
        files.AddFile("notes.txt", notes);
        files.AddFile("shot.bin", shot);
        // The case's name is part of the text, which makes this reply's rows easy to find among
        // those of earlier cases.
        const std::string text = std::string("Reply ") + c.name;
        ScopedTextBuffer plain(text.c_str()), rich(("<p>" + text + "</p>").c_str());
        QueryRow* row = this->Row();
        // Starts nonzero, so on failure the call itself must set it to 0; a caller could otherwise
        // take the old number for a stored message.
        uint64_t mid = 7;
        ReplyOutcome outcome = {};
        EXPECT_EQ(c.result,
                  this->Store()->AddRequesterReplyWithFiles(row, row->aid, "Ann", "Lee", "ann@x.org", plain.get(),
                                                            rich.get(), &files.parts, 0, &mid, &outcome));
        // Each run of the transaction sends the message insert once, so this counts runs and not
        // stored rows.
        EXPECT_EQ(c.runs, this->Faults().Count(FaultKind::Insert, "INSERT INTO helvn_s_message"));
        // The checks below read messages too, so the rules must be gone first; the last case fails
        // its message reads for as long as its rule is set.
        this->Faults().Clear();
        EXPECT_EQ(c.reason, outcome.reason);
        EXPECT_EQ(c.result == 1 ? 1 : 0, outcome.reopened);
        // The outcome claims files, reopening and event only when the answer is 1, even in the
        // unsettled case, where the rows do exist.
        EXPECT_EQ(c.result == 1 ? c.files : 0, outcome.filesstored);
        EXPECT_EQ(c.result == 1 ? 1 : 0, outcome.eventrecorded);
        EXPECT_EQ(c.result == 1, mid != 0);

        // The reply's rows: whole, once, or none of them.
        const std::string where = " WHERE textcontent = '" + text + "'";
        EXPECT_EQ(c.stored ? "1" : "0", this->Db().Value("SELECT COUNT(*) FROM helvn_s_message" + where));
        const std::string own = " WHERE mid IN (SELECT mid FROM helvn_s_message" + where + ")";
        auto listed = this->Db().Query("SELECT attachid, filename, filesize FROM helvn_s_attachment" + own);
        // One file in the "a file refused" case, where the rest of the reply is kept, otherwise
        // both or none.
        EXPECT_EQ(static_cast<size_t>(c.files), listed.size());
        for (auto& f : listed) {
            TextBuffer bytes = {};
            EXPECT_EQ(1, ReadAttachmentBlocks(this->Connection(), std::stoull(f[0]), std::stoull(f[2]), &bytes))
                << f[1];
            // The data pointer may be null when there was nothing to read, and a std::string must
            // not be built from null.
            std::string got(bytes.data ? bytes.data : "", static_cast<size_t>(bytes.length));
            bytes.Release();
            // Compared inside EXPECT_TRUE, so a difference names the file without printing a
            // megabyte of its content.
            EXPECT_TRUE(got == (f[1] == "notes.txt" ? notes : shot)) << f[1] << " is not whole";
        }
        // A file that was refused or taken back must not leave blocks behind that no attachment
        // row owns.
        EXPECT_EQ(0, this->Db().Count("helvn_s_attachmentblock b WHERE NOT EXISTS (SELECT 1 FROM "
                                      "helvn_s_attachment a WHERE a.attachid = b.attachid)"));
        EXPECT_EQ(c.stored ? (std::vector<int>{200, 400}) : std::vector<int>{}, this->Events());
        // One delivery for event 200 and one for 400; a run that was repeated must not have left
        // those of the first.
        EXPECT_EQ(c.stored ? 2 : 0, this->Db().Count("helvn_s_webhookdelivery"));
        reopens += c.stored ? 1 : 0;
        EXPECT_EQ((c.stored ? reopened : finished) + "|" + std::to_string(reopens),
                  this->Col("statusid") + "|" + this->Col("reopencount"));
        const std::string line = c.line ? "AUDIT ticket " + std::to_string(this->qid_) + ": " + c.line : "";
        // A case without a line looks for the empty text and expects none; the others expect their
        // line exactly once.
        EXPECT_EQ(c.line ? 1 : 0, this->LinesEqual(line));
        // The event lines only for a reply known to be kept.
        EXPECT_EQ(c.result == 1 ? 2u : 0u, this->LinesStarting("AUDIT ticket " + this->Col("qtag")).size());
    }
}

// Inside a caller's transaction (the mail intake's, committed with the
// reply's Message-ID) the reply opens none of its own: the caller's rollback
// takes all of it, the caller's commit keeps all of it.
TYPED_TEST(TicketUpdates, ARequesterReplyInsideTheCallersTransaction)
{
    CDBU* db = this->Connection();
    // The ticket's opening message is already there, so the counts are taken relative to this
    // number.
    long long messages = this->Db().Count("helvn_s_message");
    ReplyOutcome outcome = {};
    // The rollback comes first: the round that commits then starts from the same count, and its
    // one added message cannot hide something left by the round before.
    for (bool commit : {false, true}) {
        WriteTransaction tx;
        ASSERT_EQ(0, BeginWriteTransaction(db, &tx));
        EXPECT_NE(0u, this->RequesterReply(&outcome));
        EXPECT_EQ(1, outcome.eventrecorded);
        // If the reply had committed or rolled back on its own, the caller's transaction would
        // have ended here and the caller could no longer decide.
        EXPECT_EQ(1, db->InTransaction());  // still the caller's
        if (commit) {
            ASSERT_EQ(0, CommitWriteTransaction(&tx));
        } else {
            RollbackWriteTransaction(&tx);
        }
        // The reply answered with an id in both rounds; whether its message exists is settled by
        // the caller's last step alone.
        EXPECT_EQ(messages + (commit ? 1 : 0), this->Db().Count("helvn_s_message")) << commit;
        EXPECT_EQ(commit ? std::vector<int>{200} : std::vector<int>{}, this->Events()) << commit;
    }
}

// New text must wake the search indexer, but only through a store that has been given the search
// service and its event. Without them the same writes succeed and leave the event unset.
TYPED_TEST(TicketUpdates, IndexerWakeOnlyOnTheMainStore)
{
    SearchService search;
    SupportStore* s = this->Store();
    // A worker's store: no search service, nothing set.
    EXPECT_NE(0u, this->CreateSimple());
    ASSERT_NE(0u, this->Reply(kBo, 0, 0));
    ReplyOutcome outcome = {};
    ASSERT_NE(0u, this->RequesterReply(&outcome));
    EXPECT_FALSE(search.indexerWake.TakeIfSet());

    // From here the store plays the main one. Both pointers refer to a local object, so they must
    // be taken out again before this test returns.
    s->searchService = &search;
    s->indexerWakeEvent = &search.indexerWake;
    EXPECT_NE(0u, this->CreateSimple());
    // Taking the event also clears it, so each check below speaks for the write just before it.
    EXPECT_TRUE(search.indexerWake.TakeIfSet());
    ASSERT_NE(0u, this->Reply(kBo, 0, 0));
    EXPECT_TRUE(search.indexerWake.TakeIfSet());
    ASSERT_NE(0u, this->RequesterReply(&outcome));
    // A wait of 0 returns at once. It uses up the signal like TakeIfSet does, or the check after
    // the priority change would still find it.
    EXPECT_TRUE(search.indexerWake.WaitFor(0));
    EXPECT_EQ(1, s->SetTicketPriority(this->qid_, 1, 3, kBo, nullptr, nullptr, nullptr));
    EXPECT_FALSE(search.indexerWake.TakeIfSet());  // a single-step update adds no text
    // search is destroyed at the end of this body, while the store lives on into TearDown; without
    // this it would keep pointers to an object that is gone.
    s->searchService = nullptr;
    s->indexerWakeEvent = nullptr;
}

}  // namespace
