// Merge, split and link tags on SQLite files and MariaDB: merges that fold
// earlier merges and their refusals, merges stored whole or not at all
// whichever statement fails, the split's new ticket and record, link tags
// matched with only A-Z folded, unlinking down to the tag's removal, an
// unlink whose lost delete had already applied, and splits, links and
// unlinks stored whole or not at all.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "db/hv_support_store.h"
#include "store/hv_store_types.h"
#include "tests/store/hv_ticket_test_input.h"

namespace {

using hvtest::FaultAction;
using hvtest::FaultKind;
using hvtest::MakeRule;

// The acting agent in the writes of this suite; the note's authorid and the split record's sid are
// compared with this number.
const uint64_t kBo = 5;

// The helpers fix the agent and the departments seen, so that a test names just the tickets and
// what varies. The base class depends on B, so names inherited from it are not found by a bare
// name and the code must write this-> before them.
template <class B> class TicketRelations : public hvtest::TicketStoreTest<B> {
protected:
    std::string Col(uint64_t qid, const std::string& column) { return this->TicketColumn(qid, column); }
    // The value goes into the SQL as it stands, so a text value would have to bring its own
    // quotes. ASSERT_TRUE leaves this helper and not the calling test: after a failed update the
    // test is marked failed but runs on.
    void SetCol(uint64_t qid, const std::string& column, const std::string& value)
    {
        ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_query SET " + column + " = " + value +
                                    " WHERE qid = " + std::to_string(qid)));
    }
    // seenSource and seenTarget are the departments the caller believes the tickets are in; 3 is
    // where CreateSimple puts them, so passing 4 plays a ticket that moved in the meantime. partly
    // receives 1 when the merge holds but its subject or note could not be stored, else 0.
    int32_t Merge(uint64_t source, uint64_t target, const char* subject = nullptr, const char* note = nullptr,
                  int32_t* partly = nullptr, uint32_t seenSource = 3, uint32_t seenTarget = 3)
    {
        return this->Store()->MergeTicket(source, target, subject, note, seenSource, seenTarget, kBo, "Bo", "Ek",
                                          "bo@x.org", partly);
    }
    // Returns 1 when at least one of the two tickets came newly under the tag, 2 when both were
    // there already, 0 when refused and -1 when the database failed and nothing was kept.
    int32_t Link(uint64_t a, uint64_t b, const char* tag)
    {
        return this->Store()->LinkTickets(a, b, tag, 3, 3, kBo, "Bo", "Ek", "bo@x.org");
    }
    // Returns 1 when the ticket was taken off the tag, 2 when it was not under it, 0 when refused
    // and -1 when the database failed and nothing was kept.
    int32_t Unlink(uint64_t linkid, uint64_t qid)
    {
        return this->Store()->UnlinkTicket(linkid, qid, kBo, "Bo", "Ek", "bo@x.org");
    }
    // The leading "0" lets an empty answer parse as 0, where stoull would throw on an empty
    // string. An id 17 becomes "017" and still reads as 17, because stoull uses base ten unless
    // told otherwise. The text is put between single quotes, so it must not contain one.
    uint64_t TagId(const std::string& text)
    {
        return std::stoull("0" + this->Db().Value("SELECT linkid FROM helvn_s_linktag WHERE linktag = '" + text + "'"));
    }
    // A driver code that is neither a lost connection nor a conflict.
    int32_t OtherFailureCode() const { return B::kDialect == SqlDialectSqlite ? 1 : 1064; }
    // Runs body with the connection's sequence lock taken away.
    template <class F> void WithoutSequenceLock(F body)
    {
        // The pointer is kept and put back after body, because the store refuses merges, links and
        // unlinks while it is null and the rest of the test still needs them. The mutex itself is
        // neither locked nor destroyed here.
        std::recursive_mutex* lock = this->Connection()->statementGroupLock;
        this->Connection()->statementGroupLock = nullptr;
        body();
        this->Connection()->statementGroupLock = lock;
    }
};
// Each TYPED_TEST below is built and run once per back end in StoreBackends, so an expectation
// that holds for one database alone must branch on TypeParam.
TYPED_TEST_SUITE(TicketRelations, hvtest::StoreBackends, hvtest::StoreBackendNames);

// Ticket c is merged into a, then a into b. The second merge must also move c along, so that
// mergedto names a ticket that is itself unmerged and a reader never has to follow a chain.
TYPED_TEST(TicketRelations, MergeFoldsEarlierMergesIntoTheTarget)
{
    uint64_t a = this->CreateSimple(), b = this->CreateSimple(), c = this->CreateSimple();
    ASSERT_NE(0u, c);
    ASSERT_EQ(1, this->Merge(c, a));
    // The first merge left its own 710 on a; without this the check that a has no events after the
    // second merge would fail.
    this->ClearEvents();

    // Starts at -1, a value the call does not report, so the 0 below shows that MergeTicket wrote
    // to it.
    int32_t partly = -1;
    EXPECT_EQ(1, this->Merge(a, b, "Printer and toner", "Same printer as the other one", &partly));
    EXPECT_EQ(0, partly);
    // Both a and c now name b directly, and b keeps 0, the mark of an unmerged ticket.
    EXPECT_EQ(std::to_string(b), this->Col(a, "mergedto"));
    EXPECT_EQ(std::to_string(b), this->Col(c, "mergedto"));
    EXPECT_EQ("0", this->Col(b, "mergedto"));
    EXPECT_EQ("Printer and toner", this->Col(b, "subject"));
    // The merge event is recorded on the target alone; the source gets none.
    EXPECT_EQ(std::vector<int>{710}, this->Events(b));
    EXPECT_TRUE(this->Events(a).empty());
    // The note becomes a message of type 300 on the target. One text was given, so content and
    // textcontent hold the same words.
    EXPECT_EQ((std::vector<std::string>{"1", "1", std::to_string(kBo), "Bo", "Same printer as the other one",
                                        "Same printer as the other one"}),
              this->Db().Query("SELECT format, chtype, authorid, firstname, content, textcontent FROM helvn_s_message "
                               "WHERE msgtype = 300 AND qid = " +
                               std::to_string(b))[0]);
    // The event row carries the new subject's ticket state.
    EXPECT_EQ("710", this->Db().Value("SELECT eventcode FROM helvn_s_queryevent WHERE qid = " + std::to_string(b)));

    // The two rows are a and c. The list owns what it was filled with, so it is freed once the
    // first row has been read.
    QueryRowList merged = {};
    EXPECT_EQ(2, this->Store()->ListMergedInto(b, &merged));
    ASSERT_NE(nullptr, merged.first);
    EXPECT_EQ(c, merged.first->qid);  // highest qid first
    FreeQueryRowList(&merged);
}

// Three answers are told apart: 3 for different requesters, 2 for a source that is already merged,
// and 0 for the other refusals. None of them may change a ticket or record an event.
TYPED_TEST(TicketRelations, MergeRefusals)
{
    uint64_t a = this->CreateSimple(), b = this->CreateSimple(), other = this->CreateSimple("zed@x.org");
    uint64_t merged = this->CreateSimple(), target = this->CreateSimple();
    ASSERT_NE(0u, target);
    // mergedto is written straight into the table, so this ticket counts as merged without a
    // MergeTicket call whose own rules would come into play.
    this->SetCol(merged, "mergedto", std::to_string(target));
    this->ClearEvents();

    EXPECT_EQ(3, this->Merge(a, other));                               // different requesters
    EXPECT_EQ(2, this->Merge(merged, a));                              // already merged
    EXPECT_EQ(0, this->Merge(a, merged));                              // target merged
    // Both tickets are in department 3; saying 4 for one of them stands for a ticket that was
    // transferred after the caller looked at it, and either side is enough to refuse the merge.
    EXPECT_EQ(0, this->Merge(a, b, nullptr, nullptr, nullptr, 3, 4));  // target moved on
    EXPECT_EQ(0, this->Merge(a, b, nullptr, nullptr, nullptr, 4, 3));  // source moved on
    EXPECT_EQ(0, this->Merge(a, a));
    EXPECT_EQ(0, this->Merge(0, b));
    EXPECT_EQ(0, this->Merge(a, 999999));
    this->WithoutSequenceLock([&] { EXPECT_EQ(0, this->Merge(a, b)); });
    // Checked after the whole run of refusals: a would point at b if one of them had gone through,
    // and one event row would betray a half-done merge.
    EXPECT_EQ("0", this->Col(a, "mergedto"));
    EXPECT_EQ(0, this->Db().Count("helvn_s_queryevent"));

    // The subject change fails after the merge took effect: merged, partly done.
    this->Faults().Add(MakeRule(FaultKind::Update, "UPDATE helvn_s_query SET subject", FaultAction::DriverCode, 1,
                                this->OtherFailureCode()));
    // The rule just added answers the subject update with a plain driver error, which undoes that
    // one statement and leaves the transaction usable. The merge and its 710 are therefore kept,
    // the subject stays "Printer", and partly rises from 0 to 1.
    int32_t partly = 0;
    EXPECT_EQ(1, this->Merge(a, b, "New", nullptr, &partly));
    EXPECT_EQ(1, partly);
    EXPECT_EQ(std::to_string(b), this->Col(a, "mergedto"));
    EXPECT_EQ("Printer", this->Col(b, "subject"));
    EXPECT_EQ(std::vector<int>{710}, this->Events(b));
}

// A merge with a new subject and a note is stored whole with its event, or
// not at all, whichever statement fails; a failure that took the
// transaction with it (a lost connection, a lost commit) runs it once more.
TYPED_TEST(TicketRelations, MergeIsWholeOrNothing)
{
    const bool sqlite = TypeParam::kDialect == SqlDialectSqlite;
    // A rule finds its statement by the opening words, and the two databases open a write
    // transaction with different ones.
    const std::string begin = sqlite ? "BEGIN IMMEDIATE" : "START TRANSACTION";
    const int32_t other = this->OtherFailureCode();
    // The actions differ in what the database has seen: LoseUnrun drops the connection before the
    // statement runs, RunThenLose after it ran, DriverCode answers with an error on a live
    // connection, and Transient reports a conflict. A loss that happens once ends whole, since the
    // second run goes through; one that happens every time ends in -1 with nothing kept. A refused
    // note costs the note alone, while a refused event undoes the merge.
    struct Case {
        const char* name;
        FaultKind kind;
        std::string prefix;
        FaultAction action;
        int times;  // 0: every matching statement
        int32_t result;
        const char* outcome;  // "whole", "none" or "no note"
    } cases[] = {
        {"ticket read fails", FaultKind::Select, "SELECT qid, qtag", FaultAction::LoseUnrun, 0, -1, "none"},
        {"begin fails", FaultKind::Update, begin, FaultAction::LoseUnrun, 0, -1, "none"},
        {"re-point lost every time", FaultKind::Update, "UPDATE helvn_s_query SET mergedto = ? WHERE mergedto",
         FaultAction::LoseUnrun, 0, -1, "none"},
        {"re-point lost once", FaultKind::Update, "UPDATE helvn_s_query SET mergedto = ? WHERE mergedto",
         FaultAction::LoseUnrun, 1, 1, "whole"},
        {"subject conflict every time", FaultKind::Update, "UPDATE helvn_s_query SET subject", FaultAction::Transient,
         0, -1, "none"},
        {"note lost after it ran", FaultKind::Insert, "INSERT INTO helvn_s_message", FaultAction::RunThenLose, 1, 1,
         "whole"},
        {"note refused", FaultKind::Insert, "INSERT INTO helvn_s_message", FaultAction::DriverCode, 0, 1, "no note"},
        {"event refused", FaultKind::Insert, "INSERT INTO helvn_s_queryevent", FaultAction::DriverCode, 0, -1, "none"},
        {"commit not made", FaultKind::Update, "COMMIT", FaultAction::LoseUnrun, 1, 1, "whole"},
        {"commit made, answer lost", FaultKind::Update, "COMMIT", FaultAction::RunThenLose, 1, 1, "whole"},
    };
    for (const Case& c : cases) {
        // A fresh pair per case, because a merged source cannot be merged again.
        uint64_t source = this->CreateSimple(), target = this->CreateSimple();
        ASSERT_NE(0u, target) << c.name;
        this->ClearEvents();
        // The driver code matters for DriverCode rules alone; the others pass 0. A times of 0 set
        // below means that the rule goes on matching until it is cleared.
        hvtest::FaultRule rule =
            MakeRule(c.kind, c.prefix, c.action, 1, c.action == FaultAction::DriverCode ? other : 0);
        rule.times = c.times;
        this->Faults().Add(rule);
        int32_t partly = -1;
        EXPECT_EQ(c.result, this->Merge(source, target, "Printer and toner", "Same printer", &partly)) << c.name;
        // Must come before the second attempt below: a rule with times 0 would otherwise make that
        // one fail as well.
        this->Faults().Clear();
        const std::string outcome = c.outcome;
        // Counted before the second attempt, which adds a note of its own to the same target.
        const std::string notes = this->Db().Value(
            "SELECT COUNT(*) FROM helvn_s_message WHERE msgtype = 300 AND qid = " + std::to_string(target));
        // For "none" the first call must leave the pair as it was, and the same merge must then
        // succeed. After that the checks below the block hold for all three outcomes.
        if (outcome == "none") {
            EXPECT_EQ("0", this->Col(source, "mergedto")) << c.name;
            EXPECT_EQ("Printer", this->Col(target, "subject")) << c.name;
            EXPECT_EQ("0", notes) << c.name;
            EXPECT_TRUE(this->Events(target).empty()) << c.name;
            // Nothing is left that would keep it from being done again.
            EXPECT_EQ(1, this->Merge(source, target, "Printer and toner", "Same printer", &partly)) << c.name;
        }
        // In the "none" cases this is the value from the second attempt, which was complete and so
        // reports 0. Just the refused note leaves a 1.
        EXPECT_EQ(outcome == "no note" ? 1 : 0, partly) << c.name;
        EXPECT_EQ(std::to_string(target), this->Col(source, "mergedto")) << c.name;
        EXPECT_EQ("Printer and toner", this->Col(target, "subject")) << c.name;
        EXPECT_EQ(outcome == "no note" ? "0" : "1",
                  this->Db().Value("SELECT COUNT(*) FROM helvn_s_message WHERE msgtype = 300 AND qid = " +
                                   std::to_string(target)))
            << c.name;
        // Exactly one 710, also where the merge ran twice: the first run's event must have gone
        // with its transaction, and a commit that had taken effect must not be repeated.
        EXPECT_EQ(std::vector<int>{710}, this->Events(target)) << c.name;
    }
}

// Two threads merge a into b and b into a through one store. If both succeeded, each ticket would
// name the other and neither would be left open, so exactly one may answer 1.
TYPED_TEST(TicketRelations, OpposedMergesOnOneConnectionNeverPointAtEachOther)
{
    for (int round = 0; round < 4; round++) {
        uint64_t a = this->CreateSimple(), b = this->CreateSimple();
        ASSERT_NE(0u, b);
        // Each thread writes its own element and the array is read after both joins, so the
        // results need no lock.
        int32_t results[2] = {-1, -1};
        std::thread one([&] { results[0] = this->Merge(a, b); });
        std::thread two([&] { results[1] = this->Merge(b, a); });
        one.join();
        two.join();
        EXPECT_EQ(1, (results[0] == 1) + (results[1] == 1)) << round;
        // The winner's target must still be unmerged: if the first thread won, a went into b, and
        // b is the one that must hold 0.
        EXPECT_EQ("0", this->Col(results[0] == 1 ? b : a, "mergedto")) << round;
    }
}

TYPED_TEST(TicketRelations, MergedIntoListsTheTenHighestIds)
{
    uint64_t target = this->CreateSimple();
    std::vector<uint64_t> ids;
    for (int i = 0; i < 12; i++) ids.push_back(this->CreateSimple());
    ASSERT_NE(0u, ids.back());
    // One update points the twelve tickets at the target and leaves the target itself out. The
    // events and checks of a real merge are not needed here.
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_query SET mergedto = " + std::to_string(target) + " WHERE qid <> " +
                                std::to_string(target)));
    // A row is put in beforehand to show that the call replaces the list's content; if it
    // appended, the ids compared below would start with that row's 0.
    QueryRowList out = {};
    AppendQueryRow(&out);  // emptied first
    EXPECT_EQ(10, this->Store()->ListMergedInto(target, &out));
    std::vector<uint64_t> listed;
    for (QueryRowNode* n = out.first; n; n = n->next) listed.push_back(n->qid);
    // Ids rise in the order of creation, so reading from the back gives the highest first. Of
    // twelve tickets the first two created drop out.
    EXPECT_EQ(std::vector<uint64_t>(ids.rbegin(), ids.rbegin() + 10), listed);
    // 0 in mergedto means "not merged", so a lookup for ticket 0 would match the unmerged target.
    // The call answers 0 instead, and it still empties the ten rows left from before.
    EXPECT_EQ(0, this->Store()->ListMergedInto(0, &out));
    EXPECT_EQ(0, out.count);
    FreeQueryRowList(&out);
}

// A split opens a new ticket that takes department, priority and requester from its source, while
// the subject comes from the caller. The source gets no event of its own.
TYPED_TEST(TicketRelations, SplitOpensATicketForTheSameRequester)
{
    uint64_t source = this->CreateSimple();
    ASSERT_NE(0u, source);
    // Moves the source off its initial priority, so the 4 found on the new ticket must have been
    // copied from it.
    this->SetCol(source, "priorityid", "4");
    const std::string sourceTag = this->Col(source, "qtag");
    this->ClearEvents();

    // Begins with old text, so the call must replace it with the new ticket's tag; a refused split
    // further down must leave it empty.
    ScopedTextBuffer tag("stale");
    uint64_t split = this->Store()->SplitTicket(source, "Toner", nullptr, 3, kBo, "Bo", "Ek", "bo@x.org", tag.get());
    ASSERT_NE(0u, split);
    EXPECT_EQ(this->Col(split, "qtag"), tag.CStr());
    EXPECT_EQ((std::vector<std::string>{"3", "4", "1", "Toner", this->Col(source, "aid")}),
              this->Db().Query("SELECT deptid, priorityid, openchtype, subject, aid FROM helvn_s_query WHERE qid = " +
                               std::to_string(split))[0]);
    // No text was given, so the first message is made up from the source's tag and subject, which
    // shows a reader where the ticket came from.
    EXPECT_EQ("Split from ticket " + sourceTag + ": Printer",
              this->Db().Value("SELECT textcontent FROM helvn_s_message WHERE qid = " + std::to_string(split)));
    // The new ticket carries both events in this order: 100 for being opened, then 720 for the
    // split.
    EXPECT_EQ((std::vector<int>{100, 720}), this->Events(split));
    EXPECT_TRUE(this->Events(source).empty());
    // The record is stored under the new ticket's qid and keeps the source's id and tag, together
    // with the agent who split it.
    EXPECT_EQ((std::vector<std::string>{std::to_string(source), sourceTag, std::to_string(kBo)}),
              this->Db().Query("SELECT splitid, splittag, sid FROM helvn_s_query_splittag WHERE qid = " +
                               std::to_string(split))[0]);

    // A given text is used as it is, and null for the agent's names, the address and the tag
    // buffer is accepted.
    uint64_t second =
        this->Store()->SplitTicket(source, "Paper", "Paper tray too", 3, kBo, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(0u, second);
    EXPECT_EQ("Paper tray too",
              this->Db().Value("SELECT textcontent FROM helvn_s_message WHERE qid = " + std::to_string(second)));
    // The same records are read from both ends: two tickets were split from the source, the second
    // one names the source as its origin, and the source itself has none.
    QuerySplitTagRowList splits = {};
    EXPECT_EQ(2, this->Store()->ListSplitsFromTicket(source, &splits));
    FreeQuerySplitTagRowList(&splits);
    QuerySplitTagRow origin;
    ClearQuerySplitTagRow(&origin);
    EXPECT_EQ(1, this->Store()->ListSplitOrigin(second, &origin));
    EXPECT_EQ(source, origin.splitid);
    // The strings read into the row belong to the caller and are freed here; the row itself is a
    // local.
    FreeQuerySplitTagRowStrings(&origin);
    EXPECT_EQ(0, this->Store()->ListSplitOrigin(source, &origin));

    // Refused: no subject, another department, a merged source.
    EXPECT_EQ(0u, this->Store()->SplitTicket(source, "", nullptr, 3, kBo, nullptr, nullptr, nullptr, tag.get()));
    EXPECT_STREQ("", tag.CStr());
    EXPECT_EQ(0u, this->Store()->SplitTicket(source, "X", nullptr, 4, kBo, nullptr, nullptr, nullptr, nullptr));
    this->SetCol(source, "mergedto", std::to_string(split));
    EXPECT_EQ(0u, this->Store()->SplitTicket(source, "X", nullptr, 3, kBo, nullptr, nullptr, nullptr, nullptr));
    // The source and two splits; the three refused calls added no ticket.
    EXPECT_EQ(3, this->Db().Count("helvn_s_query"));
}

// A split, a link and an unlink whose statement fails part-way keep nothing
// of it (no split-off ticket without its record and event, no tag with one
// member, no member without its event), and can be done again; a lost
// commit answer is settled by the event.
TYPED_TEST(TicketRelations, SplitLinkAndUnlinkAreWholeOrNothing)
{
    const int32_t other = this->OtherFailureCode();
    enum Write { kSplit, kLink, kUnlink };
    // occurrence picks which matching statement is hit. A split inserts event 100 and then 720, so
    // 2 hits the split event after the ticket and its record are written; for a link, 2 hits the
    // second ticket's membership. A split returns an id, which is reduced to 1 or 0 before it is
    // compared with result.
    struct Case {
        const char* name;
        Write write;
        FaultKind kind;
        const char* prefix;
        int occurrence;
        FaultAction action;
        int32_t result;
        bool whole;
    } cases[] = {
        {"split record refused", kSplit, FaultKind::Insert, "INSERT INTO helvn_s_query_splittag", 1,
         FaultAction::DriverCode, 0, false},
        {"split event refused", kSplit, FaultKind::Insert, "INSERT INTO helvn_s_queryevent", 2, FaultAction::DriverCode,
         0, false},
        {"split commit made, answer lost", kSplit, FaultKind::Update, "COMMIT", 1, FaultAction::RunThenLose, 1, true},
        {"second member refused", kLink, FaultKind::Insert, "INSERT INTO helvn_s_query_linktag", 2,
         FaultAction::DriverCode, -1, false},
        {"first event refused", kLink, FaultKind::Insert, "INSERT INTO helvn_s_queryevent", 1, FaultAction::DriverCode,
         -1, false},
        {"link commit not made", kLink, FaultKind::Update, "COMMIT", 1, FaultAction::LoseUnrun, 1, true},
        {"unlink event refused", kUnlink, FaultKind::Insert, "INSERT INTO helvn_s_queryevent", 1,
         FaultAction::DriverCode, -1, false},
        {"tag delete refused", kUnlink, FaultKind::Delete, "DELETE FROM helvn_s_linktag", 1, FaultAction::DriverCode,
         -1, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Rows of earlier cases stay in the tables, so each case has its own tag and subject, such
        // as "tag 1" and "Split 1", by which its rows are counted.
        const std::string tag = "tag " + std::to_string(++n), subject = "Split " + std::to_string(n);
        uint64_t a = this->CreateSimple(), b = this->CreateSimple();
        ASSERT_NE(0u, b) << c.name;
        uint64_t linkid = 0;
        // The unlink cases need a tag with one member left: taking b off must then delete the
        // membership and the tag and record the event, which gives the delete of the tag a chance
        // to be refused.
        if (c.write == kUnlink) {
            ASSERT_EQ(1, this->Link(a, b, tag.c_str())) << c.name;
            linkid = this->TagId(tag);
            ASSERT_EQ(1, this->Unlink(linkid, a)) << c.name;  // b is its last member
        }
        // Preparing an unlink case has already recorded 730 and 740 events, which would be taken
        // for those of the call under test.
        this->ClearEvents();
        hvtest::FaultRule rule = MakeRule(c.kind, c.prefix, c.action, 1, c.action == FaultAction::DriverCode ? other : 0);
        rule.occurrence = c.occurrence;
        this->Faults().Add(rule);
        // The same write is used for the failing attempt and for the repeat. It returns 64 bits
        // because a split answers with a ticket id and the others with a small code.
        auto run = [&]() -> int64_t {
            if (c.write == kSplit)
                return (int64_t)this->Store()->SplitTicket(a, subject.c_str(), nullptr, 3, kBo, "Bo", "Ek", "bo@x.org",
                                                           nullptr);
            return c.write == kLink ? this->Link(a, b, tag.c_str()) : this->Unlink(linkid, b);
        };
        const int64_t result = run();
        this->Faults().Clear();
        // Checks the database for all of the write or none of it. If no ticket has the subject,
        // the subquery is empty and the two counts built on it are 0.
        auto state = [&](bool whole) {
            const std::string one = whole ? "1" : "0";
            if (c.write == kSplit) {
                const std::string split = "(SELECT qid FROM helvn_s_query WHERE subject = '" + subject + "')";
                EXPECT_EQ(one, this->Db().Value("SELECT COUNT(*) FROM helvn_s_query WHERE subject = '" + subject + "'"))
                    << c.name;
                EXPECT_EQ(one, this->Db().Value("SELECT COUNT(*) FROM helvn_s_query_splittag WHERE qid IN " + split))
                    << c.name;
                EXPECT_EQ(one, this->Db().Value("SELECT COUNT(*) FROM helvn_s_queryevent WHERE eventcode = 720 AND "
                                                "qid IN " +
                                                split))
                    << c.name;
            } else if (c.write == kLink) {
                EXPECT_EQ(whole ? "2" : "0",
                          this->Db().Value("SELECT COUNT(*) FROM helvn_s_query_linktag WHERE linkid IN (SELECT linkid "
                                           "FROM helvn_s_linktag WHERE linktag = '" +
                                           tag + "')"))
                    << c.name;
                EXPECT_EQ(one, this->Db().Value("SELECT COUNT(*) FROM helvn_s_linktag WHERE linktag = '" + tag + "'"))
                    << c.name;
                EXPECT_EQ(whole ? std::vector<int>{730} : std::vector<int>{}, this->Events(a)) << c.name;
                EXPECT_EQ(whole ? std::vector<int>{730} : std::vector<int>{}, this->Events(b)) << c.name;
            } else {
                // The numbers run the other way for an unlink: done means that the membership and
                // the tag are gone, not done means that one of each is still there.
                EXPECT_EQ(whole ? "0" : "1",
                          this->Db().Value("SELECT COUNT(*) FROM helvn_s_query_linktag WHERE linkid = " +
                                           std::to_string(linkid)))
                    << c.name;
                EXPECT_EQ(whole ? "0" : "1",
                          this->Db().Value("SELECT COUNT(*) FROM helvn_s_linktag WHERE linkid = " +
                                           std::to_string(linkid)))
                    << c.name;
                EXPECT_EQ(whole ? std::vector<int>{740} : std::vector<int>{}, this->Events(b)) << c.name;
            }
        };
        EXPECT_EQ(c.result, c.write == kSplit ? (result != 0 ? 1 : 0) : result) << c.name;
        state(c.whole);
        // A write that was kept is not repeated: a second split would open another ticket with the
        // same subject, and a second link would answer 2.
        if (c.whole) continue;
        // A split answers with an id, so the test here is just for nonzero; state(true) then
        // decides whether the repeat really stored everything.
        EXPECT_NE(0, run()) << c.name << " again";
        state(true);
    }
}

// b has another requester: a link, unlike a merge, may join tickets of different people.
TYPED_TEST(TicketRelations, LinkTagsMatchWithOnlyAsciiFolded)
{
    uint64_t a = this->CreateSimple(), b = this->CreateSimple("zed@x.org"), c = this->CreateSimple();
    ASSERT_NE(0u, c);
    this->ClearEvents();
    ASSERT_EQ(1, this->Link(a, b, "printer jam"));
    const uint64_t linkid = this->TagId("printer jam");
    ASSERT_NE(0u, linkid);
    EXPECT_EQ(std::vector<int>{730}, this->Events(a));
    EXPECT_EQ(std::vector<int>{730}, this->Events(b));

    // Capitals find the lower-case tag, which stays as first typed.
    EXPECT_EQ(1, this->Link(c, a, "PRINTER Jam"));
    // The answer was 1 because c was new under the tag although a was not. Finding the existing
    // tag means that no second row is added.
    EXPECT_EQ(1, this->Db().Count("helvn_s_linktag"));
    EXPECT_EQ("printer jam", this->Db().Value("SELECT linktag FROM helvn_s_linktag"));
    EXPECT_EQ(std::vector<int>{730}, this->Events(c));
    EXPECT_EQ(std::vector<int>{730}, this->Events(a));  // already under it

    // Both already under it: 2, nothing recorded.
    this->ClearEvents();
    EXPECT_EQ(2, this->Link(a, b, "Printer Jam"));
    EXPECT_EQ(0, this->Db().Count("helvn_s_queryevent"));

    // Letters beyond A-Z are matched exactly on both back ends.
    EXPECT_EQ(1, this->Link(a, b, "Été"));
    EXPECT_EQ(1, this->Link(a, b, "été"));
    // The T folds to t and the accented letters stay as they are, so this finds "été" and not
    // "Été". With "printer jam" that makes three tags.
    EXPECT_EQ(2, this->Link(a, b, "éTé"));
    EXPECT_EQ(3, this->Db().Count("helvn_s_linktag"));

    LinkTagRowList tags = {};
    EXPECT_EQ(3, this->Store()->ListTicketLinkTags(a, &tags));
    EXPECT_EQ(linkid, tags.first->linkid);
    FreeLinkTagRowList(&tags);
    QueryLinkTagRowList members = {};
    // The members are a, b and c. The next call passes tag id 0 and must also empty the list these
    // three rows were read into.
    EXPECT_EQ(3, this->Store()->ListLinkTagMembers(linkid, &members));
    EXPECT_EQ(0, this->Store()->ListLinkTagMembers(0, &members));
    EXPECT_EQ(0, members.count);
    FreeQueryLinkTagRowList(&members);

    // Refused: same ticket, no tag, a merged ticket, another department, no lock.
    EXPECT_EQ(0, this->Link(a, a, "x"));
    EXPECT_EQ(0, this->Link(a, b, ""));
    // b is in department 3 and the caller says 4, so the link is refused as for a merge.
    EXPECT_EQ(0, this->Store()->LinkTickets(a, b, "x", 3, 4, kBo, nullptr, nullptr, nullptr));
    this->WithoutSequenceLock([&] { EXPECT_EQ(0, this->Link(a, b, "x")); });
    this->SetCol(c, "mergedto", std::to_string(a));
    EXPECT_EQ(0, this->Link(a, c, "x"));
    // The tag "x" must not exist: a refusal has to come before the tag is created, or a tag
    // without members would be left behind.
    EXPECT_EQ(3, this->Db().Count("helvn_s_linktag"));
}

// A tag lives as long as a ticket is under it: with a and b linked, taking off a keeps it and
// taking off b deletes it.
TYPED_TEST(TicketRelations, UnlinkingTheLastTicketDeletesTheTag)
{
    uint64_t a = this->CreateSimple(), b = this->CreateSimple(), c = this->CreateSimple();
    ASSERT_EQ(1, this->Link(a, b, "toner"));
    const uint64_t linkid = this->TagId("toner");
    this->ClearEvents();

    // Answer 2 means there was nothing to do, so no event may be recorded.
    EXPECT_EQ(2, this->Unlink(linkid, c));  // not under it
    EXPECT_EQ(0, this->Db().Count("helvn_s_queryevent"));
    EXPECT_EQ(0, this->Unlink(0, a));
    this->WithoutSequenceLock([&] { EXPECT_EQ(0, this->Unlink(linkid, a)); });

    EXPECT_EQ(1, this->Unlink(linkid, a));
    EXPECT_EQ(std::vector<int>{740}, this->Events(a));
    EXPECT_EQ(1, this->Db().Count("helvn_s_linktag"));
    EXPECT_EQ(1, this->Unlink(linkid, b));
    EXPECT_EQ(0, this->Db().Count("helvn_s_linktag"));
    EXPECT_EQ(0, this->Db().Count("helvn_s_query_linktag"));
    EXPECT_EQ(std::vector<int>{740}, this->Events(b));
}

TYPED_TEST(TicketRelations, UnlinkWhoseLostDeleteHadApplied)
{
    uint64_t a = this->CreateSimple(), b = this->CreateSimple();
    ASSERT_EQ(1, this->Link(a, b, "toner"));
    const uint64_t linkid = this->TagId("toner");
    this->ClearEvents();
    // The delete runs and then the connection is lost, so the unlink cannot tell from the answer
    // whether the row went. It sends the delete a second time, and that must still end as one
    // unlink with one 740.
    this->Faults().Add(MakeRule(FaultKind::Delete, "DELETE FROM helvn_s_query_linktag", FaultAction::RunThenLose));
    EXPECT_EQ(1, this->Unlink(linkid, a));  // the repeat deletes nothing: removed
    EXPECT_EQ(2, this->Faults().Count(FaultKind::Delete, "DELETE FROM helvn_s_query_linktag"));
    EXPECT_EQ(std::vector<int>{740}, this->Events(a));
    EXPECT_EQ(1, this->Db().Count("helvn_s_query_linktag"));
    EXPECT_EQ(1, this->Db().Count("helvn_s_linktag"));

    // A failed read of the remaining rows: the unlink is not done at all
    // (no member without its event, no tag without members), and can be
    // done again.
    this->Faults().Clear();
    // The rule spells out the whole statement so that it hits this read alone. Its rows decide
    // whether the tag must go too; without them the unlink can neither keep nor delete the tag
    // correctly, so it gives up its own delete as well.
    this->Faults().Add(MakeRule(
        FaultKind::Select, "SELECT qlinkid, adddate, linkid, qid, sid FROM helvn_s_query_linktag WHERE linkid = ?;",
        FaultAction::DriverCode, 1, this->OtherFailureCode()));
    EXPECT_EQ(-1, this->Unlink(linkid, b));
    EXPECT_EQ(1, this->Db().Count("helvn_s_query_linktag"));
    EXPECT_TRUE(this->Events(b).empty());
    this->Faults().Clear();
    // With the rule gone the same call completes: b was the last member, so membership and tag
    // both disappear and b gets its single 740.
    EXPECT_EQ(1, this->Unlink(linkid, b));
    EXPECT_EQ(0, this->Db().Count("helvn_s_query_linktag"));
    EXPECT_EQ(0, this->Db().Count("helvn_s_linktag"));
    EXPECT_EQ(std::vector<int>{740}, this->Events(b));
}

}  // namespace
