// Knowledge-base reads, publishing and the index hand-over, and predefined
// replies (order, scope limit, guarded change and move, races made through
// the fault seam) on SQLite files and MariaDB.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "db/hv_db_types.h"
#include "db/hv_support_store.h"
#include "search/hv_search_service.h"
#include "store/hv_canned_replies.h"
#include "store/hv_kb_index_link.h"
#include "tests/store/hv_ticket_test_input.h"

namespace {

using hvtest::FaultAction;
using hvtest::FaultKind;
using hvtest::MakeRule;

// The schema seeds an article, a category and a few replies: each case starts without them.
template <class B> class EmptiedTables : public hvtest::FaultStoreTest<B> {
protected:
    // The base SetUp runs first because the tables are emptied through the connection it opens. An
    // ASSERT or skip inside it ends only that function, so its outcome has to be asked for here
    // before Db() is used.
    void SetUp() override
    {
        hvtest::FaultStoreTest<B>::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure()) return;
        for (const char* table : {"helvn_s_kbarticle", "helvn_s_kbcategory", "helvn_s_cannedreply"})
            ASSERT_TRUE(this->Db().Exec(B::EmptyTableSql(table)));
    }
};

// The cases name articles by literal kbid, 1 to 5, so they depend on EmptyTableSql leaving the
// numbering to begin at 1 again, not just on the rows being gone.
template <class B> class KnowledgeBase : public EmptiedTables<B> {
protected:
    // kbid order: 1 published (tags in small letters), 2 agents-only, 3 hidden,
    // 4 a draft as the editor saves it (agents-only), 5 published with "été".
    void AddArticles()
    {
        // lastupdated falls from 50 to 10 while kbid rises, so newest-first order and kbid order
        // give the same list. A new row or a changed time that breaks this can change the order
        // the cases expect.
        ASSERT_TRUE(this->Db().Exec(
            "INSERT INTO helvn_s_kbarticle (adddate, lastupdated, kbcatid, authorid, title, summary, tags, content, "
            "isinternal, isfeatured, ishidden, viewcount, helpfulcount, isdraft, needsupdate) VALUES "
            "(1, 50, 1, 9, 'Paper', 'Feeding', 'printer jam', 'Open the tray.', 0, 0, 0, 0, 0, 0, 0),"
            "(1, 40, 1, 9, 'Keys', 'Reset', 'printer', 'Agents only.', 1, 0, 0, 0, 0, 0, 0),"
            "(1, 30, 2, 9, 'Old', 'Gone', 'printer', 'Hidden.', 0, 0, 1, 0, 0, 0, 0),"
            "(1, 20, 1, 9, 'Next', 'Draft', 'printer', 'Not yet.', 1, 0, 0, 0, 0, 1, 0),"
            "(1, 10, 2, 9, 'Summer', 'été', 'travel', 'Holiday.', 0, 0, 0, 0, 0, 0, 0)"));
    }
    // Copies the ids out before the list is freed, and checks on the way that the returned count
    // equals the nodes really linked. That check is an EXPECT: an ASSERT cannot be used in a
    // function that returns a value, and would leave the list unfreed.
    std::vector<uint64_t> List(uint32_t cat, int internal, int hidden, const char* search)
    {
        KBArticleRowList list;
        InitRowList(&list);
        int32_t n = this->Store()->ListKBArticles(cat, internal, hidden, search, &list);
        std::vector<uint64_t> ids;
        for (KBArticleRowNode* row = list.first; row; row = row->next) ids.push_back(row->kbid);
        EXPECT_EQ(n, static_cast<int32_t>(ids.size()));
        FreeKBArticleRowList(&list);
        return ids;
    }
};
TYPED_TEST_SUITE(KnowledgeBase, hvtest::StoreBackends, hvtest::StoreBackendNames);

TYPED_TEST(KnowledgeBase, ListsFilterByCategoryFlagsAndFoldedSearch)
{
    this->AddArticles();
    using Ids = std::vector<uint64_t>;
    // The word stands in the tags of articles 1 to 4 ("printer jam" for the first, so a part of
    // the text is enough); article 5 has only "travel".
    EXPECT_EQ((Ids{1, 2, 3, 4}), this->List(0, 1, 1, "PRINTER"));  // capitals find small letters
    // The draft, article 4, drops out here because it is stored with isinternal = 1, and article 3
    // because it is hidden.
    EXPECT_EQ((Ids{1, 5}), this->List(0, 0, 0, ""));               // the portal: no internal, hidden or draft
    // Found in the content, "Open the tray.", so the search covers more than the tags. Articles 2
    // and 4 share category 1 but are internal.
    EXPECT_EQ((Ids{1}), this->List(1, 0, 0, "Tray"));
    EXPECT_EQ((Ids{1, 2, 3, 4, 5}), this->List(0, 1, 1, ""));  // the agent side: everything
    EXPECT_EQ((Ids{5}), this->List(0, 0, 0, "été"));
    EXPECT_EQ((Ids{}), this->List(0, 0, 0, "ÉTÉ"));  // only A to Z fold

    KBArticleRowList byId;
    InitRowList(&byId);
    // This listing takes no filter: the internal, hidden and draft articles count too, which makes
    // five.
    EXPECT_EQ(5, this->Store()->ListKBArticlesById(&byId));
    EXPECT_EQ(1u, byId.first->kbid);
    FreeKBArticleRowList(&byId);
    KBArticleRow row;
    ClearKBArticleRow(&row);
    EXPECT_EQ(1, this->Store()->ReadKBArticleById(5, &row));
    EXPECT_STREQ("été", row.summary.CStr());
    FreeKBArticleRowStrings(&row);
    // Neither id finds an article, so 0 comes back and the null row is not written to.
    EXPECT_EQ(0, this->Store()->ReadKBArticleById(99, nullptr));
    EXPECT_EQ(0, this->Store()->ReadKBArticleById(0, nullptr));

    // X has the lowest displayorder but is inactive, and B is inserted before A. Two rows with A
    // in front therefore show both that inactive categories are left out and that displayorder,
    // not insertion order, decides.
    ASSERT_TRUE(
        this->Db().Exec("INSERT INTO helvn_s_kbcategory (adddate, parentid, displayorder, name, isinternal, "
                        "isnotactive) VALUES (1, 0, 20, 'B', 0, 0), (1, 0, 10, 'A', 0, 0), (1, 0, 5, 'X', 0, 1)"));
    KBCategoryRowList cats;
    InitRowList(&cats);
    EXPECT_EQ(2, this->Store()->ListKBCategories(&cats));
    EXPECT_STREQ("A", cats.first->name.CStr());
    FreeKBCategoryRowList(&cats);
    EXPECT_EQ(0, this->Store()->ListKBCategoriesOrEmpty(nullptr));
}

// A stand-in for the search service's indexer, counting what it receives.
std::vector<std::string> g_indexed;
// Keeps each document as one text, "kbid|title|tags|" and then the isinternal and ishidden digits,
// so that a case can compare a whole hand-over at once. Returning 0 reports success, after which
// the index is not marked stale.
int RecordIndexed(SearchService*, const KBArticleDoc* doc)
{
    g_indexed.push_back(std::to_string(doc->kbid) + "|" + doc->title + "|" + doc->tags + "|" +
                        std::to_string(doc->isinternal) + std::to_string(doc->ishidden));
    KbWriteCount.fetch_add(1);
    return 0;
}

TYPED_TEST(KnowledgeBase, PublishingReindexesAndMissingArticlesMarkTheIndex)
{
    this->AddArticles();
    SearchService search;
    // The service lives in this function's frame while the store holds a bare pointer to it, so
    // the pointer must be set back to null before the case ends.
    this->Store()->searchService = &search;
    search.KbIndexStale.store(0);
    // The counter is global and other cases may have raised it already, so only differences from
    // this value are compared.
    uint64_t before = KbWriteCount.load();

    // The second argument is the new isinternal value. With no row changed the result is 0, and
    // neither the write count nor the stale mark moves.
    EXPECT_EQ(0, this->Store()->SetKBArticleFlags(77, 0));  // no such article: the index is left alone
    EXPECT_EQ(before, KbWriteCount.load());
    EXPECT_EQ(0, search.KbIndexStale.load());

    // The index is closed (no indexer set): publishing marks it for a rebuild.
    EXPECT_EQ(1, this->Store()->SetKBArticleFlags(4, 0));
    EXPECT_EQ("0", this->Db().Value("SELECT isinternal FROM helvn_s_kbarticle WHERE kbid = 4"));
    // Publishing ends the draft state as well, though the caller passes only the internal flag.
    EXPECT_EQ("0", this->Db().Value("SELECT isdraft FROM helvn_s_kbarticle WHERE kbid = 4"));
    EXPECT_EQ(before + 1, KbWriteCount.load());
    EXPECT_EQ(1, search.KbIndexStale.load());

    // With an indexer, the stored article is handed over; a deleted one marks a rebuild.
    search.KbIndexStale.store(0);
    g_indexed.clear();
    // The target is a global function pointer. It is set back to null below, before the closing
    // checks, so that later cases do not reach this recorder.
    IndexKBArticleTarget.store(&RecordIndexed);
    EXPECT_EQ(1, this->Store()->SetKBArticleFlags(3, 1));
    // In "11" the first digit is the flag just set (article 3 was stored with isinternal 0) and
    // the second its old ishidden. The document is thus built from the row as it stands after the
    // update.
    EXPECT_EQ((std::vector<std::string>{"3|Old|printer|11"}), g_indexed);
    EXPECT_EQ(0, search.KbIndexStale.load());
    ASSERT_TRUE(this->Db().Exec("DELETE FROM helvn_s_kbarticle WHERE kbid = 1"));
    uint64_t beforeDeleted = KbWriteCount.load();
    this->Store()->ReindexKBArticle(1);
    IndexKBArticleTarget.store(nullptr);
    // Still one entry: for the deleted article the indexer was not called. The write is counted
    // and the index marked for a rebuild instead.
    EXPECT_EQ(1u, g_indexed.size());
    EXPECT_EQ(beforeDeleted + 1, KbWriteCount.load());
    EXPECT_EQ(1, search.KbIndexStale.load());

    // A store without the search service touches nothing.
    this->Store()->searchService = nullptr;
    search.KbIndexStale.store(0);
    this->Store()->ReindexKBArticle(1);
    EXPECT_EQ(0, search.KbIndexStale.load());
}

template <class B> class PredefinedReplies : public EmptiedTables<B> {
protected:
    // Adds a reply row directly; its crid.
    uint32_t AddRow(int32_t order, uint64_t sid, uint32_t deptid, int active = 1)
    {
        // Writing the row directly allows tied orders, orders beyond the normal range and retired
        // replies, which a case needs as its starting point.
        EXPECT_TRUE(this->Db().Exec(
            "INSERT INTO helvn_s_cannedreply (adddate, isnotactive, displayorder, deptid, sid, crfolderid, title, "
            "body) VALUES (1, " +
            std::string(active ? "0" : "1") + ", " + std::to_string(order) + ", " + std::to_string(deptid) + ", " +
            std::to_string(sid) + ", 0, 'T', 'B')"));
        return static_cast<uint32_t>(std::stoul(this->Db().Value("SELECT MAX(crid) FROM helvn_s_cannedreply")));
    }
    int32_t OrderOf(uint32_t crid)
    {
        return std::stoi(
            this->Db().Value("SELECT displayorder FROM helvn_s_cannedreply WHERE crid = " + std::to_string(crid)));
    }
    // Ties show as a set smaller than the row count. Retired replies are left out, so they may
    // share an order with an active one.
    bool ActiveOrdersUnique()
    {
        auto rows = this->Db().Query("SELECT displayorder FROM helvn_s_cannedreply WHERE isnotactive = 0");
        std::set<std::string> seen;
        for (auto& r : rows) seen.insert(r[0]);
        return seen.size() == rows.size();
    }
    void Empty() { ASSERT_TRUE(this->Db().Exec("DELETE FROM helvn_s_cannedreply")); }
};
TYPED_TEST_SUITE(PredefinedReplies, hvtest::StoreBackends, hvtest::StoreBackendNames);

TYPED_TEST(PredefinedReplies, NewRepliesGoToTheEndInStepsOfTen)
{
    // Ten is added to the highest order, so 25 gives 35, but 5 gives 10 and not 15. Orders from
    // 2000000000 up are not counted as the highest: {25, 2000000000} still gives 35, and
    // 2000000005 alone gives 10, as an empty table does.
    struct Case {
        std::vector<int32_t> existing;
        int32_t expected;
    } cases[] = {{{}, 10}, {{5}, 10}, {{25}, 35}, {{25, 2000000000}, 35}, {{2000000005}, 10}};
    for (const Case& c : cases) {
        this->Empty();
        for (int32_t order : c.existing) this->AddRow(order, 0, 0);
        // Starts at -1 so that the 0 expected below proves the call wrote it.
        int32_t limit = -1;
        uint32_t crid = this->Store()->InsertCannedReply(3, 7, "Hello", "Hello there", 200, &limit);
        ASSERT_NE(0u, crid);
        EXPECT_EQ(0, limit);
        EXPECT_EQ(c.expected, this->OrderOf(crid)) << c.existing.size();
    }
    int32_t limit = 0;
    // An empty title or an empty body is refused with 0, the same result as a full scope; limit is
    // what tells the two apart.
    EXPECT_EQ(0u, this->Store()->InsertCannedReply(3, 7, "", "body", 200, &limit));
    EXPECT_EQ(0u, this->Store()->InsertCannedReply(3, 7, "title", "", 200, &limit));
}

TYPED_TEST(PredefinedReplies, ScopeLimitCountsOwnerOrExactDepartment)
{
    std::string values;
    // All 200 replies belong to agent 7, with orders 10 to 2000. Departments 0 and 1 get 67 each
    // and department 2 gets 66.
    for (int i = 0; i < 200; i++)
        values += std::string(i ? "," : "") + "(1, 0, " + std::to_string(10 + i * 10) + ", " + std::to_string(i % 3) +
                  ", 7, 0, 'T', 'B')";
    ASSERT_TRUE(this->Db().Exec("INSERT INTO helvn_s_cannedreply (adddate, isnotactive, displayorder, deptid, sid, "
                                "crfolderid, title, body) VALUES " +
                                values));
    int32_t limit = 0;
    // Agent 7 has nothing in department 3, yet the insert is refused: for an owned reply the limit
    // counts all of the owner's replies, whatever their department.
    EXPECT_EQ(0u, this->Store()->InsertCannedReply(3, 7, "One more", "Text", 200, &limit));
    EXPECT_EQ(1, limit);
    uint32_t shared = this->Store()->InsertCannedReply(3, 0, "Shared", "Text", 500, &limit);
    EXPECT_NE(0u, shared);
    EXPECT_EQ(0, limit);
    // The highest order, 2000, plus ten: the order runs across all owners and departments, not
    // within one scope.
    EXPECT_EQ(2010, this->OrderOf(shared));

    CannedReplyRowList list;
    InitRowList(&list);
    // 67 + 67 = 134; the 66 replies for department 2 are not offered in department 1.
    EXPECT_EQ(134, this->Store()->ListCannedRepliesForAgent(1, 7, &list));  // his for departments 1 and 0
    EXPECT_EQ(1, this->Store()->ListCannedRepliesForAgent(3, 8, &list));    // another agent: the shared one
    EXPECT_EQ(0, this->Store()->ListCannedRepliesForAgent(2, 8, &list));
    EXPECT_EQ(201, this->Store()->ListActiveCannedReplies(&list));
    FreeCannedReplyRowList(&list);
    EXPECT_EQ(200, CountCannedRepliesInScope(this->Connection(), 7, 99, 0));
    EXPECT_EQ(1, CountCannedRepliesInScope(this->Connection(), 0, 3, 0));
    // The last argument names a reply to leave out of the count, so a reply being changed does not
    // use up a place in its own scope.
    EXPECT_EQ(0, CountCannedRepliesInScope(this->Connection(), 0, 3, shared));
}

TYPED_TEST(PredefinedReplies, GuardedChangeAndItsLostRace)
{
    SupportStore* s = this->Store();
    uint32_t crid = this->AddRow(10, 7, 3);
    this->AddRow(20, 0, 4);  // department 4's shared scope is full at limit 1
    // The first owner, department, title and body are what the caller last saw; the second set is
    // what to store. Here both match the row, so 2 reports that nothing needed changing.
    EXPECT_EQ(2, s->UpdateCannedReply(crid, 7, 3, "T", "B", 7, 3, "T", "B", 200));
    // A null title is not compared, but the body "old copy" differs from the stored "B", so the
    // change is refused with 0.
    EXPECT_EQ(0, s->UpdateCannedReply(crid, 7, 3, nullptr, "old copy", 7, 3, "T", "C", 200));
    EXPECT_EQ(0, s->UpdateCannedReply(crid, 8, 3, nullptr, nullptr, 7, 3, "T", "C", 200));  // not the owner
    EXPECT_EQ(3, s->UpdateCannedReply(crid, 7, 3, nullptr, nullptr, 0, 4, "T", "B", 1));
    EXPECT_EQ(0, s->UpdateCannedReply(0, 7, 3, nullptr, nullptr, 7, 3, "T", "B", 1));
    // The reply becomes shared here (owner 0), which is why the calls further down expect owner 0
    // and the title "Title".
    EXPECT_EQ(1, s->UpdateCannedReply(crid, 7, 3, "T", "B", 0, 3, "Title", "Body", 200));
    EXPECT_EQ("Title", this->Db().Value("SELECT title FROM helvn_s_cannedreply WHERE crid = " + std::to_string(crid)));

    // Another connection retires the reply between the read and the guarded
    // statement: refused, never reported as saved.
    hvtest::FaultRule race =
        MakeRule(FaultKind::Update, "UPDATE helvn_s_cannedreply SET title", FaultAction::CallbackFirst);
    // The callback runs just before the guarded statement, after the store's own read has passed.
    // Only the conditions in the statement itself can then notice that the reply is no longer
    // active.
    race.callback = [this, crid] {
        this->Db().Exec("UPDATE helvn_s_cannedreply SET isnotactive = 1 WHERE crid = " + std::to_string(crid));
    };
    this->Faults().Add(race);
    EXPECT_EQ(0, s->UpdateCannedReply(crid, 0, 3, nullptr, nullptr, 0, 3, "Lost", "Body", 200));
    EXPECT_EQ("Title", this->Db().Value("SELECT title FROM helvn_s_cannedreply WHERE crid = " + std::to_string(crid)));
    this->Faults().Clear();
    // The row is made active again below so that the guard would pass; the lost statement then
    // gives -1, a database failure, as distinct from 0, a refusal.
    this->Faults().Add(MakeRule(FaultKind::Update, "UPDATE helvn_s_cannedreply SET title", FaultAction::LoseUnrun));
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_cannedreply SET isnotactive = 0"));
    EXPECT_EQ(-1, s->UpdateCannedReply(crid, 0, 3, nullptr, nullptr, 0, 3, "Lost", "Body", 200));
}

TYPED_TEST(PredefinedReplies, MovesSwapRenumberAndRefuseLostRaces)
{
    SupportStore* s = this->Store();
    // r1 and r2 share order 10 on purpose. Swapping equal or neighbouring tied orders would move
    // nothing, so the swap has to renumber first.
    uint32_t r1 = this->AddRow(10, 0, 0), r2 = this->AddRow(10, 0, 0), r3 = this->AddRow(20, 7, 3);
    // r3 up past r2: the tie renumbers 10, 20, 30 first, then the two swap.
    EXPECT_EQ(1, s->SwapCannedReplyOrder(r3, 7, 3, 20, r2, 0, 0, 10));
    EXPECT_EQ(10, this->OrderOf(r1));
    EXPECT_EQ(30, this->OrderOf(r2));
    EXPECT_EQ(20, this->OrderOf(r3));
    // The first reply named is the one to end up in front. r1 at 10 already stands before r2 at
    // 30, hence 2 and no change.
    EXPECT_EQ(2, s->SwapCannedReplyOrder(r1, 0, 0, 10, r2, 0, 0, 30));  // already in that order
    EXPECT_EQ(0, s->SwapCannedReplyOrder(r2, 0, 0, 25, r3, 7, 3, 20));  // a stale order
    EXPECT_EQ(0, s->SwapCannedReplyOrder(r2, 0, 0, 30, r2, 0, 0, 30));

    // Matches the single-row order writes by how their text begins. A swap issues two, first for
    // reply A and then for B, so the rule's number picks which one is hit.
    const char* kMove = "UPDATE helvn_s_cannedreply SET displayorder = ? WHERE crid = ? AND sid";
    // B is moved away by another connection just before its write: A goes back.
    hvtest::FaultRule raceB = MakeRule(FaultKind::Update, kMove, FaultAction::CallbackFirst, 2);
    // The new owner makes B's write match no row, since sid is part of its condition. A has
    // already taken 20 by then and must be put back to 30, or both would hold 20.
    raceB.callback = [this, r3] {
        this->Db().Exec("UPDATE helvn_s_cannedreply SET sid = 9 WHERE crid = " + std::to_string(r3));
    };
    this->Faults().Add(raceB);
    EXPECT_EQ(0, s->SwapCannedReplyOrder(r2, 0, 0, 30, r3, 7, 3, 20));
    EXPECT_EQ(30, this->OrderOf(r2));
    EXPECT_EQ(20, this->OrderOf(r3));
    EXPECT_TRUE(this->ActiveOrdersUnique());

    // A retired just before its own write: B stays untouched.
    this->Faults().Clear();
    hvtest::FaultRule raceA = MakeRule(FaultKind::Update, kMove, FaultAction::CallbackFirst, 1);
    raceA.callback = [this, r2] {
        this->Db().Exec("UPDATE helvn_s_cannedreply SET isnotactive = 1 WHERE crid = " + std::to_string(r2));
    };
    this->Faults().Add(raceA);
    // r3 is expected with owner 9 now, because the race above left it there.
    EXPECT_EQ(0, s->SwapCannedReplyOrder(r2, 0, 0, 30, r3, 9, 3, 20));
    EXPECT_EQ(20, this->OrderOf(r3));
    // One write was tried: A's own. Finding no row, the swap ended before B's write, and there was
    // nothing to put back.
    EXPECT_EQ(1, this->Faults().Count(FaultKind::Update, kMove));

    // B's write fails outright: -1, and A has its old order back.
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_cannedreply SET isnotactive = 0"));
    this->Faults().Clear();
    this->Faults().Add(MakeRule(FaultKind::Update, kMove, FaultAction::LoseUnrun, 2));
    EXPECT_EQ(-1, s->SwapCannedReplyOrder(r2, 0, 0, 30, r3, 9, 3, 20));
    EXPECT_EQ(30, this->OrderOf(r2));
    EXPECT_EQ(20, this->OrderOf(r3));
}

TYPED_TEST(PredefinedReplies, WithoutTheSequenceLockNothingIsWritten)
{
    uint32_t r1 = this->AddRow(10, 0, 0), r2 = this->AddRow(20, 0, 0);
    CDBU* db = this->Connection();
    // The pointer is kept and put back before the checks, so that the connection is whole again
    // for them and for the teardown.
    std::recursive_mutex* lock = db->statementGroupLock;
    db->statementGroupLock = nullptr;
    int32_t limit = 0;
    EXPECT_EQ(0u, this->Store()->InsertCannedReply(0, 0, "T", "B", 0, &limit));
    // A missing lock gives -1 here and in the swap, while the insert has only 0 for every failure;
    // the row count and values below show that nothing was written.
    EXPECT_EQ(-1, this->Store()->UpdateCannedReply(r1, 0, 0, nullptr, nullptr, 0, 0, "New", "B", 0));
    EXPECT_EQ(-1, this->Store()->SwapCannedReplyOrder(r2, 0, 0, 20, r1, 0, 0, 10));
    db->statementGroupLock = lock;
    EXPECT_EQ(2, this->Db().Count("helvn_s_cannedreply"));
    EXPECT_EQ("T", this->Db().Value("SELECT title FROM helvn_s_cannedreply WHERE crid = " + std::to_string(r1)));
    EXPECT_EQ(10, this->OrderOf(r1));
}

// Only the statement text is built, so SQL Server's form can be checked without a server. Its row
// limit stands before the columns, the other's at the end.
TEST(PredefinedReplyStatements, SqlServerTakesTopOne)
{
    TextBuffer sql = {};
    BuildHighestCannedReplyOrderSql(&sql, DBBackEndMSSQL);
    EXPECT_STREQ("SELECT TOP 1 crid, adddate, isnotactive, displayorder, deptid, sid, crfolderid, title, body FROM "
                 "helvn_s_cannedreply WHERE isnotactive = 0 AND displayorder < 2000000000 ORDER BY displayorder DESC, "
                 "crid DESC;",
                 sql.CStr());
    // The same buffer is used again without clearing, and the whole text is compared, so the
    // builder must replace the old text and not append to it.
    BuildHighestCannedReplyOrderSql(&sql, DBBackEndSQLite);
    EXPECT_STREQ("SELECT crid, adddate, isnotactive, displayorder, deptid, sid, crfolderid, title, body FROM "
                 "helvn_s_cannedreply WHERE isnotactive = 0 AND displayorder < 2000000000 ORDER BY displayorder DESC, "
                 "crid DESC LIMIT 1;",
                 sql.CStr());
    sql.Release();
}

}  // namespace
